/*
 * Runs a sleeping thread that posts ticks to an apartment. The members and the thread share a
 * State under its lock; its generation number tells one run from the next, so a tick queued by an
 * earlier run sees a different number and does nothing.
 */
#include "com/ovelink/interval_timer.h"

#include <chrono>

void CIntervalTimer::set(int32_t interval, const ApartmentPtr& home, std::function<void()> tick) {
    interval_ = interval;
    if (interval == 0) {
        stop();
        return;
    }
    {
        std::lock_guard guard(state_->lock);
        state_->interval = static_cast<uint32_t>(interval);
        if (state_->running) {
            // The tick passed in is dropped here; the running timer keeps its first one.
            state_->wake.notify_all();  // the new interval from the next sleep on
            return;
        }
    }
    stop();
    uint64_t generation;
    {
        std::lock_guard guard(state_->lock);
        state_->running = true;
        generation = ++state_->generation;
    }
    tick_ = std::make_shared<std::function<void()>>(std::move(tick));
    thread_ = std::thread([state = state_, handler = std::weak_ptr(tick_), generation, home] {
        run(state, handler, generation, home);
    });
}

void CIntervalTimer::stop() {
    {
        std::lock_guard guard(state_->lock);
        state_->running = false;
        ++state_->generation;
        state_->wake.notify_all();
    }
    // Joined outside the lock, which the thread needs to leave its loop.
    if (thread_.joinable()) thread_.join();
    tick_.reset();
}

void CIntervalTimer::run(std::shared_ptr<State> state, std::weak_ptr<std::function<void()>> tick,
                         uint64_t generation, ApartmentPtr home) {
    std::unique_lock lock(state->lock);
    while (state->running && state->generation == generation) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(state->interval);
        const uint32_t slept = state->interval;
        state->wake.wait_until(lock, until, [&] {
            return !state->running || state->generation != generation || state->interval != slept;
        });
        if (!state->running || state->generation != generation) break;
        // With 5000 changed to 200 after 3000 ms, the next tick is posted at about 3200 ms.
        if (state->interval != slept) continue;  // a new interval: sleep it from now on
        // The tick runs in the object's apartment, only while this run of the timer lasts.
        com_apartment_post(home, [tick, state, generation] {
            // This reference keeps the handler alive if it stops the timer itself; the lock is
            // released before the call because stop takes it too.
            std::shared_ptr<std::function<void()>> handler = tick.lock();
            bool current;
            {
                std::lock_guard guard(state->lock);
                current = state->running && state->generation == generation;
            }
            if (handler && current) (*handler)();
        });
    }
}
