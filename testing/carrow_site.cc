#include "testing/carrow_site.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/carrow/directory.h"
#include "platform/carrow/password.h"
#include "testing/loopback.h"

namespace carrow_testing {

Site::Site(bool inproc) {
    char pattern[] = "/tmp/carrow-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    carrow::Directory d;
    for (const char* login : kLogins) {
        d.users[login] =
            carrow::password_hash(carrow::password_derive(password(login).c_str(), ""), 4);
    }
    d.groups["InfoSrc"] = {"ROOT", "GATE"};
    d.groups["Admin"] = {"ROOT"};
    std::string error;
    EXPECT_TRUE(carrow::directory_save(dir_ + "/site.dir", d, &error)) << error;
    port_ = loopback_free_port();
    url_ = inproc ? "inproc:" : "nats://127.0.0.1:" + std::to_string(port_);
    write_ini("");
    if (!inproc) start_server();
}

Site::~Site() {
    stop_server();
    std::filesystem::remove_all(dir_);
}

std::string Site::write_ini(const std::string& extra) {
    std::ofstream out(ini());
    out << "[Carrow]\n"
        << extra << tls_ini_ << "url = " << url_ << "\ndirectory = site.dir\ntimeout = 3000\n"
        << "heartbeat = 200\npresence_misses = 3\nreconnect_wait = 100\nping = 100\n"
        << "connect_timeout = 2000\n";
    return ini();
}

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
    if (server_ != nullptr) {
        stop_server();
        start_server();
    }
}

void Site::use_tls(const std::string& certificate, const std::string& key, const std::string& ca) {
    tls_args_ = {"--tls-cert", certificate, "--tls-key", key};
    tls_ini_ = "tls_ca = " + ca + "\n";
    url_ = "tls://127.0.0.1:" + std::to_string(port_);
    write_ini("");
    if (server_ != nullptr) {
        stop_server();
        start_server();
    }
}

void Site::start_server() {
    std::vector<std::string> argv{
        CARROW_SITE, "serve", dir_ + "/site.dir", "--port", std::to_string(port_),
        "--workdir", dir_};
    argv.insert(argv.end(), tls_args_.begin(), tls_args_.end());
    server_ = std::make_unique<Child>(argv);
    ASSERT_TRUE(wait_until([this] { return loopback_port_open(port_); }))
        << "nats-server did not start on port " << port_;
}

void Site::stop_server() {
    if (server_ == nullptr) return;
    ::kill(server_->pid(), SIGCONT);  // in case a test stopped it
    ::kill(server_->pid(), SIGTERM);
    EXPECT_GE(server_->wait_exit(), 0) << "nats-server did not stop";
    server_.reset();
}

std::unique_ptr<Child> Site::peer(const std::string& login, const std::string& service,
                                  const std::string& forward_to) {
    std::vector<std::string> argv{CARROW_PEER, ini(), login, password(login), service};
    if (!forward_to.empty()) argv.push_back(forward_to);
    auto child = std::make_unique<Child>(argv);
    std::string ready = child->expect("READY");
    EXPECT_EQ(ready, "READY") << "peer " << login << "." << service << " did not start";
    return child;
}

std::unique_ptr<Child> Site::raw(const std::string& login, const std::vector<std::string>& mode) {
    std::vector<std::string> argv{CARROW_PEER, "--raw", url_, login, password(login)};
    argv.insert(argv.end(), mode.begin(), mode.end());
    return std::make_unique<Child>(argv);
}

}  // namespace carrow_testing
