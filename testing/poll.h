// Bounded polling for tests that wait on another thread or process: never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// How long a test's wait may take before it fails.
inline constexpr std::chrono::milliseconds kTestWait = std::chrono::seconds(20);

// Polls pred every few milliseconds until it holds (true) or limit passes (false).
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = kTestWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
