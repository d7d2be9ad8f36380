// The clock of the window layer's timers and of the programs that time things beside them. The
// steady clock unless a test injects its own; an injected clock that moves calls win_clock_moved
// so that every loop looks at its timers again.
#pragma once

#include <cstdint>

class win_clock {
  public:
    virtual ~win_clock() = default;
    // Milliseconds since an arbitrary start; never goes back.
    virtual int64_t now_ms() = 0;
};

// Injects a clock (null: the steady clock again). The clock must outlive its use.
void win_set_clock(win_clock* clock);
int64_t win_now_ms();
// Wakes every thread's loop to look at its timers.
void win_clock_moved();
