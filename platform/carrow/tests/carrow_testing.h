// Helpers of Carrow's tests: a site (directory, INI files and a nats-server on a free loopback
// port, started through carrow-site), child processes with line pipes, and a recorder of what
// the process's callback received. Waits are bounded polls that fail with a message.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/carrow/carrow.h"
#include "platform/carrow/directory.h"
#include "platform/carrow/password.h"
#include "testing/loopback.h"
#include "testing/poll.h"

namespace carrow_testing {

using namespace std::chrono_literals;

// How long any wait of the tests may take before it fails.
inline constexpr auto kWait = kTestWait;

using ::wait_until;

// A child process with its standard input and output on pipes.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        if (to_ >= 0) close(to_);
        kill_hard();
        if (from_ >= 0) close(from_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line of output, or "" at the end or after the wait limit.
    std::string line(std::chrono::milliseconds limit = kWait) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The first line that begins with prefix ("" when none came in time); other lines are passed.
    std::string expect(const std::string& prefix) {
        auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end) {
            std::string l = line(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (l.rfind(prefix, 0) == 0) return l;
            if (l.empty()) break;
        }
        return "";
    }
    void kill_hard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void close_input() {
        close(to_);
        to_ = -1;
    }
    // Waits for the exit (bounded); the exit code, or -1.
    int wait_exit() {
        int status = 0;
        bool done = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!done) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// One site in a private folder: the logins ROOT, GATE (forwarder, group InfoSrc with ROOT),
// A@FIRM, B@FIRM and C@FIRM, each with password "pw-<login>" and no extra password; an INI file
// per test process; a nats-server on a free loopback port, or the in-process bus.
class Site {
  public:
    static constexpr const char* kLogins[] = {"ROOT", "GATE", "A@FIRM", "B@FIRM", "C@FIRM"};

    explicit Site(bool inproc = false) {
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
    ~Site() {
        stop_server();
        std::filesystem::remove_all(dir_);
    }

    static std::string password(const std::string& login) { return "pw-" + login; }

    // Writes the INI file; the extra [Carrow] lines come first and win. Returns its path.
    std::string write_ini(const std::string& extra) {
        std::ofstream out(ini());
        out << "[Carrow]\n"
            << extra << "url = " << url_ << "\ndirectory = site.dir\ntimeout = 3000\n"
            << "heartbeat = 200\npresence_misses = 3\nreconnect_wait = 100\nping = 100\n"
            << "connect_timeout = 2000\n";
        return ini();
    }
    std::string ini() const { return dir_ + "/carrow.ini"; }
    const std::string& url() const { return url_; }

    void start_server() {
        server_ = std::make_unique<Child>(
            std::vector<std::string>{CARROW_SITE, "serve", dir_ + "/site.dir", "--port",
                                     std::to_string(port_), "--workdir", dir_});
        ASSERT_TRUE(wait_until([this] { return loopback_port_open(port_); }))
            << "nats-server did not start on port " << port_;
    }
    void stop_server() {
        if (server_ == nullptr) return;
        ::kill(server_->pid(), SIGTERM);
        EXPECT_GE(server_->wait_exit(), 0) << "nats-server did not stop";
        server_.reset();
    }

    // A peer process logged in as login with service; forward_to optional.
    std::unique_ptr<Child> peer(const std::string& login, const std::string& service,
                                const std::string& forward_to = "") {
        std::vector<std::string> argv{CARROW_PEER, ini(), login, password(login), service};
        if (!forward_to.empty()) argv.push_back(forward_to);
        auto child = std::make_unique<Child>(argv);
        std::string ready = child->expect("READY");
        EXPECT_EQ(ready, "READY") << "peer " << login << "." << service << " did not start";
        return child;
    }

  private:
    std::string dir_;
    int port_ = 0;
    std::string url_;
    std::unique_ptr<Child> server_;
};

// What the process's callback saw: records, notifications and idle calls.
struct Seen {
    uint8_t msg_class = 0;
    uint16_t code = 0;
    std::string sender;  // "-" for none
    std::string second;  // "-" for none
    std::string to;
    std::string text;  // the body as text, without a final 0 byte
    uint8_t priority = 0;
    bool waits = false;
};

class Recorder {
  public:
    static Recorder& get() {
        static Recorder r;
        return r;
    }
    void reset() {
        std::lock_guard lock(mu_);
        seen_.clear();
        idles_ = 0;
    }
    void add(const Seen& s) {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
    }
    void idle() {
        std::lock_guard lock(mu_);
        ++idles_;
    }
    int idles() {
        std::lock_guard lock(mu_);
        return idles_;
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Waits for a record that pred accepts and returns it.
    bool wait_for(const std::function<bool(const Seen&)>& pred, Seen* out = nullptr) {
        return wait_until([&] {
            std::lock_guard lock(mu_);
            for (const Seen& s : seen_) {
                if (pred(s)) {
                    if (out != nullptr) *out = s;
                    return true;
                }
            }
            return false;
        });
    }

  private:
    std::mutex mu_;
    std::vector<Seen> seen_;
    int idles_ = 0;
};

inline Seen describe(CommServMsg* msg, CommServMsg* reply) {
    Seen s;
    s.msg_class = msg->msgClass;
    s.code = msg->code;
    s.sender = msg->address != nullptr ? msg->address : "-";
    s.second = msg->secondAddress != nullptr ? msg->secondAddress : "-";
    s.to = msg->toAddress != nullptr ? msg->toAddress : "";
    s.priority = msg->priority;
    s.waits = reply != nullptr;
    if (msg->msgClass == COMMSERV_CLASS_SYSTEM) {
        uint32_t state = 0;
        const char* text = nullptr;
        CommServMsgBeginPartialParse(msg, &state);
        while (CommServMsgPartialParse(msg, &state, "c", &text))
            s.text += std::string(text) + " ";
    } else {
        s.text.assign(reinterpret_cast<const char*>(msg->body), msg->bodyLength);
        if (!s.text.empty() && s.text.back() == 0) s.text.pop_back();
    }
    return s;
}

}  // namespace carrow_testing
