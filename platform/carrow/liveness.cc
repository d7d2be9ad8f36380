#include "platform/carrow/liveness.h"

#include <algorithm>

namespace carrow {

namespace {
// The longest the server holds off a sender at a time.
constexpr unsigned kHoldOffMs = 1000;
}  // namespace

Liveness::Liveness(unsigned interval_ms, unsigned max_silent)
    : interval_(std::chrono::milliseconds(interval_ms)),
      max_silent_(max_silent),
      hold_off_rounds_((kHoldOffMs + std::max(interval_ms, 1u) - 1) / std::max(interval_ms, 1u)) {}

void Liveness::restart() {
    silent_ = 0;
    has_last_ = false;
    has_counters_ = false;
}

Liveness::Verdict Liveness::round(Clock::time_point now, const LinkCounters* counters,
                                  bool answered) {
    const bool late = has_last_ && now - last_ > 2 * interval_;
    // Bytes this process has not read yet: it is behind, not the server.
    bool sign = answered || (counters != nullptr && counters->unread > 0);
    if (counters != nullptr && has_counters_) {
        const LinkCounters& before = counters_;
        const bool arrived = counters->received > before.received;
        const bool taken =
            counters->acked > before.acked && before.held_back > 0 && counters->held_back > 0;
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
    const bool held = counters != nullptr && counters->held_back > 0;
    if (++silent_ < max_silent_ + (held ? hold_off_rounds_ : 0)) return Verdict::Alive;
    silent_ = 0;
    return Verdict::Stale;
}

}  // namespace carrow
