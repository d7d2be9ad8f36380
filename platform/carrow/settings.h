// Carrow's settings: section [Carrow] of the INI file given to CommServOpenPath, read once into
// typed fields. Plain functions.
#pragma once

#include <string>

namespace carrow {

// Key, meaning, default and bounds of every setting.
struct Settings {
    std::string url = "nats://127.0.0.1:4222";  // url: the network's servers, separated by ','
                                                //   and tried in that order; "inproc:" the
                                                //   in-process bus
    std::string directory;                      // directory: site directory file ("" none);
                                                //   relative to the INI file's folder
    std::string trusted_group = "InfoSrc";      // trusted: group whose forwarded origins count
    std::string log_events = "ROOT.log";        // logevents: destination of log events
    unsigned send_timeout_ms = 30000;           // timeout: answer wait, 1..3600000
    unsigned connect_timeout_ms = 2000;         // connect_timeout: 1..600000
    unsigned reconnect_wait_ms = 1000;          // reconnect_wait: between attempts, 1..600000
    unsigned ping_ms = 1000;                    // ping: default idle interval, 1..3600000
    unsigned heartbeat_ms = 1000;               // heartbeat: presence interval, 1..600000
    unsigned presence_misses = 3;               // presence_misses: heartbeats missed before an
                                                //   address is gone, 1..100
    std::string tls_ca;                         // tls_ca: certificate file the server's TLS
                                                //   certificate must chain to ("" no TLS);
                                                //   relative to the INI file's folder
};

// The connection's ping interval (half a heartbeat, at least 500 ms) and the ping intervals it
// may stay silent before it counts as lost: with a heartbeat of 1 s or more a silent server is
// noticed within two heartbeats, and a server that pauses a second and a half (taking in a
// record of 64 MB on a busy machine) is not taken for gone.
unsigned settings_ping_interval_ms(const Settings& s);
inline constexpr unsigned kMaxPingsOut = 3;

// Reads section [Carrow] of ini_path into *out (a missing file or key keeps the default). False
// with the reason in *error when the file holds a section twice (os_profile_repeated_section) or
// a value is not a number within its bounds.
bool settings_load(const std::string& ini_path, Settings* out, std::string* error);

}  // namespace carrow
