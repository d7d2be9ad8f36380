// Test helper: the host program (tests/host) as a child process that loads libvesk.so with
// dlopen; commands are sent as lines, and its output is kept and read with bounded waits.
#pragma once

#include <algorithm>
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

    // Sets the library up on the INI file as A@FIRM, registers, opens, and waits until the data
    // server answers the probe.
    void Start(const std::string& ini) {
        ASSERT_EQ("ini 0", Run("ini " + ini + " 0"));
        ASSERT_EQ("identify 1", Run("identify A@FIRM pw-A@FIRM"));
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
    const std::vector<std::string>& Lines() const { return lines_; }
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
