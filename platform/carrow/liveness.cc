#include "platform/carrow/liveness.h"

namespace carrow {

Liveness::Liveness(unsigned interval_ms, unsigned max_silent)
    : interval_(std::chrono::milliseconds(interval_ms)), max_silent_(max_silent) {}

void Liveness::restart() {
    silent_ = 0;
    has_last_ = false;
    has_counters_ = false;
}

Liveness::Verdict Liveness::round(Clock::time_point now, const LinkCounters* counters,
                                  bool answered, bool large) {
    const bool late = has_last_ && now - last_ > 2 * interval_;
    // Bytes this process has not read yet: it is behind, not the server; but not while they stay
    // where they are, what it sends waits and the server takes none of it: its reader may wait
    // for the client library's lock, which a thread blocked sending to a stopped server holds.
    const bool reader_stuck = counters != nullptr && has_counters_ && counters_.held_back > 0 &&
                              counters->held_back > 0 && counters->acked == counters_.acked &&
                              counters->unread == counters_.unread;
    bool sign = answered || (counters != nullptr && counters->unread > 0 && !reader_stuck);
    if (counters != nullptr && has_counters_) {
        const LinkCounters& before = counters_;
        const bool arrived = counters->received > before.received;
        const bool taken = large && counters->acked > before.acked && before.held_back > 0 &&
                           counters->held_back > 0;
        sign = sign || arrived || taken;
    }
    has_last_ = true;
    last_ = now;
    has_counters_ = counters != nullptr;
    if (counters != nullptr) counters_ = *counters;
    if (sign || late) {
        silent_ = 0;
        return Verdict::Alive;
    }
    if (++silent_ < max_silent_) return Verdict::Alive;
    silent_ = 0;
    return Verdict::Stale;
}

}  // namespace carrow
