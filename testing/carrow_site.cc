/*
 * Builds a throwaway messaging site in a temporary folder and runs its servers as child processes.
 * A constructor writes the site file and the INI file, then starts the servers; later setters
 * change the stored settings or the site file and, where servers must notice, restart them. The
 * node list is the shared state: a null child pointer marks a node that is not running, and
 * process lookups, stops and restarts depend on it. The INI variants repeat the extra lines of the
 * last write, so they agree with the main INI file.
 */
#include "testing/carrow_site.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/carrow/directory.h"
#include "platform/carrow/password.h"
#include "testing/loopback.h"

namespace carrow_testing {

void Site::make_site_file(const std::vector<Node>& nodes) {
    carrow::Directory d;
    for (const char* login : kLogins) {
        // The file stores a hash of the derived password, so peers log in with the plain text from
        // password(). The empty second argument means no extra password; set_extra_password
        // replaces this entry.
        d.users[login] =
            carrow::password_hash(carrow::password_derive(password(login).c_str(), ""), 4);
    }
    d.groups["InfoSrc"] = {"ROOT", "GATE"};
    d.groups["Admin"] = {"ROOT"};
    for (const Node& node : nodes)
        d.nodes[node.name] = {"127.0.0.1", node.port, node.route_port};
    // Routes exist between named nodes, so a single-server site, which passes an empty list, gets
    // no route login.
    if (!nodes.empty())
        d.route_hash = carrow::password_hash(carrow::password_derive(kRoutePassword, ""), 4);
    std::string error;
    EXPECT_TRUE(carrow::directory_save(dir_ + "/site.dir", d, &error)) << error;
}

Site::Site(bool inproc) {
    // mkdtemp writes the final name into its argument, so the pattern has to be a writable array
    // and not a literal.
    char pattern[] = "/tmp/carrow-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    make_site_file({});
    port_ = loopback_free_port();
    // The empty name marks a site without nodes: start_node then passes the port on the command
    // line. The entry is there for the in-process bus too, where its server stays null and
    // restarts skip it.
    nodes_.push_back({"", port_, 0, nullptr});
    url_ = inproc ? "inproc:" : url_on(0);
    write_ini("");
    if (!inproc) start_server();
}

// The order matters: ports are chosen first because the site file lists them, and the certificate
// must exist before start_node passes its paths. At least one node is needed, since nodes_[0]
// supplies the main port.
Site::Site(Cluster cluster) {
    char pattern[] = "/tmp/carrow-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    for (int i = 0; i < cluster.nodes; ++i)
        nodes_.push_back(
            {"N" + std::to_string(i + 1), loopback_free_port(), loopback_free_port(), nullptr});
    make_site_file(nodes_);
    route_certificate_ = make_certificate("route");
    port_ = nodes_[0].port;
    url_ = url_on(0);
    write_ini("");
    start_server();
}

Site::~Site() {
    // The servers work inside the folder, so they end before it is removed.
    stop_server();
    std::filesystem::remove_all(dir_);
}

std::string Site::write_ini(const std::string& extra) {
    ini_extra_ = extra;
    return write_ini_file(ini(), url_, extra);
}

std::string Site::ini_on(int node) {
    return write_ini_file(dir_ + "/carrow-" + std::to_string(node) + ".ini", url_on(node),
                          ini_extra_);
}

std::string Site::ini_alone(int node) {
    const std::string url = url_on(node);
    // Keeps the text before the first comma, which is the given node's own address. With one node
    // there is no comma, find gives npos and the whole url stays.
    return write_ini_file(dir_ + "/carrow-alone-" + std::to_string(node) + ".ini",
                          url.substr(0, url.find(',')), ini_extra_);
}

std::string Site::tester_ini(std::chrono::milliseconds wait) const {
    const std::string ms = std::to_string(wait.count());
    // Waits other than the standard one get their own file, for example carrow-tester-500.ini for
    // 500 ms, so that they do not overwrite each other. The timeout line goes ahead of the common
    // one because the first value given wins.
    return write_ini_file(dir_ + "/carrow-tester" + (wait == kTestWait ? "" : "-" + ms) + ".ini",
                          url_, "timeout = " + ms + "\n" + ini_extra_);
}

std::string Site::write_ini_file(const std::string& path, const std::string& url,
                                 const std::string& extra) const {
    std::ofstream out(path);
    out << "[Carrow]\n"
        << extra << tls_ini_ << "url = " << url << "\ndirectory = site.dir\ntimeout = 3000\n"
        << "heartbeat = 200\npresence_misses = 3\nreconnect_wait = 100\nping = 100\n"
        << "connect_timeout = 2000\n";
    return path;
}

// Changes the site file without restarting a server. Logins are appended with no check for ones
// already in the group.
void Site::add_to_group(const std::string& group, const std::vector<std::string>& logins) {
    carrow::Directory d;
    std::string error;
    ASSERT_TRUE(carrow::directory_load(dir_ + "/site.dir", &d, &error)) << error;
    for (const std::string& login : logins)
        d.groups[group].push_back(login);
    ASSERT_TRUE(carrow::directory_save(dir_ + "/site.dir", d, &error)) << error;
}

void Site::set_extra_password(const std::string& login, const std::string& extra) {
    carrow::Directory d;
    std::string error;
    ASSERT_TRUE(carrow::directory_load(dir_ + "/site.dir", &d, &error)) << error;
    d.users[login] =
        carrow::password_hash(carrow::password_derive(password(login).c_str(), extra.c_str()), 4);
    ASSERT_TRUE(carrow::directory_save(dir_ + "/site.dir", d, &error)) << error;
    // Node 0 stands for the whole site here: when it runs, all nodes are stopped and started,
    // including one that a test had stopped before.
    if (node_pid(0) >= 0) {
        stop_server();
        start_server();
    }
}

void Site::use_tls(const std::string& certificate, const std::string& key, const std::string& ca) {
    tls_args_ = {"--tls-cert", certificate, "--tls-key", key};
    tls_ini_ = "tls_ca = " + ca + "\n";
    url_ = url_on(0);
    write_ini("");
    if (node_pid(0) >= 0) {
        stop_server();
        start_server();
    }
}

std::string Site::url_on(int node) const {
    const std::string scheme = tls_ini_.empty() ? "nats://" : "tls://";
    std::string url;
    for (int i = 0; i < nodes(); ++i) {
        // Goes round the list from the given node: with three nodes, node 1 gives indexes 1, 2, 0,
        // so N2 comes first, then N3 and N1.
        const Node& n = nodes_[static_cast<size_t>((node + i) % nodes())];
        url += (i == 0 ? "" : ",") + scheme + "127.0.0.1:" + std::to_string(n.port);
    }
    return url;
}

pid_t Site::node_pid(int node) const {
    const Node& n = nodes_.at(static_cast<size_t>(node));
    if (n.server == nullptr) return -1;
    // carrow-site runs the server as its one child.
    const std::string self = std::to_string(n.server->pid());
    std::ifstream children("/proc/" + self + "/task/" + self + "/children");
    pid_t server = -1;
    // If no child can be read, for example before carrow-site has started its server, the answer
    // is carrow-site's own process.
    return children >> server ? server : n.server->pid();
}

void Site::start_node(int node) {
    Node& n = nodes_.at(static_cast<size_t>(node));
    std::vector<std::string> argv{
        CARROW_SITE, "serve", dir_ + "/site.dir", "--port", std::to_string(n.port),
        "--workdir", dir_};
    if (!n.name.empty()) {
        std::filesystem::create_directories(dir_ + "/" + n.name);
        // A named node gets no port argument; its ports are in the site file under its name. The
        // route certificate is self-signed, so it also serves as the authority that the nodes
        // check each other against.
        argv = {CARROW_SITE,
                "serve",
                dir_ + "/site.dir",
                "--node",
                n.name,
                "--workdir",
                dir_ + "/" + n.name,
                "--route-tls-cert",
                route_certificate_.certificate,
                "--route-tls-key",
                route_certificate_.key,
                "--route-tls-ca",
                route_certificate_.certificate};
    }
    argv.insert(argv.end(), tls_args_.begin(), tls_args_.end());
    if (!server_program_.empty()) argv.insert(argv.end(), {"--server", server_program_});
    n.server = std::make_unique<Child>(argv);
    // The site file holds just a hash of the route password, so the plain text is sent to the
    // child once it runs.
    if (!n.name.empty()) n.server->send(kRoutePassword);
    // The server of a test beside may have taken the port first: this one's must hold it.
    ASSERT_TRUE(wait_until([&] { return loopback_port_held_by(n.port, node_pid(node)); }))
        << "nats-server did not start on port " << n.port
        << (loopback_port_open(n.port) ? " (another server holds it)" : "");
}

void Site::stop_node(int node) {
    Node& n = nodes_.at(static_cast<size_t>(node));
    if (n.server == nullptr) return;
    ::kill(node_pid(node), SIGCONT);  // in case a test stopped it
    ::kill(n.server->pid(), SIGTERM);
    EXPECT_GE(n.server->wait_exit(), 0) << "nats-server did not stop";
    // Dropping the child makes node_pid return -1, which is how restart_running recognises a
    // stopped node.
    n.server.reset();
}

void Site::kill_node(int node) {
    Node& n = nodes_.at(static_cast<size_t>(node));
    if (n.server == nullptr) return;
    // carrow-site waits for its server: once it has ended, the server's port is free again.
    ::kill(node_pid(node), SIGKILL);
    EXPECT_GE(n.server->wait_exit(), 0) << "nats-server did not end";
    n.server.reset();
}

void Site::freeze_node(int node) {
    // Stops nats-server while carrow-site keeps running. The sockets stay open but nothing
    // answers, unlike after kill_node, where the connections break.
    ASSERT_EQ(::kill(node_pid(node), SIGSTOP), 0);
}

void Site::thaw_node(int node) {
    ASSERT_EQ(::kill(node_pid(node), SIGCONT), 0);
}

void Site::start_server() {
    for (int i = 0; i < nodes(); ++i)
        start_node(i);
}

void Site::stop_server() {
    for (int i = 0; i < nodes(); ++i)
        stop_node(i);
}

Certificate Site::make_certificate(const std::string& name) {
    Certificate c{dir_ + "/" + name + "-cert.pem", dir_ + "/" + name + "-key.pem"};
    Child openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.key, "-out",
                   c.certificate, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1"});
    EXPECT_EQ(openssl.wait_exit(), 0) << "openssl could not make a certificate";
    return c;
}

void Site::set_limits(long long subscriptions, long long connections, long long pending_mb) {
    carrow::Directory d;
    std::string error;
    ASSERT_TRUE(carrow::directory_load(dir_ + "/site.dir", &d, &error)) << error;
    // Replaces the three limits together, so a call does not keep values from an earlier one.
    d.limits = {subscriptions, connections, pending_mb};
    ASSERT_TRUE(carrow::directory_save(dir_ + "/site.dir", d, &error)) << error;
    restart_running();
}

void Site::restart_running() {
    for (int i = 0; i < nodes(); ++i) {
        // Nodes that a test has stopped stay stopped. The others restart one at a time, each
        // holding its port again before the next goes down.
        if (node_pid(i) < 0) continue;
        stop_node(i);
        start_node(i);
    }
}

void Site::set_server_lines(const std::string& lines) {
    server_lines_ = lines;
    // The script has to be written before the restart, since start_node passes its path. It is
    // built from both stored settings, so setting one keeps the other.
    write_server_program();
    restart_running();
}

void Site::set_login_timeout(const std::string& seconds) {
    login_timeout_ = seconds;
    write_server_program();
    restart_running();
}

void Site::write_server_program() {
    // carrow-site runs the program as "PROGRAM -c CONF"; the script runs the server on a copy of
    // CONF with the login time-out in its client authorization block (the one at the start of a
    // line) and the lines at its end (a key given again wins).
    server_program_ = dir_ + "/server-lines.sh";
    std::ofstream(dir_ + "/server-lines.conf") << server_lines_ << "\n";
    // For "2" the sed command keeps the matched line and adds "  timeout: 2" below it. With no
    // time-out the sed script is empty and the text is copied unchanged.
    const std::string timeout =
        login_timeout_.empty() ? "" : "s/^authorization {$/&\\n  timeout: " + login_timeout_ + "/";
    // sed reads CONF and then the extra lines, joining them into CONF.lines and leaving CONF as it
    // was. Because of exec, nats-server takes over the shell's process, so the child that node_pid
    // finds is the server itself and signals reach it.
    std::ofstream(server_program_) << "#!/bin/sh\nsed '" << timeout << "' \"$2\" \"" << dir_
                                   << "/server-lines.conf\" > \"$2.lines\"\n"
                                   << "PATH=\"$PATH:/usr/sbin\" exec nats-server -c \"$2.lines\"\n";
    std::filesystem::permissions(server_program_, std::filesystem::perms::owner_all);
}

std::unique_ptr<Child> Site::peer(const std::string& login, const std::string& service,
                                  const std::string& forward_to, int node) {
    std::vector<std::string> argv{CARROW_PEER, node == 0 ? ini() : ini_on(node), login,
                                  password(login), service};
    if (!forward_to.empty()) argv.push_back(forward_to);
    auto child = std::make_unique<Child>(argv);
    // Waiting for READY means that the caller can address the peer as soon as this returns.
    std::string ready = child->expect("READY");
    EXPECT_EQ(ready, "READY") << "peer " << login << "." << service << " did not start";
    return child;
}

std::unique_ptr<Child> Site::raw(const std::string& login, const std::vector<std::string>& mode) {
    // The raw client takes one server: the first node.
    return raw_at(url_.substr(0, url_.find(',')), login, mode);
}

std::unique_ptr<Child> Site::raw_at(const std::string& url, const std::string& login,
                                    const std::vector<std::string>& mode, const std::string& ca) {
    std::vector<std::string> argv{CARROW_PEER, "--raw", url, login, password(login)};
    // A certificate file switches the program to its TLS mode, which takes the file ahead of the
    // url. The mode arguments come last in both forms, and the child is returned without waiting
    // for any output.
    if (!ca.empty()) argv = {CARROW_PEER, "--raw-tls", ca, url, login, password(login)};
    argv.insert(argv.end(), mode.begin(), mode.end());
    return std::make_unique<Child>(argv);
}

}  // namespace carrow_testing
