/*
 * Each sender has one window in a map behind a single mutex, opened by its first drop. A drop
 * becomes a full line while the window has lines left and is only counted afterwards. The count
 * comes out through the sender's first drop after the window, or through flush, which also erases
 * the window. Both return text, so nothing is printed under the lock.
 */
#include "platform/carrow/drop_log.h"

namespace carrow {

namespace {
// Subjects are cut in the log at this length.
constexpr size_t kSubjectShown = 300;
}  // namespace

std::string DropLog::count_line(const std::string& sender, const Window& w) {
    return "Carrow: dropped " + std::to_string(w.counted) + " more record" +
           (w.counted == 1 ? "" : "s") + " from " +
           (sender.empty() ? std::string("other senders") : "'" + sender + "'") +
           " within a second, the last that came on " + w.last + "\n";
}

std::vector<std::string> DropLog::drop(std::string_view sender, std::string_view subject,
                                       std::string_view why, Clock::time_point now) {
    std::string what = std::string(subject.substr(0, kSubjectShown)) + ": " + std::string(why);
    std::vector<std::string> lines;
    std::lock_guard lock(mu_);
    auto it = senders_.find(sender);
    if (it == senders_.end()) {
        // With the map full, a new sender shares the "" entry, which may itself be the one entry
        // beyond kMaxSenders.
        if (senders_.size() >= kMaxSenders) sender = "";
        it = senders_.try_emplace(std::string(sender), Window{now, 0, 0, {}}).first;
    }
    Window& w = it->second;
    if (now - w.start >= kWindow) {
        if (w.counted > 0) lines.push_back(count_line(it->first, w));
        w = Window{now, 0, 0, {}};
    }
    // Five drops within one window give three lines and a count of 2.
    if (w.lines < kLines) {
        ++w.lines;
        lines.push_back("Carrow: dropped a record that came on " + what + "\n");
    } else {
        ++w.counted;
        w.last = std::move(what);
    }
    return lines;
}

std::vector<std::string> DropLog::flush(Clock::time_point now) {
    std::vector<std::string> lines;
    std::lock_guard lock(mu_);
    for (auto it = senders_.begin(); it != senders_.end();) {
        if (now - it->second.start < kWindow) {
            ++it;
            continue;
        }
        if (it->second.counted > 0) lines.push_back(count_line(it->first, it->second));
        it = senders_.erase(it);
    }
    return lines;
}

}  // namespace carrow
