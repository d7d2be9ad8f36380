// The per-thread queues: sent messages first, then posted ones, the quit message, the drawing
// the display asks for, and last the timers that are due.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "platform/window/clock.h"
#include "platform/window/window_detail.h"

namespace {

// Every live queue, so that a moved clock can wake them all.
std::mutex& queues_lock() {
    // Never freed, like the set below, because threads may still end and unregister while the
    // process exits.
    static auto* lock = new std::mutex;
    return *lock;
}
std::set<WinQueue*>& queues() {
    static auto* all = new std::set<WinQueue*>;
    return *all;
}

// Null means the steady clock. The clock is not owned here and must outlive its use.
std::atomic<win_clock*> injected_clock{nullptr};

// Hands the result to the sender under the lock of the sender's own queue, the one win_send holds
// when it checks done; otherwise the wake-up could be missed.
void finish(const std::shared_ptr<WinSent>& call, intptr_t result) {
    std::lock_guard guard(call->sender->lock);
    call->result = result;
    call->done = true;
    call->sender->wake.notify_all();
}

// Call it without holding a queue lock: the procedure may send or post, and finish locks the
// sender's queue.
void serve(const std::shared_ptr<WinSent>& call) {
    const win_msg& m = call->msg;
    finish(call, win_call(m.window, m.message, m.wparam, m.lparam));
}

// A thread's queue: when the thread ends, its windows go (without messages: their procedures
// can no longer run) and senders waiting on it get 0.
struct QueueHolder {
    std::shared_ptr<WinQueue> queue = std::make_shared<WinQueue>();
    QueueHolder() {
        std::lock_guard guard(queues_lock());
        queues().insert(queue.get());
    }
    ~QueueHolder() {
        {
            // Unregistered first, so win_clock_moved no longer reaches a queue that is about to
            // go.
            std::lock_guard guard(queues_lock());
            queues().erase(queue.get());
        }
        std::deque<std::shared_ptr<WinSent>> pending;
        {
            std::lock_guard guard(queue->lock);
            // Cleared under the same lock that empties the sent calls. A win_send from another
            // thread thus either got its call into pending and is answered with 0, or sees alive
            // false and returns 0 itself.
            queue->alive = false;
            pending.swap(queue->sent);
        }
        // Done after releasing this queue's lock, since finish takes the lock of another queue.
        for (const auto& call : pending) finish(call, 0);
        win_forget_windows_of(queue);
    }
};

// The queue's next due timer as WM_TIMER; false when none is due. REQUIRES: q.lock held.
bool take_timer(WinQueue& q, win_msg* msg, int64_t* wait_ms) {
    // Runs under the queue's lock, so an injected clock's now_ms must not call anything that takes
    // that lock.
    const int64_t now = win_now_ms();
    *wait_ms = 1000;
    for (WinTimer& t : q.timers) {
        if (t.due <= now) {
            // Counted from now and not from the missed time, so late ticks merge into one: a timer
            // of 100 ms due at 1000 but taken at 1250 is next due at 1350.
            t.due = now + t.period;
            *msg = win_msg{t.window, WM_TIMER, t.id, 0};
            return true;
        }
        *wait_ms = std::min(*wait_ms, t.due - now);
    }
    return false;
}

}  // namespace

const std::shared_ptr<WinQueue>& win_this_queue() {
    // Made on a thread's first call; its destructor runs when the thread ends.
    thread_local QueueHolder holder;
    return holder.queue;
}

intptr_t win_send(win_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    std::shared_ptr<WinQueue> target = win_owner(window);
    if (target == nullptr) return 0;
    const std::shared_ptr<WinQueue>& me = win_this_queue();
    // A thread sending to its own window calls the procedure directly, ahead of anything queued.
    if (target == me) return win_call(window, message, wparam, lparam);
    auto call = std::make_shared<WinSent>();
    call->msg = win_msg{window, message, wparam, lparam};
    call->sender = me;
    {
        // This lock is released before the thread's own is taken below, so two threads sending to
        // each other never hold one while waiting for the other.
        std::lock_guard guard(target->lock);
        if (!target->alive) return 0;
        target->sent.push_back(call);
        target->wake.notify_all();
    }
    // Wait, serving what is sent to this thread's own windows meanwhile.
    std::unique_lock guard(me->lock);
    // Without serving here, two threads that send to each other at once would both wait forever.
    // The thread's own result goes first; calls still queued are left for its next wait or message
    // loop.
    for (;;) {
        me->wake.wait(guard, [&] { return call->done || !me->sent.empty(); });
        if (call->done) return call->result;
        std::shared_ptr<WinSent> incoming = std::move(me->sent.front());
        me->sent.pop_front();
        // Serving runs a procedure and locks the sender's queue, so this queue must be unlocked
        // meanwhile.
        guard.unlock();
        serve(incoming);
        guard.lock();
    }
}

bool win_post(win_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    std::shared_ptr<WinQueue> target = win_owner(window);
    if (target == nullptr) return false;
    std::lock_guard guard(target->lock);
    target->posted.push_back(win_msg{window, message, wparam, lparam});
    target->wake.notify_all();
    return true;
}

void win_wake_loop() {
    WinQueue& q = *win_this_queue();
    std::lock_guard guard(q.lock);
    // An empty message makes win_get_message return, so that a loop can check its own condition;
    // win_dispatch ignores it as it has no window.
    q.posted.push_back(win_msg{});
    q.wake.notify_all();
}

void win_post_quit(int code) {
    WinQueue& q = *win_this_queue();
    std::lock_guard guard(q.lock);
    // A flag and not a queued message, so messages already posted are still delivered first. A
    // second call before the loop sees it replaces the code.
    q.quit = true;
    q.quit_code = code;
    q.wake.notify_all();
}

// Each pass starts again from the sent calls, so one that arrives during a drawing or another call
// is served before the next posted message. Sent calls and drawing are handled inside; only posted
// messages, timers and the quit message reach the caller.
bool win_get_message(win_msg* msg) {
    WinQueue& q = *win_this_queue();
    std::unique_lock guard(q.lock);
    for (;;) {
        if (!q.sent.empty()) {
            std::shared_ptr<WinSent> call = std::move(q.sent.front());
            q.sent.pop_front();
            guard.unlock();
            serve(call);
            guard.lock();
            continue;
        }
        if (!q.posted.empty()) {
            *msg = q.posted.front();
            q.posted.pop_front();
            return true;
        }
        if (q.quit) {
            // Cleared so that the quit ends one loop and a later loop on this thread can run.
            q.quit = false;
            *msg = win_msg{0, WM_QUIT, uintptr_t(q.quit_code), 0};
            return false;
        }
        if (!q.dirty.empty()) {
            const win_handle top = q.dirty.front();
            // Removed before drawing, so a request made while the window is drawn queues it again.
            q.dirty.erase(q.dirty.begin());
            guard.unlock();
            if (win_backend() != nullptr) win_backend()->draw(top);
            guard.lock();
            continue;
        }
        int64_t wait_ms = 0;
        if (take_timer(q, msg, &wait_ms)) return true;
        // Any wake-up leads back to the top, where everything is checked again, so a needless one
        // does no harm. With timers the wait lasts until the nearest is due, at most 1000 ms.
        if (q.timers.empty()) {
            q.wake.wait(guard);
        } else {
            q.wake.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(wait_ms, 1)));
        }
    }
}

intptr_t win_dispatch(const win_msg& msg) {
    if (msg.window == 0) return 0;
    return win_call(msg.window, msg.message, msg.wparam, msg.lparam);
}

int win_run_loop() {
    win_msg msg;
    while (win_get_message(&msg)) win_dispatch(msg);
    // After win_get_message has answered false, msg holds WM_QUIT with the exit code.
    return int(msg.wparam);
}

bool win_set_timer(win_handle window, uintptr_t id, uint32_t period_ms) {
    std::shared_ptr<WinQueue> owner = win_owner(window);
    // Timers can be set only from the thread that owns the window.
    if (owner == nullptr || owner != win_this_queue()) return false;
    std::lock_guard guard(owner->lock);
    // Setting an id that the window already uses replaces that timer, so its period starts anew.
    std::erase_if(owner->timers, [&](const WinTimer& t) { return t.window == window && t.id == id; });
    owner->timers.push_back(WinTimer{window, id, period_ms, win_now_ms() + period_ms});
    return true;
}

bool win_kill_timer(win_handle window, uintptr_t id) {
    std::shared_ptr<WinQueue> owner = win_owner(window);
    if (owner == nullptr || owner != win_this_queue()) return false;
    std::lock_guard guard(owner->lock);
    return std::erase_if(owner->timers,
                         [&](const WinTimer& t) { return t.window == window && t.id == id; }) > 0;
}

void win_drop_timers(win_handle window) {
    // Looks in the calling thread's queue, so it has to run on the window's owner thread.
    WinQueue& q = *win_this_queue();
    std::lock_guard guard(q.lock);
    std::erase_if(q.timers, [&](const WinTimer& t) { return t.window == window; });
}

void win_queue_draw(win_handle top) {
    std::shared_ptr<WinQueue> owner = win_owner(top);
    if (owner == nullptr) return;
    std::lock_guard guard(owner->lock);
    // A window is listed once, however many requests come before it is drawn.
    if (std::find(owner->dirty.begin(), owner->dirty.end(), top) == owner->dirty.end()) {
        owner->dirty.push_back(top);
        owner->wake.notify_all();
    }
}

void win_set_clock(win_clock* clock) {
    injected_clock = clock;
    // Loops already waiting worked out their wait with the previous clock and must do so again.
    win_clock_moved();
}

int64_t win_now_ms() {
    if (win_clock* clock = injected_clock.load()) return clock->now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void win_clock_moved() {
    // The lock of the set is taken before that of a queue; code that holds a queue's lock must not
    // call this.
    std::lock_guard guard(queues_lock());
    for (WinQueue* q : queues()) {
        std::lock_guard queue_guard(q->lock);
        q->wake.notify_all();
    }
}
