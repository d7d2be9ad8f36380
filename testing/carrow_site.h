// A Carrow site for tests, started with one declaration (`carrow_testing::Site site;`): a private
// folder with the site file (the logins ROOT, GATE and A@FIRM to E@FIRM, each with password
// "pw-<login>" and no extra password; groups InfoSrc = ROOT, GATE and Admin = ROOT), an INI file
// with its [Carrow] section, and a nats-server on a free loopback port started through
// carrow-site (or the in-process bus). Peers are child processes of the carrow_peer program.
// Everything is removed and stopped at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"

namespace carrow_testing {

class Site {
  public:
    static constexpr const char* kLogins[] = {"ROOT",   "GATE",   "A@FIRM", "B@FIRM",
                                              "C@FIRM", "D@FIRM", "E@FIRM"};

    explicit Site(bool inproc = false);
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    static std::string password(const std::string& login) { return "pw-" + login; }

    // Writes the INI file: the extra [Carrow] lines come first and win over the test timings
    // (heartbeat 200 ms, answer time-out 3 s). Returns its path.
    std::string write_ini(const std::string& extra);
    std::string ini() const { return dir_ + "/carrow.ini"; }
    const std::string& dir() const { return dir_; }
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    // The server's process (-1 when stopped).
    pid_t server_pid() const { return server_ != nullptr ? server_->pid() : -1; }

    // From now on the server takes only TLS connections with this certificate and key, and the
    // INI file trusts ca (the server restarts when it runs).
    void use_tls(const std::string& certificate, const std::string& key, const std::string& ca);

    // Puts the logins into group as well, in the site file: processes that open Carrow from now
    // on see it.
    void add_to_group(const std::string& group, const std::vector<std::string>& logins);

    // Gives login an extra password besides its own (the server restarts when it runs).
    void set_extra_password(const std::string& login, const std::string& extra);

    // Starts the server, on the site's port also after a stop: the site's processes reconnect.
    void start_server();
    void stop_server();

    // A peer process logged in as login with service; forward_to optional. It has said READY.
    std::unique_ptr<Child> peer(const std::string& login, const std::string& service,
                                const std::string& forward_to = "");
    // A client of the network without Carrow, with login's rights ("carrow_peer --raw"): mode
    // and its arguments follow.
    std::unique_ptr<Child> raw(const std::string& login, const std::vector<std::string>& mode);

  private:
    std::string dir_;
    int port_ = 0;
    std::string url_;
    std::vector<std::string> tls_args_;
    std::string tls_ini_;
    std::unique_ptr<Child> server_;
};

}  // namespace carrow_testing
