// The callback thread: one per opened library, it carries every record, notification, answer of
// an asynchronous send and idle call to the program, one at a time, in arrival order. Records
// and notifications wait until a callback is registered; answers do not. Items are pushed from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/carrow/carrow.h"

namespace carrow {

// One thing to hand to the program. Owns its record.
struct Item {
    enum class Kind { Record, Answer };
    explicit Item(Kind k);
    ~Item();
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    Kind kind;
    bool constructed;
    CommServMsg msg;                         // the record, or the answer
    CommServReplyHandler handler = nullptr;  // Answer only
    void* context = nullptr;
};

class Dispatcher {
  public:
    // The bodies of records from the network that may wait for the program, in bytes: a burst of
    // four records of the largest size fits.
    static constexpr long long kQueueBytes = 256LL * 1024 * 1024;

    using DeliverFn = std::function<void(Item&)>;
    using IdleFn = std::function<void()>;
    using DrainedFn = std::function<void()>;

    ~Dispatcher();
    // An empty item of kind, taken from the pool of delivered ones when there is one.
    std::unique_ptr<Item> make_item(Item::Kind kind);
    // Puts a finished item back into the pool (or frees it when the pool is full or the item
    // holds a large body).
    void recycle(std::unique_ptr<Item> item);
    // Starts the thread. deliver, idle and drained run on it: drained after each batch of
    // deliveries and after each idle call.
    void start(DeliverFn deliver, IdleFn idle, DrainedFn drained);
    std::thread::id thread_id() const { return thread_.get_id(); }
    void push(std::unique_ptr<Item> item);
    // Pushes a record that came from the network, unless the records waiting for the program
    // already hold kQueueBytes of bodies: then it is dropped and counted (false).
    bool push_record(std::unique_ptr<Item> item);
    // Records dropped by push_record so far.
    long long dropped() const { return dropped_.load(); }
    // Records flow (and idle calls come every ping_ms) once ready is set.
    void set_ready(bool ready, unsigned ping_ms);
    // Stops the thread and drops what is queued. Joins it unless called on it; after the return
    // (from another thread) nothing runs on it any more.
    void stop();
    // Whether the caller runs on the callback thread.
    bool on_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

  private:
    void run();
    // Delivers a batch taken from the queue, keeping the items that can be reused.
    void deliver_batch(std::deque<std::unique_ptr<Item>>& batch);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Item>> queue_;
    std::mutex pool_mu_;
    std::vector<std::unique_ptr<Item>> pool_;  // delivered items kept for reuse
    DeliverFn deliver_;
    IdleFn idle_;
    DrainedFn drained_;
    bool ready_ = false;
    bool stopping_ = false;
    std::atomic<bool> stop_requested_{false};  // stopping_, readable without the lock
    bool sleeping_ = false;                    // the thread waits on cv_ (pushers then wake it)
    std::atomic<size_t> queued_{0};            // queue_.size(), readable without the lock
    std::atomic<long long> queued_bytes_{0};   // bodies of items pushed and not yet delivered
    std::atomic<long long> dropped_{0};
    std::chrono::milliseconds ping_{1000};
    std::chrono::steady_clock::time_point next_idle_;
    std::thread thread_;
};

}  // namespace carrow
