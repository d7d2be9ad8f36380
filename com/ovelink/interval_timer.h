// The interval timer of an Online: while it runs, a thread of its own sleeps the interval and
// then queues a tick to the object's apartment, where the tick calls the object's handler unless
// the timer was stopped or restarted meanwhile. The thread holds no reference to the object; a
// stop wakes it at once and waits for its end, and the object stops the timer as it is
// destroyed. Every member runs on the object's apartment thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/com/apartment.h"

class CIntervalTimer {
  public:
    CIntervalTimer() = default;
    ~CIntervalTimer() { stop(); }
    CIntervalTimer(const CIntervalTimer&) = delete;
    CIntervalTimer& operator=(const CIntervalTimer&) = delete;

    int32_t interval() const { return interval_; }
    // Stores the interval (milliseconds; a negative value is taken as unsigned). Non-zero starts
    // the timer when it is not running (the first tick one interval later) and otherwise takes
    // effect from the next sleep on; 0 stops it. tick runs in home for every tick.
    void set(int32_t interval, const ApartmentPtr& home, std::function<void()> tick);
    // Stops the thread and waits for its end; ticks already queued do nothing.
    void stop();

  private:
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        bool running = false;
        uint32_t interval = 0;
        uint64_t generation = 0;  // changes at every start and stop
    };
    static void run(std::shared_ptr<State> state, std::weak_ptr<std::function<void()>> tick,
                    uint64_t generation, ApartmentPtr home);

    int32_t interval_ = 0;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<std::function<void()>> tick_;  // reset by stop: queued ticks then do nothing
    std::thread thread_;
};
