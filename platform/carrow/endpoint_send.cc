// The endpoint's sending side: routes to addresses, posts, requests and answers.
#include <cstdio>

#include "platform/carrow/endpoint.h"
#include "platform/carrow/last_error.h"
#include "platform/carrow/names.h"
#include "platform/carrow/wire_format.h"

namespace carrow {

namespace {
// Room kept for the record fields when a body is checked against the network's limit.
constexpr long long kEnvelopeReserve = WIRE_MAX_PREFIX;
// The last generation of routes handed to an endpoint (Endpoint::routes_generation_).
std::atomic<uint64_t> last_routes_generation{0};
}  // namespace

// The caller holds mu_. Clearing the map drops only the endpoint's own references: a record that
// cached a route in priv->sent still holds it, and the new generation is what makes route_to pass
// over that cache. The counter is shared by the endpoints of the process, so no two calls get the
// same number.
void Endpoint::forget_routes_locked() {
    routes_.clear();
    routes_generation_ = ++last_routes_generation;
}

// Looks in three places: the cache inside the record, then routes_ under mu_, and last it parses
// the address and builds a new route. Null means there is no transport or the address does not
// parse, and the last error then says which.
Endpoint::RoutePtr Endpoint::route_to(CommServMsg* msg) {
    // Enough addresses for every peer of a process; beyond it the cache starts afresh.
    constexpr size_t kMaxRoutes = 4096;
    std::string_view text = msg->address != nullptr ? msg->address : "";
    RouteCache& cache = msg->priv->sent;
    // The text is compared as well as the generation, because a record can be given another
    // address between two sends.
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
            // The receiver's login and service come first, then the sender's: login "ann" with
            // service "desk" posting to login "bob" and service "box" publishes on
            // "cw.bob.box.ann.desk".
            fresh->subject =
                "cw." + to.login + "." + to.service + "." + login_ + "." + own_service_locked();
            fresh->target = address_text(to.login, to.service);
            fresh->login = to.login;
            // Ends in a dot because start_request appends the request's token as the last part.
            fresh->reply_prefix = "cwa." + login_ + "." + to.login + "." + instance_ + ".";
            fresh->own = to.login == login_ && to.service == service_;
            // The generation stays the same here: routes dropped from the map are still right, and
            // records that hold one go on using it through their shared pointer.
            if (routes_.size() >= kMaxRoutes) routes_.clear();
            it = routes_.emplace(std::string(text), std::move(fresh)).first;
            login = std::move(to.login);
        }
        cache.route = it->second;
        cache.generation = routes_generation_;
        cache.address.assign(text);
    }
    // Only a call that built a route has a login here. follow is called after the block above has
    // released mu_.
    if (!login.empty()) follow(login);
    return cache.route;
}

// Only the body is measured, against the transport's limit less the reserve. With a limit of 10000
// and a reserve of 1000, a body of 9000 bytes passes and one of 9001 is refused.
bool Endpoint::fits(const Route& route, const Envelope& e) {
    long long limit = route.transport->max_payload() - kEnvelopeReserve;
    if (e.body_length <= limit) return true;
    set_last_error("record of " + std::to_string(e.body_length) +
                   " bytes is larger than the network's limit of " + std::to_string(limit) +
                   " bytes for a body");
    return false;
}

// Keeps the answer of presence_ in the route, so that most of the work is skipped on repeated
// posts. route.bundles packs the generation and the answer into one number: generation 5 is stored
// as 11 for yes and 10 for no.
bool Endpoint::reads_bundles(const Route& route) {
    const uint64_t generation = presence_.generation();
    const uint64_t known = route.bundles.load(std::memory_order_acquire);
    if (known >> 1 == generation) {
        // A "no" holds until the presence generation changes; a "yes" must also be within its time
        // limit.
        if ((known & 1) == 0) return false;
        // A true answer without a time limit (this process's own address) needs no clock.
        const int64_t limit = route.bundles_until.load(std::memory_order_relaxed);
        if (limit == Presence::Clock::time_point::max().time_since_epoch().count() ||
            Presence::Clock::now().time_since_epoch().count() <= limit) {
            return true;
        }
    }
    const auto now = Presence::Clock::now();
    Presence::Clock::time_point until;
    const bool reads = presence_.reads_bundles(route.target, route.own, now, &until);
    // The limit is stored before the release store of bundles, so a thread whose acquire load sees
    // the new answer also sees a limit at least as new.
    route.bundles_until.store(until.time_since_epoch().count(), std::memory_order_relaxed);
    route.bundles.store(generation << 1 | (reads ? 1 : 0), std::memory_order_release);
    return reads;
}

// True means the record was dealt with here, and *ok says whether it was queued or turned away for
// want of room. False leaves the record to the caller. publish asks twice: before trying the
// transport, and again with refused set after the transport said no.
bool Endpoint::hold_while_away(const Route& route, const Envelope& e, bool at_once, bool refused,
                               bool* ok) {
    // While connected, this check lets a post through without taking away_mu_. The flag is read
    // again under the lock because end_away may have cleared it in between.
    if (!refused && !away_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(away_mu_);
    if (!away_.load(std::memory_order_relaxed)) {
        // A publish refused for the loss starts the wait before the transport's news of it.
        if (!refused || !route.transport->lost()) return false;
        away_.store(true, std::memory_order_release);
    }
    if (e.body_length > kAwayBytes) {
        set_last_error("the connection to the network is lost and the record of " +
                       std::to_string(e.body_length) + " bytes is larger than the " +
                       std::to_string(kAwayBytes) + " bytes of records that may wait for it");
        *ok = false;
        return true;
    }
    // Only body bytes count towards the total. If kAwayBytes were 100 and 70 bytes waited, a body
    // of 30 would be taken and one of 31 refused.
    if (away_bytes_ + e.body_length > kAwayBytes) {
        set_last_error("the connection to the network is lost and " + std::to_string(away_bytes_) +
                       " bytes of records already wait for it");
        *ok = false;
        return true;
    }
    // The envelope borrows its subject, reply and body from the caller, whose storage may be gone
    // when the record is sent. The texts are therefore copied, and end_away points the envelope at
    // the copies.
    AwayRecord& r = away_records_.emplace_back();
    r.transport = route.transport;
    r.envelope = e;
    r.subject.assign(e.subject);
    r.reply.assign(e.reply);
    r.body.assign(reinterpret_cast<const char*>(e.body), e.body_length);
    r.at_once = at_once;
    away_bytes_ += e.body_length;
    *ok = true;
    return true;
}

// Ends the wait, publishing the held records in posting order when send is true and dropping them
// otherwise. away_mu_ is held throughout, so a thread that saw away_ set blocks in
// hold_while_away, then finds the flag cleared and publishes after the held records.
void Endpoint::end_away(bool send) {
    std::lock_guard lock(away_mu_);
    if (send) {
        for (AwayRecord& r : away_records_) {
            r.envelope.subject = r.subject;
            r.envelope.reply = r.reply;
            r.envelope.body = reinterpret_cast<const uint8_t*>(r.body.data());
            std::string error;
            // A record that fails is reported and given up; the loop goes on with the next. Its
            // post has already returned success, so no caller is left to tell.
            if (!r.transport->publish(r.envelope, r.at_once, &error))
                CommServPrint("Carrow: a record posted while away is lost: %s\n", error.c_str());
        }
    }
    away_records_.clear();
    away_bytes_ = 0;
    away_.store(false, std::memory_order_release);
}

// The common way out for posts and requests. The order matters: the size check comes first so that
// an oversized record is never held, and the subject and may_bundle are set before the record can
// be queued with them.
bool Endpoint::publish(const Route& route, Envelope& e, bool at_once) {
    std::string error;
    if (!fits(route, e)) return false;
    e.subject = route.subject;
    // A record with a reply subject is a request and is never bundled; presence is not even asked
    // then.
    e.may_bundle = e.reply.empty() && reads_bundles(route);
    if (bool ok = false; hold_while_away(route, e, at_once, false, &ok)) return ok;
    if (route.transport->publish(e, at_once, &error)) return true;
    // The refusal may be the first sign of a lost connection. The record then waits and the call
    // succeeds; otherwise the transport's own error is reported.
    if (bool ok = false; hold_while_away(route, e, at_once, true, &ok)) return ok;
    set_last_error(error);
    return false;
}

// A record without an address goes straight to this process's dispatcher; with one it goes through
// route_to and publish. True means accepted for delivery, not that a receiver got it.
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
    // next_send_id skips 0, so 0 sets a post apart from a request.
    e.send_id = 0;
    if (msg->secondAddress != nullptr) e.origin = msg->secondAddress;
    return publish(*route, e, false);
}

// Ids wrap around after 4294967295: the 0 that follows is thrown away and 1 is returned.
uint32_t Endpoint::next_send_id() {
    uint32_t send_id = next_send_id_++;
    return send_id != 0 ? send_id : next_send_id_++;
}

// The request is registered before it is published, because the answer can arrive before publish
// returns and must find its token. If publishing fails, the registration is cancelled and the
// caller reports the failure.
bool Endpoint::start_request(const Route& route, Envelope& e, bool at_once, Completion done) {
    unsigned timeout_ms;
    {
        std::lock_guard lock(mu_);
        timeout_ms = settings_.send_timeout_ms;
    }
    std::string token =
        requests_.begin(route.target, route.login, e.send_id, timeout_ms, std::move(done));
    std::string reply = route.reply_prefix + token;
    // e.reply only borrows the local string, which therefore has to outlive the publish call. A
    // non-empty reply also keeps the request out of bundles.
    e.reply = reply;
    if (!publish(route, e, at_once)) {
        requests_.cancel(token);
        return false;
    }
    return true;
}

namespace {
// A synchronous send waiting for its outcome.
struct SyncWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Answer answer;
};
}  // namespace

// Blocks the calling thread until the completion runs, and returns 1 for an answer without error,
// 0 otherwise. On failure the reason is put both in reply and in the thread's last error.
int Endpoint::send(CommServMsg* msg, CommServMsg* reply) {
    if (msg == nullptr || msg->priv == nullptr || reply == nullptr || reply->priv == nullptr) {
        set_last_error("the records are not constructed");
        return 0;
    }
    reply->priv->has_error = false;
    // A missing address leaves route null, so this failure and those of route_to and start_request
    // share one exit, which copies the last error into reply.
    RoutePtr route;
    if (msg->priv->address.empty()) {
        set_last_error("a send needs a destination address");
    } else {
        route = route_to(msg);
    }
    // Must come before record_envelope, since start_request registers the request under the
    // envelope's send_id.
    msg->sendId = next_send_id();
    Envelope e = record_envelope(msg);
    if (msg->secondAddress != nullptr) e.origin = msg->secondAddress;
    // Shared with the completion, which runs on its own schedule and may still be using the state
    // when this function is done with it.
    auto wait = std::make_shared<SyncWait>();
    Completion done = [wait](Answer& a) {
        std::lock_guard lock(wait->mu);
        wait->answer = std::move(a);
        // The bytes now belong to wait->answer, so the envelope's borrowed pointer is set to them
        // again.
        wait->answer.envelope.body = wait->answer.body.data();
        wait->done = true;
        wait->cv.notify_all();
    };
    // The request and whatever was posted before it leave at once.
    if (route == nullptr || !start_request(*route, e, true, std::move(done))) {
        CommServSetReplyError(reply, last_error().c_str());
        return 0;
    }
    {
        std::unique_lock lock(wait->mu);
        // The predicate covers an answer that came before the wait began as well as spurious
        // wake-ups. There is no time limit here: the wait ends only when requests_ calls the
        // completion.
        wait->cv.wait(lock, [&] { return wait->done; });
    }
    if (!record_fill(reply, wait->answer.envelope, route->target, nullptr, {})) {
        CommServSetReplyError(reply, "out of memory for the answer");
    }
    // This also catches an error sent by the answering side, such as the oversized answer reported
    // by send_answer.
    const char* failure = CommServGetReplyError(reply);
    if (failure != nullptr) set_last_error(failure);
    return failure == nullptr ? 1 : 0;
}

// Returns as soon as the request is accepted; the outcome later reaches the handler as an item of
// the dispatcher. The context pointer is passed on as given, so it must stay valid until then.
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
    if (route == nullptr) return false;
    msg->sendId = next_send_id();
    Envelope e = record_envelope(msg);
    if (msg->secondAddress != nullptr) e.origin = msg->secondAddress;
    std::string target = route->target;
    // The completion captures this, so the endpoint has to outlive its pending requests.
    return start_request(*route, e, false, [this, handler, context, target](Answer& a) {
        std::unique_ptr<Item> item = dispatcher_.make_item(Item::Kind::Answer);
        item->handler = handler;
        item->context = context;
        if (!item->constructed) return;
        if (!record_fill(&item->msg, a.envelope, target, nullptr, {})) {
            CommServSetReplyError(&item->msg, "out of memory for the answer");
        }
        dispatcher_.push(std::move(item));
    });
}

// The route is marked answered before the attempt, so one that fails to publish still uses up the
// only answer. A second call returns false without setting an error, which is why reply checks the
// mark first.
bool Endpoint::publish_answer(ReplyRoute& route, const CommServMsg* answer) {
    if (route.answered) return false;
    route.answered = true;
    Envelope e = record_envelope(answer);
    e.origin.clear();
    return send_answer(route, std::move(e));
}

// Uses the transport named in the route, or the current one when there is none. The envelope is
// taken by value because its subject, id and possibly its content are rewritten here.
bool Endpoint::send_answer(ReplyRoute& route, Envelope e) {
    std::shared_ptr<Transport> t = route.via;
    if (t == nullptr) {
        std::lock_guard lock(mu_);
        t = transport_;
    }
    if (t == nullptr) return false;
    e.subject = route.subject;
    e.reply = {};
    e.send_id = route.send_id;
    std::string error;
    // fits would only fail on this side. Here the body is replaced by an error text, and a true
    // result then means that this explanation was published.
    if (e.body_length > t->max_payload() - kEnvelopeReserve) {
        // The requester learns why instead of waiting for its time-out.
        e.has_error = true;
        e.error = "the answer of " + std::to_string(e.body_length) +
                  " bytes is larger than the network's limit";
        e.body = nullptr;
        e.body_length = 0;
    }
    // The requester waits: the answer leaves at once.
    if (!t->publish(e, true, &error)) {
        set_last_error(error);
        return false;
    }
    return true;
}

// Only a record that carries a reply route can be answered, and only once.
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
