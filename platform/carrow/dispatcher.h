// The callback thread: one per opened library, it carries every record, notification, answer of
// an asynchronous send and idle call to the program, one at a time, in arrival order. Records
// and notifications wait until a callback is registered; answers do not. Items and held records
// are pushed from any thread; pushing costs a lock held for an append, and a wake-up only when the
// thread sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/carrow/carrow.h"
#include "platform/carrow/transport.h"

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
    // Reads and delivers a held record; the dispatcher releases it afterwards.
    using DeliverHeldFn = std::function<void(const HeldMessage&)>;
    using IdleFn = std::function<void()>;
    using DrainedFn = std::function<void()>;

    ~Dispatcher();
    // An empty item of kind, taken from the pool of delivered ones when there is one.
    std::unique_ptr<Item> make_item(Item::Kind kind);
    // Puts a finished item back into the pool (or frees it when the pool is full or the item
    // holds a large body).
    void recycle(std::unique_ptr<Item> item);
    // Starts the thread. deliver, deliver_held, idle and drained run on it: drained after each
    // batch of deliveries and after each idle call.
    void start(DeliverFn deliver, DeliverHeldFn deliver_held, IdleFn idle, DrainedFn drained);
    std::thread::id thread_id() const { return thread_.get_id(); }
    void push(std::unique_ptr<Item> item);
    // Pushes a record that came from the network, unless the records waiting for the program
    // already hold kQueueBytes of bodies: then it is dropped and counted (false).
    bool push_record(std::unique_ptr<Item> item);
    // The same for a record still held by the transport; a record not taken is released here.
    bool push_held(HeldMessage held);
    // Whether stop was called: a delivery of several records ends early then.
    bool stop_requested() const { return stop_requested_.load(); }
    // Records dropped by push_record and push_held so far.
    long long dropped() const { return dropped_.load(); }
    // Records flow (and idle calls come every ping_ms) once ready is set.
    void set_ready(bool ready, unsigned ping_ms);
    // Stops the thread and drops what is queued (held records are released). Joins it unless
    // called on it; after the return (from another thread) nothing runs on it any more.
    void stop();
    // Whether the caller runs on the callback thread.
    bool on_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

  private:
    // One queued delivery: an item, or (item null) a held record.
    struct Entry {
        std::unique_ptr<Item> item;
        HeldMessage held;
        bool is_answer() const { return item != nullptr && item->kind == Item::Kind::Answer; }
        long long bytes() const { return item != nullptr ? item->msg.bodyLength : held.bytes; }
    };
    using Entries = std::vector<Entry>;

    void run();
    void push_entry(Entry entry);
    // Delivers a batch taken from the queue, keeping the items that can be reused; with a stop
    // requested the rest of the batch is dropped.
    void deliver_batch(Entries& batch);
    // After a batch and its drained call (so that what the program posted leaves first): releases
    // the batch's last held records and puts its items back into the pool.
    void finish_batch();
    void release_delivered();
    // Releases the held records of entries and clears it.
    static void drop_entries(Entries& entries);
    // Yields until an item is queued (true) or a short time has passed (false).
    bool look_for_items() const;

    std::mutex mu_;
    std::condition_variable cv_;
    Entries queue_;
    std::mutex pool_mu_;
    std::vector<std::unique_ptr<Item>> pool_;  // delivered items kept for reuse
    // Used by the thread only, their storage kept from batch to batch: the delivered items to
    // return to the pool and the delivered held records not yet released.
    std::vector<std::unique_ptr<Item>> kept_;
    std::vector<HeldMessage> delivered_held_;
    DeliverFn deliver_;
    DeliverHeldFn deliver_held_;
    IdleFn idle_;
    DrainedFn drained_;
    bool ready_ = false;
    bool stopping_ = false;
    std::atomic<bool> stop_requested_{false};  // stopping_, readable without the lock
    bool sleeping_ = false;                    // the thread waits on cv_ (pushers then wake it)
    bool spin_ = true;  // items came closely at the last wait: look for more before sleeping
    std::atomic<size_t> queued_{0};            // queue_.size(), readable without the lock
    std::atomic<long long> queued_bytes_{0};   // bodies of items pushed and not yet delivered
    std::atomic<long long> dropped_{0};
    std::chrono::milliseconds ping_{1000};
    std::chrono::steady_clock::time_point next_idle_;
    std::thread thread_;
};

}  // namespace carrow
