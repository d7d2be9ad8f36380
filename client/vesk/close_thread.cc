/*
 * Closes the messaging library on a detached thread and lets another thread wait for the end, for
 * a limited time. The running job is shared through current, guarded by current_lock, and each
 * side holds its own reference, so neither depends on the other's lifetime.
 */
#include "client/vesk/close_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/carrow/carrow.h"

namespace {

constexpr auto kCloseWait = std::chrono::milliseconds(10000);

struct CloseJob {
    std::mutex lock;
    std::condition_variable ended_cv;
    bool ended = false;
};

std::mutex current_lock;
std::shared_ptr<CloseJob> current;
uintptr_t job_count = 0;  // names the jobs towards the host

}  // namespace

void* vesk_start_close_thread() {
    auto job = std::make_shared<CloseJob>();
    uintptr_t name;
    {
        std::lock_guard guard(current_lock);
        if (current != nullptr) return nullptr;
        current = job;
        name = ++job_count;
    }
    std::thread([job] {
        CommServClose();
        {
            std::lock_guard guard(current_lock);
            // A waiter may have cleared current already and a newer job may stand there; only this
            // thread's own entry is removed.
            if (current == job) current.reset();
        }
        std::lock_guard guard(job->lock);
        job->ended = true;
        job->ended_cv.notify_all();
    }).detach();
    return reinterpret_cast<void*>(name);
}

int vesk_wait_close_thread() {
    std::shared_ptr<CloseJob> job;
    {
        std::lock_guard guard(current_lock);
        job = current;
        current.reset();
    }
    if (job == nullptr) return 0;
    std::unique_lock guard(job->lock);
    // The predicate catches a close that ended before the wait began.
    if (!job->ended_cv.wait_for(guard, kCloseWait, [&] { return job->ended; })) {
        CommServPrint("online: process of closing still run (may be deadlock)\n");
    }
    return 1;
}
