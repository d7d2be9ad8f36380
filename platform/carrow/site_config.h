// The network server's configuration for one site: every login of the site directory with the
// permissions that keep records and answers from being sent under another login's name. Plain
// functions.
#pragma once

#include <string>

#include "platform/carrow/directory.h"

namespace carrow {

// The largest record body plus its fields the generated configuration lets through (64 MB).
inline constexpr long long kSiteMaxPayload = 64LL * 1024 * 1024;

// The server's TLS certificate and key files; both empty for none.
struct SiteTls {
    std::string certificate;
    std::string key;
};

// The nats-server configuration text for the site: listens on host:port, raises max_payload to
// kSiteMaxPayload and the output a client may have pending so that a burst of records of that
// size from one sender reaches it, requires TLS when tls names files, and gives each login L only
// these rights (subjects in wire_format.h):
//   publish   cw.*.*.L.*  cwa.*.L.>  cwp.L.*  cwq.*
//   subscribe cw.L.*.*.*  cwa.L.>    cwp.*.*  cwq.L
// No login may answer on a reply subject it was handed (no response permission). Every text is
// quoted and escaped; false with the reason in *error for a host that is not a plain host name
// or address.
bool site_config_text(const Directory& directory, const std::string& host, int port,
                      const SiteTls& tls, std::string* text, std::string* error);

}  // namespace carrow
