#include "platform/carrow/requests.h"

#include "platform/carrow/record.h"

namespace carrow {

std::string text_no_responders(const std::string& target) {
    return "nobody holds the address '" + target + "'";
}

uint64_t Requests::begin(const std::string& target, unsigned timeout_ms,
                         CommServReplyHandler handler, void* context) {
    std::lock_guard lock(mu_);
    uint64_t token = next_token_++;
    Pending p;
    p.target = target;
    p.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    p.handler = handler;
    p.context = context;
    p.timeout_ms = timeout_ms;
    pending_.emplace(token, std::move(p));
    return token;
}

void Requests::cancel(uint64_t token) {
    std::lock_guard lock(mu_);
    pending_.erase(token);
}

void Requests::complete(Pending* p, const Envelope& e) {
    p->done = true;
    p->answer = e;
    if (e.no_responders) {
        p->answer.has_error = true;
        p->answer.error = text_no_responders(p->target);
    }
    p->body.assign(e.body, e.body + e.body_length);
    p->answer.body = nullptr;
    p->answer.body_length = 0;
}

void Requests::time_out(Pending* p) {
    Envelope timeout;
    timeout.has_error = true;
    timeout.error =
        "no answer from '" + p->target + "' within " + std::to_string(p->timeout_ms) + " ms";
    complete(p, timeout);
}

std::unique_ptr<Item> Requests::make_item(Pending& p) {
    auto item = std::make_unique<Item>(Item::Kind::Answer);
    item->handler = p.handler;
    item->context = p.context;
    Envelope e = p.answer;
    e.body = p.body.data();
    e.body_length = static_cast<uint32_t>(p.body.size());
    if (!item->constructed || !record_fill(&item->msg, e, p.target.c_str(), nullptr, nullptr)) {
        if (item->constructed) CommServSetReplyError(&item->msg, "out of memory for the answer");
    }
    return item;
}

std::unique_ptr<Item> Requests::answer(uint64_t token, const Envelope& e) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(token);
    if (it == pending_.end() || it->second.done) return nullptr;
    complete(&it->second, e);
    if (it->second.handler == nullptr) {
        cv_.notify_all();
        return nullptr;
    }
    std::unique_ptr<Item> item = make_item(it->second);
    pending_.erase(it);
    return item;
}

int Requests::wait(uint64_t token, CommServMsg* reply) {
    std::unique_lock lock(mu_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return 0;
    Pending& p = it->second;
    if (!cv_.wait_until(lock, p.deadline, [&p] { return p.done; })) time_out(&p);
    Envelope e = p.answer;
    e.body = p.body.data();
    e.body_length = static_cast<uint32_t>(p.body.size());
    bool filled = record_fill(reply, e, p.target.c_str(), nullptr, nullptr);
    pending_.erase(it);
    if (!filled) {
        CommServSetReplyError(reply, "out of memory for the answer");
        return 0;
    }
    return e.has_error ? 0 : 1;
}

std::vector<std::unique_ptr<Item>> Requests::expire(Clock::time_point now) {
    std::vector<std::unique_ptr<Item>> items;
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        if (p.handler != nullptr && !p.done && now >= p.deadline) {
            time_out(&p);
            items.push_back(make_item(p));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return items;
}

std::vector<std::unique_ptr<Item>> Requests::fail_all(const std::string& reason) {
    std::vector<std::unique_ptr<Item>> items;
    std::lock_guard lock(mu_);
    Envelope failure;
    failure.has_error = true;
    failure.error = reason;
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        if (p.done) {
            ++it;
            continue;
        }
        complete(&p, failure);
        if (p.handler == nullptr) {
            ++it;
        } else {
            items.push_back(make_item(p));
            it = pending_.erase(it);
        }
    }
    cv_.notify_all();
    return items;
}

}  // namespace carrow
