// The log lines of a process off the network. Most losses heal within a second, so the loss
// itself is not said (its notification is); once the process has been off for kQuiet, an attempt
// to get back that reaches no server says so in one line with the servers tried, and later
// attempts say it again only when those servers change. Getting back is said with the server
// reached. Not thread-safe: the caller serialises.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace carrow {

class OutageLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kQuiet{3};

    // The connection was lost at now.
    void lost(Clock::time_point now);
    // An attempt at now reached none of servers: the line to print ("" none).
    std::string unreachable(const std::vector<std::string>& servers, Clock::time_point now);
    // The connection is back, on server ("" unknown): the line to print.
    static std::string back(const std::string& server);

  private:
    Clock::time_point lost_at_{};
    std::vector<std::string> said_;  // the servers said since the loss (none: nothing said)
};

}  // namespace carrow
