// A Carrow site for tests, started with one declaration (`carrow_testing::Site site;`): a private
// folder with the site file (the logins ROOT, GATE, A@FIRM to E@FIRM and A@DESK, a second login
// of firm A, each with password "pw-<login>" and no extra password; groups InfoSrc = ROOT, GATE
// and Admin = ROOT), an INI file with its [Carrow] section, and a nats-server on a free loopback
// port started through carrow-site (or the in-process bus), or a cluster of nodes N1, N2, ... on
// loopback ports joined by routes with the route login (password "pw-route") and route TLS (a
// certificate made for the site). Peers are child processes of the carrow_peer program.
// Everything is removed and stopped at the end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"

namespace carrow_testing {

// The number of nodes of a site that runs a cluster.
struct Cluster {
    int nodes = 3;
};

// A certificate for 127.0.0.1 and its key, made by openssl.
struct Certificate {
    std::string certificate;
    std::string key;
};

class Site {
  public:
    static constexpr const char* kLogins[] = {"ROOT",   "GATE",   "A@FIRM", "B@FIRM", "C@FIRM",
                                              "D@FIRM", "E@FIRM", "A@DESK"};
    static constexpr const char* kRoutePassword = "pw-route";

    explicit Site(bool inproc = false);
    explicit Site(Cluster cluster);
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    static std::string password(const std::string& login) { return "pw-" + login; }

    // Writes the INI file: the extra [Carrow] lines come first and win over the test timings
    // (heartbeat 200 ms, answer time-out 3 s). Returns its path.
    std::string write_ini(const std::string& extra);
    std::string ini() const { return dir_ + "/carrow.ini"; }
    // An INI file like ini(), with the same extra lines, whose url starts with node (url_on);
    // its path.
    std::string ini_on(int node);
    // An INI file like ini(), with the same extra lines, whose url names node alone; its path.
    std::string ini_alone(int node);
    // An INI file like ini(), with the same extra lines, for the test process itself: it waits
    // for an answer as long as wait (the tests' standard bound), since a peer under test may
    // answer late on a busy machine and a command must not be sent twice. Its path.
    std::string tester_ini(std::chrono::milliseconds wait = kTestWait) const;
    const std::string& dir() const { return dir_; }
    // Every server, the first node first.
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    // The server's own process, the nats-server that carrow-site runs (a cluster: the first
    // node's; -1 when stopped).
    pid_t server_pid() const { return node_pid(0); }

    // The cluster's nodes (a site of one server: that server as node 0).
    int nodes() const { return static_cast<int>(nodes_.size()); }
    // The url with node first, then the others: a peer with it runs on that node.
    std::string url_on(int node) const;
    pid_t node_pid(int node) const;
    int route_port(int node) const { return nodes_.at(static_cast<size_t>(node)).route_port; }
    // The route certificate every node uses (a cluster).
    const Certificate& route_certificate() const { return route_certificate_; }
    // Starts node (waits until it takes clients), stops it (SIGCONT, SIGTERM and wait), ends it
    // with kill -9, freezes it (SIGSTOP) and thaws it (SIGCONT).
    void start_node(int node);
    void stop_node(int node);
    void kill_node(int node);
    void freeze_node(int node);
    void thaw_node(int node);

    // A new certificate (openssl) in the site's folder.
    Certificate make_certificate(const std::string& name);
    // Sets the limits of the site file (0: the default); the running servers restart.
    void set_limits(long long subscriptions, long long connections, long long pending_mb = 0);
    // Appends lines to the configuration that carrow-site makes for each server, winning over
    // its own (for settings the site file does not give, such as a small pending limit or a log
    // file); the running servers restart.
    void set_server_lines(const std::string& lines);
    // Gives the servers' client authorization a time-out (seconds as the configuration writes
    // them, "" the server's default): a login not finished within it is cut. The running servers
    // restart.
    void set_login_timeout(const std::string& seconds);

    // From now on the server takes only TLS connections with this certificate and key, and the
    // INI file trusts ca (the server restarts when it runs).
    void use_tls(const std::string& certificate, const std::string& key, const std::string& ca);

    // Puts the logins into group as well, in the site file: processes that open Carrow from now
    // on see it.
    void add_to_group(const std::string& group, const std::vector<std::string>& logins);

    // Gives login an extra password besides its own (the server restarts when it runs).
    void set_extra_password(const std::string& login, const std::string& extra);

    // Starts the server (every node), on the same ports also after a stop: the site's processes
    // reconnect.
    void start_server();
    void stop_server();

    // A peer process logged in as login with service, on node (its first server); forward_to
    // optional. It has said READY.
    std::unique_ptr<Child> peer(const std::string& login, const std::string& service,
                                const std::string& forward_to = "", int node = 0);
    // A client of the network without Carrow on the first node, with login's rights
    // ("carrow_peer --raw"): mode and its arguments follow.
    std::unique_ptr<Child> raw(const std::string& login, const std::vector<std::string>& mode);
    // The same on the server at url; over TLS trusting the certificate file ca when given.
    std::unique_ptr<Child> raw_at(const std::string& url, const std::string& login,
                                  const std::vector<std::string>& mode, const std::string& ca = "");

  private:
    struct Node {
        std::string name;  // "" for the one server of a site without nodes
        int port = 0;
        int route_port = 0;
        std::unique_ptr<Child> server;
    };
    std::string write_ini_file(const std::string& path, const std::string& url,
                               const std::string& extra) const;
    // Writes the site file with every login and the given nodes.
    void make_site_file(const std::vector<Node>& nodes);
    // Restarts the servers that run (on a changed site file or configuration).
    void restart_running();
    // Writes server_program_, which runs a server with server_lines_ and login_timeout_.
    void write_server_program();

    std::string dir_;
    int port_ = 0;
    std::string url_;
    std::vector<std::string> tls_args_;
    std::string tls_ini_;
    std::string ini_extra_;       // of the last write_ini, for ini_on too
    std::string server_program_;  // carrow-site's --server: a script adding what follows
    std::string server_lines_;
    std::string login_timeout_;
    std::vector<Node> nodes_;
    Certificate route_certificate_;
};

}  // namespace carrow_testing
