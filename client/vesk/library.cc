/*
 * Holds the one shared settings object, built on first use, and a millisecond clock whose 64-bit
 * count is cut to its low 32 bits before the test offset is added.
 */
#include "client/vesk/library.h"

#include <ctime>

namespace {

std::atomic<uint32_t> test_ticks{0};

}  // namespace

VeskLibrary& vesk_library() {
    static VeskLibrary library;
    return library;
}

uint32_t vesk_tick_count() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    return static_cast<uint32_t>(ms) + test_ticks.load();
}

void vesk_advance_ticks_for_test(uint32_t ms) {
    test_ticks += ms;
}
