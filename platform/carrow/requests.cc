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
    p->answer = e;
    if (e.no_responders) {
        p->answer.has_error = true;
        p->answer.error = text_no_responders(p->target);
    }
    p->body.assign(e.body, e.body + e.body_length);
    p->answer.body = nullptr;
    p->answer.body_length = 0;
}

std::string text_timeout(const std::string& target, unsigned timeout_ms) {
    return "no answer from '" + target + "' within " + std::to_string(timeout_ms) + " ms";
}

void Requests::time_out(Pending* p) {
    Envelope timeout;
    timeout.has_error = true;
    timeout.error = text_timeout(p->target, p->timeout_ms);
    complete(p, timeout);
}

std::unique_ptr<Item> Requests::make_item(Pending& p) {
    auto item = std::make_unique<Item>(Item::Kind::Answer);
    item->handler = p.handler;
    item->context = p.context;
    Envelope e = p.answer;
    e.body = p.body.data();
    e.body_length = static_cast<uint32_t>(p.body.size());
    if (!item->constructed || !record_fill(&item->msg, e, p.target, nullptr, {})) {
        if (item->constructed) CommServSetReplyError(&item->msg, "out of memory for the answer");
    }
    return item;
}

std::unique_ptr<Item> Requests::answer(uint64_t token, const Envelope& e) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return nullptr;
    complete(&it->second, e);
    std::unique_ptr<Item> item = make_item(it->second);
    pending_.erase(it);
    return item;
}

std::vector<std::unique_ptr<Item>> Requests::expire(Clock::time_point now) {
    std::vector<std::unique_ptr<Item>> items;
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        if (now >= p.deadline) {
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
    for (auto& [token, p] : pending_) {
        complete(&p, failure);
        items.push_back(make_item(p));
    }
    pending_.clear();
    return items;
}

}  // namespace carrow
