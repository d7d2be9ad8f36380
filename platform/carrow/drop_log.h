// The log lines of records dropped as they came from the network: a line per record, but at
// most kLines a second per sender; the drops beyond are counted and reported in one line when
// that sender's second is over, with the count and the last reason. A hostile sender thus
// grows the log by a few lines a second however many records it sends. Thread-safe; the caller
// prints the lines returned.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace carrow {

class DropLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kLines = 3;  // a second, per sender
    static constexpr std::chrono::seconds kWindow{1};
    // Senders counted at once at most; beyond, drops count for all of them together ("").
    static constexpr size_t kMaxSenders = 4096;

    // A record from sender (its login; "" when unknown) that came on subject was dropped for
    // why: returns the lines to print now (none while the sender is over its lines).
    std::vector<std::string> drop(std::string_view sender, std::string_view subject,
                                  std::string_view why, Clock::time_point now);
    // Returns the count lines of senders whose second is over by now, and forgets them.
    std::vector<std::string> flush(Clock::time_point now);

  private:
    struct Window {
        Clock::time_point start;
        int lines = 0;
        long long counted = 0;  // dropped beyond the lines
        std::string last;       // the last counted drop: "<subject>: <why>"
    };
    static std::string count_line(const std::string& sender, const Window& w);

    std::mutex mu_;
    std::map<std::string, Window, std::less<>> senders_;
};

}  // namespace carrow
