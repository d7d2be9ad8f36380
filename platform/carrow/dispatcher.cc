#include "platform/carrow/dispatcher.h"

#include "platform/carrow/record.h"

namespace carrow {

namespace {
// Items kept for reuse at most; enough for bursts without holding much memory.
constexpr size_t kPoolSize = 256;
// Bodies larger than this are not kept in the pool.
constexpr uint32_t kPoolBodyLimit = 4096;
// Before it sleeps, the thread looks this often for more items: a steady stream then costs no
// wake-up per item.
constexpr int kSpins = 200;
}  // namespace

Item::Item(Kind k) : kind(k), constructed(CommServConstructMsg(&msg) != 0) {}

Item::~Item() {
    CommServDestructMsg(&msg);
}

Dispatcher::~Dispatcher() {
    stop();
}

void Dispatcher::start(DeliverFn deliver, IdleFn idle, DrainedFn drained) {
    std::lock_guard lock(mu_);
    deliver_ = std::move(deliver);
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

void Dispatcher::push(std::unique_ptr<Item> item) {
    std::lock_guard lock(mu_);
    if (stopping_ || !thread_.joinable()) return;
    queued_bytes_ += item->msg.bodyLength;
    queue_.push_back(std::move(item));
    queued_ = queue_.size();
    if (sleeping_) cv_.notify_one();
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
    std::deque<std::unique_ptr<Item>> dropped;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        stop_requested_ = true;
        cv_.notify_one();
        thread = std::move(thread_);
        dropped.swap(queue_);
        queued_bytes_ = 0;
    }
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

void Dispatcher::deliver_batch(std::deque<std::unique_ptr<Item>>& batch) {
    std::vector<std::unique_ptr<Item>> kept;
    for (auto& item : batch) {
        if (stop_requested_) break;  // close drops what is still queued
        long long size = item->msg.bodyLength;
        deliver_(*item);
        queued_bytes_ -= size;
        if (reusable(*item)) kept.push_back(std::move(item));
    }
    batch.clear();
    std::lock_guard lock(pool_mu_);
    for (auto& item : kept) {
        if (pool_.size() >= kPoolSize) break;
        pool_.push_back(std::move(item));
    }
}

void Dispatcher::run() {
    std::deque<std::unique_ptr<Item>> batch;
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
            for (auto it = queue_.begin(); it != queue_.end();) {
                if ((*it)->kind == Item::Kind::Answer) {
                    batch.push_back(std::move(*it));
                    it = queue_.erase(it);
                } else {
                    ++it;
                }
            }
            queued_ = queue_.size();
        }
        if (!batch.empty()) {
            lock.unlock();
            deliver_batch(batch);
            drained_();
            lock.lock();
            continue;
        }
        if (ready_) {
            lock.unlock();
            for (int i = 0; i < kSpins && queued_.load() == 0; ++i)
                std::this_thread::yield();
            lock.lock();
            if (!queue_.empty() || stopping_) continue;
            sleeping_ = true;
            cv_.wait_until(lock, next_idle_);
        } else {
            sleeping_ = true;
            cv_.wait(lock);
        }
        sleeping_ = false;
    }
}

}  // namespace carrow
