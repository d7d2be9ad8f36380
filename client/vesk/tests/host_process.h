// Test helper: the host program (tests/host) as a child process that loads libvesk.so with
// dlopen; commands are sent as lines, and its output is kept and read with bounded waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"

namespace vesk_testing {

// The host program with its output kept, read line by line with bounded waits.
class Host {
  public:
    Host() : child_({VESK_HOST, LIBVESK}) { EXPECT_TRUE(Wait("ready")); }

    // Sets the library up on the INI file as login (a site login whose password is
    // "pw-<login>"), registers, opens, and waits until the data server answers the probe.
    void Start(const std::string& ini, const std::string& login = "A@FIRM") {
        ASSERT_EQ("ini 0", Run("ini " + ini + " 0"));
        ASSERT_EQ("identify 1", Run("identify " + login + " pw-" + login));
        ASSERT_EQ("register 1", Run("register"));
        ASSERT_EQ("open 0", Run("open"));
        ASSERT_TRUE(Wait("ev 16 0")) << Dump();
    }

    // Sends a command and waits for its result line (the first line beginning with word after
    // the command was sent).
    std::string Run(const std::string& command) {
        const size_t from = lines_.size();
        child_.send(command);
        const std::string word = command.substr(0, command.find(' ')) + " ";
        std::string result;
        WaitFor(
            [&](const std::string& l) {
                if (l.compare(0, word.size(), word) != 0) return false;
                result = l;
                return true;
            },
            from);
        return result;
    }
    bool Wait(const std::string& line) {
        return WaitFor([&](const std::string& l) { return l == line; });
    }
    // Waits for a line from position from on (every line kept so far counts by default).
    bool WaitFor(const std::function<bool(const std::string&)>& pred, size_t from = 0) {
        for (size_t i = from; i < lines_.size(); ++i) {
            if (pred(lines_[i])) return true;
        }
        while (true) {
            std::string l = child_.line();
            if (l.empty()) return false;
            lines_.push_back(l);
            if (pred(l)) return true;
        }
    }
    // Waits until pred holds for the lines read so far, at most limit in all (the host may print
    // lines all the time).
    bool WaitWithin(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            std::string l = child_.line(left);
            if (l.empty()) return pred();
            lines_.push_back(l);
        }
        return true;
    }
    // Ends the host with exit(code), closing nothing; the code it ended with, or -1 when it was
    // killed by a signal or did not end within the tests' wait.
    int Exit(int code) {
        child_.send("exit " + std::to_string(code));
        return child_.wait_exit();
    }
    const std::vector<std::string>& Lines() const { return lines_; }
    pid_t Pid() const { return child_.pid(); }
    size_t Count(const std::string& line) const {
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    std::string Dump() const {
        std::string out;
        for (const std::string& l : lines_)
            out += l + "\n";
        return out;
    }

  private:
    carrow_testing::Child child_;
    std::vector<std::string> lines_;
};

}  // namespace vesk_testing
