// The library's process-wide settings and flags: the service name and flags read by
// veskSetIniPathEx, the opened and connected flags, the pace of the idle calls' probe, the server
// time offset, and the tick clock that times the repetition of requests. Single words are atomic; the service name is written
// only by veskSetIniPathEx. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/vesk/probe_pace.h"

struct VeskLibrary {
    char service_name[80] = "online";     // [Online] ServiceName
    std::atomic<bool> always_send_time{false};  // [Online] ALWAYSSENDTIME = 1
    std::atomic<bool> wide_text{false};   // deliver "o" values as UTF-16 text
    std::atomic<bool> opened{false};      // veskOpen called, no close since
    std::atomic<bool> connected{false};   // the data server answered the probe
    std::atomic<bool> probing{false};     // the idle calls' probe is on its way
    std::atomic<uint32_t> next_probe{0};  // while paused, the tick before which no probe goes
    ProbePace probe_pace;                 // of the idle calls' probes
    std::atomic<int64_t> time_offset{0};  // local time minus the last time message's, seconds
};

VeskLibrary& vesk_library();

// Milliseconds of a monotonic clock, wrapping at 32 bits; compare with tick_reached.
uint32_t vesk_tick_count();
// True when now has reached the tick `at` (modulo 2^32, as tick counts compare).
inline bool tick_reached(uint32_t now, uint32_t at) {
    return static_cast<int32_t>(now - at) >= 0;
}

// TEST ONLY: adds ms to every later reading of vesk_tick_count, so that tests reach the repetition
// of requests without waiting for it. Production code never calls it.
void vesk_advance_ticks_for_test(uint32_t ms);
