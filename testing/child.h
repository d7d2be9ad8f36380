// Child processes for multi-process tests: standard input and output on pipes, lines read with a
// bounded wait, and bounded polling for any condition. Waits fail with an empty result, never
// hang.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/poll.h"
#include "testing/process_time.h"

namespace carrow_testing {

using namespace std::chrono_literals;

// How long any wait of the tests may take before it fails.
inline constexpr auto kWait = kTestWait;

using ::wait_until;

// A child process with its standard input and output on pipes.
class Child {
  public:
    // Runs argv[0] with argv, in the folder cwd when one is given.
    explicit Child(const std::vector<std::string>& argv, const std::string& cwd = "") {
        // Everything the child needs is made before the fork: in a process with threads, the
        // child may only make async-signal-safe calls (an allocation can wait for ever on a lock
        // another thread held at the fork).
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ < 0) {
            // Said, so that a machine out of processes is not taken for a child that never spoke.
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(errno);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            return;
        }
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // No process: the lines are read from output (the reading end of a pipe that the caller
    // writes, which the Child then owns), for tests of the reading itself.
    explicit Child(int output) : from_(output) {}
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
    // The next line of output, or "" at the end or after the wait limit. A limit of 0 takes a
    // line that the output already holds and waits for none.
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
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) {
                if (left.count() <= 0) return "";
                continue;
            }
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The first line that begins with prefix ("" when none came in time); other lines are passed.
    std::string expect(const std::string& prefix, std::chrono::milliseconds limit = kWait) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::string l = line(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (l.rfind(prefix, 0) == 0) return l;
            if (l.empty()) break;
        }
        return "";
    }
    // Everything the child writes from here to the end of its output (bounded wait).
    std::string rest(std::chrono::milliseconds limit = kWait) {
        auto end = std::chrono::steady_clock::now() + limit;
        char chunk[4096];
        while (from_ >= 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return std::exchange(buffer_, std::string());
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
    // Waits for the exit (bounded), keeping what the child writes meanwhile (a child blocked on a
    // full pipe would never exit); the exit code, or -1.
    int wait_exit(std::chrono::milliseconds limit = kWait) {
        const int status = wait_status(limit);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Waits (bounded) for the process to end; its wait status (WIFSIGNALED ...), or -1.
    int wait_status(std::chrono::milliseconds limit = kWait) {
        int status = -1;
        return wait_until([&] { return reaped(&status); }, limit) ? status : -1;
    }
    // Like wait_status, but while the process works (wait_while_working): on busy cores an ending
    // process may need longer than one wait, with only a sliver of a processor.
    int wait_status_while_working(std::chrono::milliseconds limit = kWait, int rounds = 10) {
        int status = -1;
        return wait_while_working([&] { return reaped(&status); }, limit, rounds) ? status : -1;
    }
    // Waits (bounded) until done holds, for as long as the process works: a wait of limit is
    // followed by another one while the process used processor time during the last, up to
    // rounds waits in all (wait_until_while_working). False when done never held.
    bool wait_while_working(const std::function<bool()>& done,
                            std::chrono::milliseconds limit = kWait, int rounds = 10) const {
        return wait_until_while_working(done, pid_, limit, rounds, 0);
    }
    pid_t pid() const { return pid_; }
    // The processor time (user and system) the running process has used so far; 0 when it is
    // not running.
    std::chrono::milliseconds cpu_time() const { return process_cpu_time(pid_); }

  private:
    // Reads what output is waiting; true, with the wait status, when the process has ended (it
    // is then no longer running).
    bool reaped(int* status) {
        pump();
        if (waitpid(pid_, status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    // Reads what output is waiting, without blocking.
    void pump() {
        pollfd p{from_, POLLIN, 0};
        char chunk[4096];
        while (from_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

}  // namespace carrow_testing
