#include "platform/carrow/dispatcher.h"

namespace carrow {

Item::Item(Kind k) : kind(k), constructed(CommServConstructMsg(&msg) != 0) {}

Item::~Item() {
    CommServDestructMsg(&msg);
}

Dispatcher::~Dispatcher() {
    stop();
}

void Dispatcher::start(DeliverFn deliver, IdleFn idle) {
    std::lock_guard lock(mu_);
    deliver_ = std::move(deliver);
    idle_ = std::move(idle);
    stopping_ = false;
    ready_ = false;
    thread_ = std::thread([this] { run(); });
}

void Dispatcher::push(std::unique_ptr<Item> item) {
    std::lock_guard lock(mu_);
    if (stopping_ || !thread_.joinable()) return;
    queue_.push_back(std::move(item));
    cv_.notify_one();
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
        cv_.notify_one();
        thread = std::move(thread_);
        dropped.swap(queue_);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

bool Dispatcher::on_thread() const {
    return std::this_thread::get_id() == run_id_.load();
}

void Dispatcher::run() {
    run_id_ = std::this_thread::get_id();
    std::unique_lock lock(mu_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        if (ready_ && now >= next_idle_) {
            next_idle_ = now + ping_;
            lock.unlock();
            idle_();
            lock.lock();
            continue;
        }
        auto it = queue_.begin();
        if (!ready_) {
            while (it != queue_.end() && (*it)->kind != Item::Kind::Answer)
                ++it;
        }
        if (it != queue_.end()) {
            std::unique_ptr<Item> item = std::move(*it);
            queue_.erase(it);
            lock.unlock();
            deliver_(*item);
            item.reset();
            lock.lock();
            continue;
        }
        if (ready_) {
            cv_.wait_until(lock, next_idle_);
        } else {
            cv_.wait(lock);
        }
    }
}

}  // namespace carrow
