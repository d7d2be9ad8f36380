// The pace of the probes of a data server: the text command "repl info", whose answer tells that
// the server has dealt with everything sent to it before. A probe (or request) that the server,
// holding its address, did not answer within the answer wait still waits in its queue, and the
// next would only wait behind it, each costing the server a whole answer: a data server left a
// sliver of a processor among many requesters would fall further behind with every probe. One
// time-out may be a moment's stall and costs no pause; from the second in a row on, the pause
// before the next probe doubles, from kProbePauseFirst up to kProbePauseMax. An answer, or a
// failure that left nothing queued (nobody holds the address, the server refused), ends the
// pauses. Called by one thread at a time; read from any.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/carrow/carrow.h"

inline constexpr uint32_t kProbePauseFirst = 10000;
inline constexpr uint32_t kProbePauseMax = 8 * kProbePauseFirst;

class ProbePace {
  public:
    // Notes how a probe or request ended (reply: its answer or failure) and returns the pause, in
    // milliseconds, before the next probe: 0 unless it timed out after another one did.
    uint32_t after(const CommServMsg* reply) {
        if (!CommServReplyTimedOut(reply)) {
            reset();
            return 0;
        }
        const uint32_t last = pause_.load();
        const uint32_t pause = !timed_out_.exchange(true) ? 0
                               : last == 0                ? kProbePauseFirst
                                                          : std::min(2 * last, kProbePauseMax);
        pause_ = pause;
        return pause;
    }
    void reset() {
        timed_out_ = false;
        pause_ = 0;
    }
    // Whether the next probe waits for a pause.
    bool paused() const { return pause_.load() != 0; }

  private:
    std::atomic<bool> timed_out_{false};  // the last probe timed out
    std::atomic<uint32_t> pause_{0};
};
