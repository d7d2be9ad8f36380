// A clock for the window layer's timers that moves only when a test says so.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/window/clock.h"

class ManualWindowClock : public win_clock {
  public:
    ManualWindowClock() { win_set_clock(this); }
    ~ManualWindowClock() override { win_set_clock(nullptr); }
    ManualWindowClock(const ManualWindowClock&) = delete;
    ManualWindowClock& operator=(const ManualWindowClock&) = delete;

    int64_t now_ms() override { return now_.load(); }
    // Moves the clock on and wakes the loops, whose due timers then fire.
    void advance(int64_t ms) {
        now_ += ms;
        win_clock_moved();
    }

  private:
    std::atomic<int64_t> now_{1000000};
};
