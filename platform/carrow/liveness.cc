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
    bool sign = answered;
    if (counters != nullptr && has_counters_) {
        const LinkCounters& before = counters_;
        const bool arrived = counters->received > before.received;
        // Bytes this process is reading: it is behind, not the server. Bytes it leaves where
        // they are are no sign: its reader may wait for the client library's lock, which a
        // thread blocked sending to a stopped server holds.
        const bool reading = counters->unread > 0 && counters->unread < before.unread;
        const bool taken = large && counters->acked > before.acked && before.held_back > 0 &&
                           counters->held_back > 0;
        sign = sign || arrived || reading || taken;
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
