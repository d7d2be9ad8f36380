#include "platform/carrow/dispatcher.h"

#include "platform/carrow/record.h"

namespace carrow {

namespace {
// Items kept for reuse at most; enough for bursts without holding much memory.
constexpr size_t kPoolSize = 256;
// Bodies larger than this are not kept in the pool.
constexpr uint32_t kPoolBodyLimit = 4096;
// Before it sleeps, the thread looks this long for more items, so that a stream of items that
// follow each other closely costs no wake-up per item. It looks only while items came that close
// the last time: a process whose items come a millisecond apart would spend a core on looking
// (a hundred subscriber processes then starve the data server that feeds them).
constexpr std::chrono::microseconds kSpinTime{50};
// Delivered held records are released in groups of this many (the rest after the batch): their
// frees come in runs, which was measured faster than one after each delivery, while the memory
// freed at once stays small.
constexpr size_t kReleaseGroup = 32;
}  // namespace

Item::Item(Kind k) : kind(k), constructed(CommServConstructMsg(&msg) != 0) {}

Item::~Item() {
    CommServDestructMsg(&msg);
}

Dispatcher::~Dispatcher() {
    stop();
}

void Dispatcher::start(DeliverFn deliver, DeliverHeldFn deliver_held, IdleFn idle,
                       DrainedFn drained) {
    std::lock_guard lock(mu_);
    deliver_ = std::move(deliver);
    deliver_held_ = std::move(deliver_held);
    idle_ = std::move(idle);
    drained_ = std::move(drained);
    stopping_ = false;
    stop_requested_ = false;
    queued_bytes_ = 0;
    ready_ = false;
    thread_ = std::thread([this] { run(); });
}

std::unique_ptr<Item> Dispatcher::make_item(Item::Kind kind) {
    {
        std::lock_guard lock(pool_mu_);
        if (!pool_.empty()) {
            std::unique_ptr<Item> item = std::move(pool_.back());
            pool_.pop_back();
            item->kind = kind;
            return item;
        }
    }
    return std::make_unique<Item>(kind);
}

bool Dispatcher::push_record(std::unique_ptr<Item> item) {
    long long size = item->msg.bodyLength;
    if (queued_bytes_.load() + size > kQueueBytes && size > 0) {
        ++dropped_;
        return false;
    }
    push(std::move(item));
    return true;
}

bool Dispatcher::push_held(HeldMessage held) {
    if (queued_bytes_.load() + held.bytes > kQueueBytes && held.bytes > 0) {
        dropped_ += held.records;
        held.ops->release(held.message);
        return false;
    }
    push_entry(Entry{nullptr, held});
    return true;
}

void Dispatcher::push(std::unique_ptr<Item> item) {
    push_entry(Entry{std::move(item), {}});
}

void Dispatcher::push_entry(Entry entry) {
    bool queued = false, wake = false;
    {
        std::lock_guard lock(mu_);
        if (!stopping_ && thread_.joinable()) {
            queued = true;
            queued_bytes_ += entry.bytes();
            queue_.push_back(std::move(entry));
            queued_ = queue_.size();
            // Woken after the unlock, the thread does not wait for the lock at once; the wake-up
            // is claimed here, so that the pushes that follow before it runs cost none.
            wake = sleeping_;
            sleeping_ = false;
        }
    }
    if (wake) cv_.notify_one();
    // Not queued: the thread is stopped or was never started.
    if (!queued && entry.item == nullptr) entry.held.ops->release(entry.held.message);
}

void Dispatcher::set_ready(bool ready, unsigned ping_ms) {
    std::lock_guard lock(mu_);
    ping_ = std::chrono::milliseconds(ping_ms);
    if (ready && !ready_) next_idle_ = std::chrono::steady_clock::now() + ping_;
    ready_ = ready;
    cv_.notify_one();
}

void Dispatcher::stop() {
    std::thread thread;
    Entries dropped;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        stop_requested_ = true;
        cv_.notify_one();
        thread = std::move(thread_);
        dropped.swap(queue_);
        queued_ = 0;
        queued_bytes_ = 0;
    }
    drop_entries(dropped);
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

namespace {
// True when item can go back to the pool; then it is reset to an empty record.
bool reusable(Item& item) {
    if (!item.constructed || item.msg.priv->body.capacity > kPoolBodyLimit) return false;
    record_reset(&item.msg);
    item.handler = nullptr;
    item.context = nullptr;
    return true;
}
}  // namespace

void Dispatcher::recycle(std::unique_ptr<Item> item) {
    if (!reusable(*item)) return;
    std::lock_guard lock(pool_mu_);
    if (pool_.size() < kPoolSize) pool_.push_back(std::move(item));
}

void Dispatcher::drop_entries(Entries& entries) {
    for (Entry& entry : entries) {
        if (entry.item == nullptr) entry.held.ops->release(entry.held.message);
    }
    entries.clear();
}

void Dispatcher::deliver_batch(Entries& batch) {
    size_t delivered = 0;
    for (; delivered < batch.size() && !stop_requested_; ++delivered) {
        Entry& entry = batch[delivered];
        long long size = entry.bytes();
        if (entry.item != nullptr) {
            deliver_(*entry.item);
            if (reusable(*entry.item)) kept_.push_back(std::move(entry.item));
        } else {
            deliver_held_(entry.held);
            if (delivered_held_.size() == kReleaseGroup) release_delivered();
            delivered_held_.push_back(entry.held);
        }
        queued_bytes_ -= size;
    }
    // Close drops what is still queued.
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(delivered));
    drop_entries(batch);
}

void Dispatcher::release_delivered() {
    for (const HeldMessage& held : delivered_held_)
        held.ops->release(held.message);
    delivered_held_.clear();
}

void Dispatcher::finish_batch() {
    release_delivered();
    {
        std::lock_guard lock(pool_mu_);
        for (auto& item : kept_) {
            if (pool_.size() >= kPoolSize) break;
            pool_.push_back(std::move(item));
        }
    }
    kept_.clear();
}

bool Dispatcher::look_for_items() const {
    auto until = std::chrono::steady_clock::now() + kSpinTime;
    while (queued_.load() == 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

void Dispatcher::run() {
    Entries batch, waiting;
    std::unique_lock lock(mu_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        if (ready_ && now >= next_idle_) {
            next_idle_ = now + ping_;
            lock.unlock();
            idle_();
            drained_();
            lock.lock();
            continue;
        }
        if (ready_) {
            // Everything queued, in order; an idle call that falls due waits for the batch.
            batch.swap(queue_);
            queued_ = 0;
        } else {
            // Only answers flow before a callback is registered.
            for (Entry& entry : queue_)
                (entry.is_answer() ? batch : waiting).push_back(std::move(entry));
            queue_.swap(waiting);
            waiting.clear();
            queued_ = queue_.size();
        }
        if (!batch.empty()) {
            lock.unlock();
            deliver_batch(batch);
            drained_();
            finish_batch();
            lock.lock();
            continue;
        }
        if (ready_) {
            if (spin_) {
                lock.unlock();
                spin_ = look_for_items();
                lock.lock();
                if (!queue_.empty() || stopping_) continue;
            }
            sleeping_ = true;
            auto slept_from = std::chrono::steady_clock::now();
            cv_.wait_until(lock, next_idle_);
            spin_ = std::chrono::steady_clock::now() - slept_from <= kSpinTime;
        } else {
            sleeping_ = true;
            cv_.wait(lock);
        }
        sleeping_ = false;
    }
}

}  // namespace carrow
