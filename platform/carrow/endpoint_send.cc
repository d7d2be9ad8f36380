// The endpoint's sending side: routes to addresses, posts, requests and answers.
#include <cstdio>

#include "platform/carrow/endpoint.h"
#include "platform/carrow/last_error.h"
#include "platform/carrow/names.h"

namespace carrow {

namespace {
// Room kept for headers and subject when a body is checked against the network's limit.
constexpr long long kEnvelopeReserve = 4096;
// The last generation of routes handed to an endpoint (Endpoint::routes_generation_).
std::atomic<uint64_t> last_routes_generation{0};
}  // namespace

void Endpoint::forget_routes_locked() {
    routes_.clear();
    routes_generation_ = ++last_routes_generation;
}

Endpoint::RoutePtr Endpoint::route_to(CommServMsg* msg) {
    // Enough addresses for every peer of a process; beyond it the cache starts afresh.
    constexpr size_t kMaxRoutes = 4096;
    std::string_view text = msg->address != nullptr ? msg->address : "";
    RouteCache& cache = msg->priv->sent;
    if (cache.route != nullptr && cache.generation == routes_generation_ && cache.address == text) {
        return cache.route;
    }
    std::string login;  // of a destination met for the first time
    {
        std::lock_guard lock(mu_);
        if (transport_ == nullptr) {
            set_last_error("not logged in: call CommServIdentify first");
            return nullptr;
        }
        auto it = routes_.find(text);
        if (it == routes_.end()) {
            Address to;
            std::string error;
            if (!address_parse(text, login_, &to, &error)) {
                set_last_error(error);
                return nullptr;
            }
            auto fresh = std::make_shared<Route>();
            fresh->transport = transport_;
            fresh->subject =
                "cw." + to.login + "." + to.service + "." + login_ + "." + own_service_locked();
            fresh->target = address_text(to.login, to.service);
            if (routes_.size() >= kMaxRoutes) routes_.clear();
            it = routes_.emplace(std::string(text), std::move(fresh)).first;
            login = std::move(to.login);
        }
        cache.route = it->second;
        cache.generation = routes_generation_;
        cache.address.assign(text);
    }
    if (!login.empty()) follow(login);
    return cache.route;
}

bool Endpoint::fits(const Route& route, const Envelope& e) {
    long long limit = route.transport->max_payload() - kEnvelopeReserve;
    if (e.body_length <= limit) return true;
    set_last_error("record of " + std::to_string(e.body_length) +
                   " bytes is larger than the network's limit of " + std::to_string(limit) +
                   " bytes for a body");
    return false;
}

bool Endpoint::publish(const Route& route, Envelope& e) {
    std::string error;
    if (!fits(route, e)) return false;
    e.subject = route.subject;
    if (!route.transport->publish(e, &error)) {
        set_last_error(error);
        return false;
    }
    return true;
}

bool Endpoint::post(CommServMsg* msg) {
    if (msg == nullptr || msg->priv == nullptr) {
        set_last_error("the record is not constructed");
        return false;
    }
    if (msg->priv->address.empty()) {
        // To this process's own callback, with no sender.
        std::unique_ptr<Item> item = dispatcher_.make_item(Item::Kind::Record);
        Envelope e = record_envelope(msg);
        e.has_error = false;
        if (!item->constructed || !record_fill(&item->msg, e, {}, nullptr, {})) {
            set_last_error("out of memory");
            return false;
        }
        {
            std::lock_guard lock(mu_);
            if (!opened_) {
                set_last_error("Carrow is not open: call CommServOpenPath first");
                return false;
            }
        }
        dispatcher_.push(std::move(item));
        return true;
    }
    RoutePtr route = route_to(msg);
    if (route == nullptr) return false;
    Envelope e = record_envelope(msg);
    e.send_id = 0;
    if (msg->secondAddress != nullptr) e.origin = msg->secondAddress;
    return publish(*route, e);
}

uint32_t Endpoint::next_send_id() {
    uint32_t send_id = next_send_id_++;
    return send_id != 0 ? send_id : next_send_id_++;
}

uint64_t Endpoint::start_request(CommServMsg* msg, const Route& route, CommServReplyHandler handler,
                                 void* context) {
    unsigned timeout_ms;
    std::string inbox;
    {
        std::lock_guard lock(mu_);
        timeout_ms = settings_.send_timeout_ms;
        inbox = "_INBOX." + login_ + "." + instance_ + ".";
    }
    msg->sendId = next_send_id();
    uint64_t token = requests_.begin(route.target, timeout_ms, handler, context);
    Envelope e = record_envelope(msg);
    if (msg->secondAddress != nullptr) e.origin = msg->secondAddress;
    std::string reply = inbox + std::to_string(token);
    e.reply = reply;
    if (!publish(route, e)) {
        requests_.cancel(token);
        return 0;
    }
    return token;
}

int Endpoint::send(CommServMsg* msg, CommServMsg* reply) {
    if (msg == nullptr || msg->priv == nullptr || reply == nullptr || reply->priv == nullptr) {
        set_last_error("the records are not constructed");
        return 0;
    }
    reply->priv->has_error = false;
    RoutePtr route;
    if (msg->priv->address.empty()) {
        set_last_error("a send needs a destination address");
    } else {
        route = route_to(msg);
    }
    unsigned timeout_ms;
    {
        std::lock_guard lock(mu_);
        timeout_ms = settings_.send_timeout_ms;
    }
    msg->sendId = next_send_id();
    Envelope e = record_envelope(msg);
    if (msg->secondAddress != nullptr) e.origin = msg->secondAddress;
    std::string error;
    RequestOutcome outcome = RequestOutcome::Failed;
    bool filled = false;
    if (route != nullptr && fits(*route, e)) {
        e.subject = route->subject;
        outcome = route->transport->request(
            e, timeout_ms,
            [&](const Envelope& answer) {
                filled = record_fill(reply, answer, route->target, nullptr, {});
            },
            &error);
    } else {
        error = last_error();
    }
    switch (outcome) {
        case RequestOutcome::Answered:
            if (!filled) CommServSetReplyError(reply, "out of memory for the answer");
            break;
        case RequestOutcome::NoResponders:
            CommServSetReplyError(reply, text_no_responders(route->target).c_str());
            break;
        case RequestOutcome::TimedOut:
            CommServSetReplyError(reply, text_timeout(route->target, timeout_ms).c_str());
            break;
        case RequestOutcome::Failed:
            CommServSetReplyError(reply, error.c_str());
            break;
    }
    const char* failure = CommServGetReplyError(reply);
    if (failure != nullptr) set_last_error(failure);
    return failure == nullptr ? 1 : 0;
}

bool Endpoint::asynch_send(CommServMsg* msg, CommServReplyHandler handler, void* context) {
    if (msg == nullptr || msg->priv == nullptr || handler == nullptr) {
        set_last_error("the record is not constructed, or no handler given");
        return false;
    }
    if (msg->priv->address.empty()) {
        set_last_error("a send needs a destination address");
        return false;
    }
    RoutePtr route = route_to(msg);
    return route != nullptr && start_request(msg, *route, handler, context) != 0;
}

bool Endpoint::publish_answer(ReplyRoute& route, const CommServMsg* answer) {
    std::shared_ptr<Transport> t = route.via;
    if (t == nullptr) {
        std::lock_guard lock(mu_);
        t = transport_;
    }
    if (t == nullptr || route.answered) return false;
    route.answered = true;
    Envelope e = record_envelope(answer);
    e.subject = route.subject;
    e.send_id = route.send_id;
    std::string error;
    if (e.body_length > t->max_payload() - kEnvelopeReserve) {
        // The requester learns why instead of waiting for its time-out.
        e.has_error = true;
        e.error = "the answer of " + std::to_string(e.body_length) +
                  " bytes is larger than the network's limit";
        e.body = nullptr;
        e.body_length = 0;
    }
    if (!t->publish(e, &error)) {
        set_last_error(error);
        return false;
    }
    return true;
}

bool Endpoint::reply(CommServMsg* request, CommServMsg* answer) {
    if (request == nullptr || request->priv == nullptr || answer == nullptr ||
        answer->priv == nullptr || request->priv->route == nullptr) {
        set_last_error("the record waits for no answer");
        return false;
    }
    if (request->priv->route->answered) {
        set_last_error("the record was answered already");
        return false;
    }
    return publish_answer(*request->priv->route, answer);
}

}  // namespace carrow
