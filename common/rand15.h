// The 15-bit generator: a 32-bit linear congruential recurrence (state * 214013 + 2531011) whose
// value after each step is bits 16 to 30 of the state, 0 to 32767. The stored passwords' key
// stream and the placeholder signing's random bytes both come from it (on disk and in the
// placeholder packets: do not change the parameters). One object per user; no locks.
#pragma once

#include <cstdint>

class Rand15 {
  public:
    static constexpr uint32_t kMax = 32767;  // the largest value: 15 bits

    explicit Rand15(uint32_t seed = 1) : state_(seed) {}
    void Seed(uint32_t seed) { state_ = seed; }
    uint32_t Next() {
        state_ = state_ * 214013u + 2531011u;
        return (state_ >> 16) & kMax;
    }

  private:
    uint32_t state_;
};
