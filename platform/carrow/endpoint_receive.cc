// The endpoint's receiving side: records, answers and presence from the network, their delivery
// on the callback thread, forwarding, notifications, and the ticker of heartbeats and time-outs.
#include <algorithm>
#include <cstdlib>

#include "platform/carrow/endpoint.h"
#include "platform/carrow/last_error.h"
#include "platform/carrow/names.h"
#include "platform/carrow/wire_format.h"

namespace carrow {

namespace {

// How often the ticker sends heartbeats, expires presence and asynchronous requests.
constexpr auto kTick = std::chrono::milliseconds(50);
// A probe of presence not back by then is sent again (one may be lost in a reconnection).
constexpr auto kProbeRetry = std::chrono::seconds(1);

// Only lower-case digits count, so "3F" fails for n = 2 while "3f" passes.
bool hex_of_length(std::string_view text, size_t n) {
    return text.size() == n && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Splits subject into exactly N tokens; false for another form.
template <size_t N>
bool split_subject(std::string_view subject, std::string_view (&tokens)[N]) {
    // With N = 3, "a.b.c" passes. "a.b" fails on the second pass, where a dot is needed and none
    // is left; "a.b.c.d" fails on the third, where none may follow. An empty token is accepted, so
    // callers that need content check it themselves. The tokens are views into subject and some
    // may already be set when the result is false.
    size_t start = 0;
    for (size_t i = 0; i < N; ++i) {
        size_t dot = subject.find('.', start);
        if ((dot == std::string_view::npos) != (i == N - 1)) return false;
        tokens[i] = subject.substr(start, dot == std::string_view::npos ? dot : dot - start);
        start = dot + 1;
    }
    return true;
}

}  // namespace

bool Endpoint::trusted(const std::string& login) {
    std::lock_guard lock(mu_);
    return directory_contains(directory_, settings_.trusted_group, login);
}

// The drop log decides what is printed and may return no line now; what it holds back comes out
// through the flush in tick_loop.
void Endpoint::drop(std::string_view sender, std::string_view subject, const char* why) {
    for (const std::string& line : drop_log_.drop(sender, subject, why, DropLog::Clock::now()))
        CommServPrintString(line.c_str());
}

void Endpoint::on_message(SubKind kind, const Envelope& e) {
    switch (kind) {
        case SubKind::Answers:
            on_answer(e);
            return;
        case SubKind::Holder:
            return holder_heard(e);
        // A heartbeat counts twice: as a sign from the holder and as presence. Logins that it
        // shows to be gone are told to the program in one notice.
        case SubKind::Presence: {
            holder_heard(e);
            std::string body(reinterpret_cast<const char*>(e.body), e.body_length);
            std::vector<std::string> gone =
                presence_.heard(std::string(e.subject), body, Presence::Clock::now());
            if (!gone.empty()) notify(COMMSERV_ADDRESSES_GONE, gone);
            return;
        }
        case SubKind::PresenceQuery:
            // A query that comes too soon after the last answer is not lost: the flag makes
            // tick_loop try again on each pass until the gap is over, so a burst of queries costs
            // few heartbeats.
            if (!answer_query(Presence::Clock::now())) presence_query_due_ = true;
            return;
        case SubKind::Records:
            on_record(e);
            return;
    }
}

void Endpoint::on_answer(const Envelope& e) {
    // cwa.<own login>.<answerer login>.<instance>.<token>
    std::string_view t[5];
    if (!split_subject(e.subject, t)) return;
    // The process's own probe comes back on this path, with its own login at both ends. It is
    // taken out before the fault check because on_probe deals with faults itself and logs nothing.
    if (t[4] == probe_token_ && t[1] == t[2]) return on_probe(e);
    if (e.fault != nullptr) return drop(t[2], e.subject, e.fault);
    // A no_responders envelope skips this check and the next and goes straight to the request
    // table, which still compares login and token.
    if (!e.no_responders && e.msg_class == COMMSERV_CLASS_SYSTEM) {
        return drop(t[2], e.subject, "system notifications are made only by this process");
    }
    if (!e.no_responders && !e.origin.empty())
        return drop(t[2], e.subject, "an answer has no origin");
    // The token finds the request and the answerer's login must fit it. The two mismatches are
    // logged as drops; Completed and Unknown end quietly.
    switch (requests_.answer(t[4], t[2], e)) {
        case Requests::Heard::WrongAnswerer:
            return drop(t[2], e.subject, "the request was sent to another login");
        case Requests::Heard::WrongSendId:
            return drop(t[2], e.subject, "the answer's send id is not the request's");
        case Requests::Heard::Completed:
        case Requests::Heard::Unknown:
            return;
    }
}

// The tokens after the first are recipient login, recipient service, sender login and sender
// service. A sender without a service is valid only if that token is kNoService. All the members
// are views, so the subject's text must outlive this object.
Endpoint::RecordSubject::RecordSubject(std::string_view subject) {
    split = split_subject(subject, t);
    if (!split) return;
    sender_valid = name_is_valid(t[3]) && (name_is_valid(t[4]) || t[4] == kNoService);
    // Neighbouring tokens lie in one buffer with a dot between them, so a view from the start of
    // one to the end of the next needs no copy: "x.bob.mail.amy.calc" gives to = "bob.mail" and
    // sender = "amy.calc".
    to = std::string_view(t[1].data(), t[2].data() + t[2].size() - t[1].data());
    sender = std::string_view(t[3].data(), t[4].data() + t[4].size() - t[3].data());
}

bool Endpoint::accept_record(const Envelope& e, Item& item) {
    bool alive_noted = false;
    return accept_record(e, RecordSubject(e.subject), &alive_noted, item);
}

// Checks a record and fills item from it. Each failed check logs one drop and returns false; a
// false from the last line, where the item was not constructed or could not be filled, logs
// nothing here. The caller keeps alive_noted across the records of one bundle.
bool Endpoint::accept_record(const Envelope& e, const RecordSubject& subject, bool* alive_noted,
                             Item& item) {
    const auto& t = subject.t;
    auto dropped = [&](std::string_view sender, const char* why) {
        drop(sender, e.subject, why);
        return false;
    };
    if (!subject.split) return dropped("", "not a record subject");
    // The fault comes before the checks of decoded fields, so a record that failed to decode is
    // logged with the decoder's reason and not with a consequence of it.
    if (e.fault != nullptr) return dropped(t[3], e.fault);
    if (!subject.sender_valid) return dropped(t[3], "the sender is not a valid address");
    if (e.msg_class == COMMSERV_CLASS_SYSTEM) {
        return dropped(t[3], "system notifications are made only by this process");
    }
    if (e.has_error) return dropped(t[3], "a reply error on a record that is no answer");
    // Both are present for a request and both absent for a plain post. A send id of 7 without an
    // answer subject gives true != false and is dropped.
    if (e.reply.empty() != (e.send_id == 0)) {
        return dropped(t[3], "the send id and the answer subject disagree");
    }
    Address origin;
    std::string error;
    // The parsed origin is used only to test the form; the text itself is handed on below.
    if (!e.origin.empty() && !address_parse(e.origin, "", &origin, &error)) {
        return dropped(t[3], "the second address is not an address");
    }
    // The answer goes only to the sender, on the subject naming both ends.
    if (!e.reply.empty()) {
        std::string_view r[5];
        bool token_ok = split_subject(e.reply, r) && hex_of_length(r[3], WIRE_INSTANCE_LENGTH) &&
                        hex_of_length(r[4], WIRE_TOKEN_LENGTH);
        // For a record from amy.calc to bob.mail the answer subject must start with
        // "cwa.amy.bob.", followed by an instance and a token of the fixed hex lengths.
        if (!token_ok || r[0] != "cwa" || r[1] != t[3] || r[2] != t[1]) {
            return dropped(t[3], "the answer subject is not the sender's");
        }
    }
    // The sender is alive, and followed from now on like an address known from its heartbeats.
    if (subject.sender != subject.to && !*alive_noted) {
        presence_.sign_of_life(subject.sender, Presence::Clock::now());
        *alive_noted = true;
    }
    // An origin from a sender outside the trusted group does not cost the record: it is filled
    // with a null origin instead. The directory is searched only when there is an origin, so
    // ordinary records do not take mu_ here.
    bool honoured = !e.origin.empty() && trusted(std::string(t[3]));
    return item.constructed && record_fill(&item.msg, e, subject.sender,
                                           honoured ? e.origin.c_str() : nullptr, subject.to);
}

void Endpoint::on_record(const Envelope& e) {
    std::unique_ptr<Item> item = dispatcher_.make_item(Item::Kind::Record);
    if (!accept_record(e, *item)) return;
    // Only a request gets a route. The route shares ownership of the transport that is current on
    // arrival, and it must be attached before the push, after which the item belongs to the
    // dispatcher.
    if (!e.reply.empty()) {
        std::shared_ptr<Transport> via;
        {
            std::lock_guard lock(mu_);
            via = transport_;
        }
        item->msg.priv->route = std::make_shared<ReplyRoute>(
            ReplyRoute{this, std::string(e.reply), e.send_id, std::move(via)});
    }
    dispatcher_.push_record(std::move(item));
}

// Nothing is decoded here; the message is queued as it came and deliver_held reads it later.
void Endpoint::on_record_held(HeldMessage message) {
    dispatcher_.push_held(message);
}

void Endpoint::deliver_held(const HeldMessage& held) {
    Envelope e;
    held.ops->read(held.message, &e);
    if (!e.bundle) return deliver_received(e);
    // A malformed bundle is dropped whole; a malformed record in it alone.
    e.fault = wire_bundle_split(e.body, e.body_length, &bundled_);
    // The faulty bundle takes the path of a single record, so accept_record logs the drop with
    // this fault.
    if (e.fault != nullptr) return deliver_received(e);
    // The records share the bundle's subject, its sender's sign of life and one item.
    const RecordSubject subject(e.subject);
    bool alive_noted = false;
    std::unique_ptr<Item> item = dispatcher_.make_item(Item::Kind::Record);
    for (const WireRecord& record : bundled_) {
        // A stop takes effect between two records; the rest of the bundle is then left
        // undelivered.
        if (dispatcher_.stop_requested()) break;
        // A fresh envelope for each record keeps fields of the one before from showing through.
        // The subject is the bundle's.
        Envelope one;
        one.subject = e.subject;
        one.fault = wire_decode(record.payload, record.length, &one);
        if (accept_record(one, subject, &alive_noted, *item)) deliver(*item);
        // The item is used again for the next record, so it is emptied after a rejected record
        // too, which may have left it partly filled.
        if (item->constructed) record_reset(&item->msg);
    }
    dispatcher_.recycle(std::move(item));
}

void Endpoint::deliver_received(const Envelope& e) {
    std::unique_ptr<Item> item = dispatcher_.make_item(Item::Kind::Record);
    if (accept_record(e, *item)) deliver(*item);
    dispatcher_.recycle(std::move(item));
}

// An answer goes to the handler stored with its request, a record to the program's callback. The
// delivered_ members are used without a lock, so calls of this method must not overlap.
void Endpoint::deliver(Item& item) {
    if (item.kind == Item::Kind::Answer) {
        item.handler(&item.msg, item.context);
        return;
    }
    // Loaded once, so the null test and the call see the same pointer even if the callback is
    // changed meanwhile. Without a callback the record is discarded.
    CommServCallback callback = callback_.load();
    if (callback == nullptr) return;
    CommServMsg* msg = &item.msg;
    std::string& sender = delivered_sender_;  // the callback may re-address the record
    sender.assign(msg->priv->address);
    if (!sender.empty()) {
        const std::string_view login = address_login(sender, "");
        const uint64_t generation = presence_.generation();
        // A run of records from one login calls follow once; a new presence generation makes the
        // remembered login stale. The generation is read before follow, so a change during that
        // call leads to another follow at the next record instead of being missed.
        if (login != delivered_login_ || generation != delivered_generation_) {
            follow(login);
            delivered_login_.assign(login);
            delivered_generation_ = generation;
        }
    }
    // The copy keeps the route alive whatever the callback does to the message.
    std::shared_ptr<ReplyRoute> route = msg->priv->route;
    if (route == nullptr) {
        if (callback(msg, nullptr) == COMMSERV_FORWARD) forward(msg, sender, nullptr);
        return;
    }
    std::unique_ptr<Item> slot = dispatcher_.make_item(Item::Kind::Record);
    if (!slot->constructed) return;
    // The answer starts with the request's priority, which the callback may overwrite.
    slot->msg.priority = msg->priority;
    uint32_t result = callback(msg, &slot->msg);
    // After COMMSERV_FORWARD the answering is left to forward. Otherwise the slot is published,
    // unless the route was already marked answered during the callback, so that one request does
    // not get two answers.
    if (result == COMMSERV_FORWARD) {
        forward(msg, sender, route);
    } else if (!route->answered) {
        publish_answer(*route, &slot->msg);
    }
    dispatcher_.recycle(std::move(slot));
}

// By now msg->address is the new target that the callback set, while sender is the address the
// record came from. Without reply_route the record is posted on; with it a new request is made.
void Endpoint::forward(CommServMsg* msg, const std::string& sender,
                       const std::shared_ptr<ReplyRoute>& reply_route) {
    Envelope e = record_envelope(msg);
    e.has_error = false;
    // The first requester stays the origin along a chain of forwarders.
    e.origin = msg->secondAddress != nullptr ? msg->secondAddress : sender;
    // A null route leaves sent false and ends in the same failure path as a refused send.
    RoutePtr route = route_to(msg);
    bool sent = false;
    if (route != nullptr && reply_route == nullptr) {
        // A post has no answer subject, and accept_record at the receiver drops a record that has
        // a send id without one.
        e.send_id = 0;
        sent = publish(*route, e, false);
    } else if (route != nullptr) {
        // A request: this process asks the new address and passes its answer (or failure) back
        // to the requester, which accepts answers only from the login it asked.
        reply_route->answered = true;
        // This leg is a request of its own, so it needs its own id; the original id stays in
        // reply_route for the answer back.
        e.send_id = next_send_id();
        // The handler holds the shared route, which therefore outlives this delivery. The origin
        // is cleared because on_answer drops an answer that carries one.
        sent = start_request(*route, e, true, [this, reply_route](Answer& a) {
            Envelope answer = a.envelope;
            answer.origin.clear();
            send_answer(*reply_route, std::move(answer));
        });
    }
    if (sent) return;
    CommServPrint("Carrow: cannot forward a record to '%s': %s\n",
                  msg->address != nullptr ? msg->address : "", last_error().c_str());
    if (reply_route != nullptr) {
        CommServMsg failure;
        if (!CommServConstructMsg(&failure)) return;
        std::string text = "cannot forward to '" +
                           std::string(msg->address != nullptr ? msg->address : "") +
                           "': " + last_error();
        CommServSetReplyError(&failure, text.c_str());
        // Takes back the mark set before start_request, since no answer will come from the new
        // address and the failure has to go out instead.
        reply_route->answered = false;
        publish_answer(*reply_route, &failure);
        CommServDestructMsg(&failure);
    }
}

// Notices go through the dispatcher's queue like records, so the program hears of them in its
// callback and not on the thread that noticed the event. A notice that cannot be built is left
// out.
void Endpoint::notify(uint16_t code, const std::vector<std::string>& texts) {
    std::unique_ptr<Item> item = dispatcher_.make_item(Item::Kind::Record);
    if (item->constructed && record_notice(&item->msg, code, texts)) {
        dispatcher_.push(std::move(item));
    }
}

void Endpoint::follow(std::string_view login) {
    if (login.empty() || !presence_.follow(login)) return;
    std::shared_ptr<Transport> t;
    {
        std::lock_guard lock(mu_);
        t = transport_;
    }
    if (t == nullptr) return;
    std::string error;
    std::string name(login);
    Envelope query;
    std::string subject = "cwq." + name;
    query.subject = subject;
    query.plain = true;
    // The subscription comes first, so that the heartbeat sent in reply to the query is not
    // missed. For login amy this subscribes to "cwp.amy.*" and then asks on "cwq.amy". If
    // subscribing fails, no query is sent.
    if (!t->subscribe("cwp." + name + ".*", SubKind::Presence, &error) ||
        !t->publish(query, false, &error)) {
        CommServPrint("Carrow: cannot follow login '%s': %s\n", name.c_str(), error.c_str());
    }
}

void Endpoint::publish_presence(bool goodbye) {
    // No heartbeat while away: it would reach peers ahead of the goodbye of the reconnection.
    if (!goodbye && away_.load(std::memory_order_acquire)) return;
    std::shared_ptr<Transport> t;
    std::string subject;
    std::vector<std::string> bodies;
    {
        // Everything that mu_ guards is copied here and the sending happens after its release, so
        // a slow send does not hold up other users of the lock.
        std::lock_guard lock(mu_);
        // Without a service there is no address to announce, so neither heartbeat nor goodbye is
        // sent.
        if (transport_ == nullptr || service_.empty()) return;
        t = transport_;
        subject = "cwp." + login_ + "." + service_;
        if (goodbye) {
            bodies.push_back(Presence::goodbye_body(instance_));
        } else {
            // A heartbeat, and that this process reads bundles.
            bodies.push_back(Presence::heartbeat_body(instance_, settings_.heartbeat_ms));
            bodies.push_back(Presence::reads_body(instance_));
        }
    }
    for (const std::string& body : bodies) {
        Envelope e;
        e.subject = subject;
        e.plain = true;
        e.body = reinterpret_cast<const uint8_t*>(body.data());
        e.body_length = static_cast<uint32_t>(body.size());
        // A failed send is not reported; a lost heartbeat is made good by the next one.
        std::string error;
        t->publish(e, false, &error);
    }
}

// Sends this process a message through the network with the send time in it. Its return shows that
// the connection carries traffic, and only then does on_probe let overdue peers expire, so a
// stalled connection is not taken for their silence.
bool Endpoint::send_probe(std::chrono::steady_clock::time_point now) {
    std::shared_ptr<Transport> t;
    std::string subject;
    {
        std::lock_guard lock(mu_);
        if (transport_ == nullptr) return false;
        t = transport_;
        subject = "cwa." + login_ + "." + login_ + "." + instance_ + "." + probe_token_;
    }
    uint8_t body[8];
    const auto ns = static_cast<uint64_t>(now.time_since_epoch().count());
    // Lowest byte first, whatever the machine's own order: 0x0102 gives body[0] = 2 and body[1] =
    // 1. on_probe puts the bytes together in the same order.
    for (int i = 0; i < 8; ++i)
        body[i] = static_cast<uint8_t>(ns >> (8 * i));
    Envelope e;
    e.subject = subject;
    e.msg_class = COMMSERV_CLASS_ORDINARY;
    e.body = body;
    e.body_length = sizeof body;
    std::string error;
    return t->publish(e, true, &error);
}

void Endpoint::on_probe(const Envelope& e) {
    // An unusable probe leaves probe_out_ set, so the ticker sends another after kProbeRetry.
    if (e.fault != nullptr || e.body_length != 8) return;
    uint64_t ns = 0;
    for (int i = 0; i < 8; ++i)
        ns |= static_cast<uint64_t>(e.body[i]) << (8 * i);
    const auto now = Presence::Clock::now();
    Presence::Clock::time_point sent{Presence::Clock::duration(static_cast<int64_t>(ns))};
    probe_out_ = false;
    // Peers are judged as of the moment the probe left, not its return: sent at 10.0 s and back at
    // 10.4 s, it expires them as at 10.0 s. The minimum keeps a time read from the message from
    // lying in the future.
    std::vector<std::string> gone = presence_.expire(std::min(sent, now));
    if (!gone.empty()) notify(COMMSERV_ADDRESSES_GONE, gone);
}

void Endpoint::query_followed() {
    std::shared_ptr<Transport> t;
    {
        std::lock_guard lock(mu_);
        t = transport_;
    }
    if (t == nullptr) return;
    for (const std::string& login : presence_.followed()) {
        std::string subject = "cwq." + login;
        Envelope query;
        query.subject = subject;
        query.plain = true;
        std::string error;
        t->publish(query, false, &error);
    }
}

void Endpoint::report_dropped() {
    std::shared_ptr<Transport> t;
    std::string address;
    {
        std::lock_guard lock(mu_);
        t = transport_;
        address = address_text(login_, own_service_locked());
    }
    if (t == nullptr) return;
    // The old pointer is only compared, not followed, so it does not matter whether that transport
    // still exists.
    if (t.get() != drops_transport_) {
        // A new connection counts from zero; the callback thread's count goes on.
        drops_transport_ = t.get();
        reported_drops_ = dispatcher_.dropped();
    }
    long long total = t->dropped() + dispatcher_.dropped();
    // Both counts are running totals and only the growth is printed: with 100 reported and a total
    // of 120 the line says 20.
    if (total <= reported_drops_) return;
    CommServPrint(
        "Carrow: %lld records for %s were dropped: they came faster than the program "
        "took them\n",
        total - reported_drops_, address.c_str());
    reported_drops_ = total;
}

// Returns true if this call claimed the turn to answer. The receiving side and the ticker can both
// get here; the compare-exchange lets one of them win, and the other returns false as if the gap
// were not over.
bool Endpoint::answer_query(std::chrono::steady_clock::time_point now) {
    int64_t now_ns = now.time_since_epoch().count();
    int64_t last = last_answer_ns_.load();
    int64_t gap = std::chrono::nanoseconds(kQueryAnswerGap).count();
    if (now_ns - last < gap || !last_answer_ns_.compare_exchange_strong(last, now_ns)) {
        return false;
    }
    publish_presence(false);
    return true;
}

// tick_mu_ is held only to test the stop flag and to wait, not during the work, so a stop can be
// requested while a pass runs. The first heartbeat is due at once.
void Endpoint::tick_loop() {
    auto next_heartbeat = Presence::Clock::now();
    std::unique_lock lock(tick_mu_);
    while (!tick_stop_) {
        lock.unlock();
        auto now = Presence::Clock::now();
        unsigned heartbeat_ms;
        {
            std::lock_guard state(mu_);
            heartbeat_ms = settings_.heartbeat_ms;
        }
        if (now >= next_heartbeat) {
            publish_presence(false);
            // Counted from this pass and not from the time it was due, so a delayed ticker does
            // not send a burst to catch up.
            next_heartbeat = now + std::chrono::milliseconds(heartbeat_ms);
        }
        if (presence_query_due_ && answer_query(now)) presence_query_due_ = false;
        presence_.lapse_readers(now);
        // At most one probe is under way, until kProbeRetry has passed. probe_out_ is set only
        // after a successful send, so a failed one is tried again on the next tick.
        if (presence_.overdue(now) && (!probe_out_ || now - probe_sent_ >= kProbeRetry) &&
            send_probe(now)) {
            probe_out_ = true;
            probe_sent_ = now;
        }
        requests_.expire(now);
        report_dropped();
        // A post of a callback that runs long (or sleeps) does not wait for its end.
        {
            std::shared_ptr<Transport> t;
            {
                std::lock_guard state(mu_);
                t = transport_;
            }
            if (t != nullptr) t->send_waiting();
        }
        for (const std::string& line : drop_log_.flush(now))
            CommServPrintString(line.c_str());
        lock.lock();
        // The predicate ends the wait early on a stop and guards against one requested before the
        // wait began.
        tick_cv_.wait_for(lock, kTick, [this] { return tick_stop_; });
    }
}

// Heartbeats are stopped and presence paused before the waiting requests are failed, and the
// notice is queued last. It names the own address, or nothing if there is no service.
void Endpoint::on_disconnected() {
    std::vector<std::string> present;
    {
        std::lock_guard lock(mu_);
        connected_ = false;
        if (!service_.empty()) present.push_back(address_text(login_, service_));
        outage_.lost(OutageLog::Clock::now());
    }
    away_.store(true, std::memory_order_release);
    presence_.pause();
    requests_.fail_all("the connection to the network was lost");
    notify(COMMSERV_NET_LOST, present);
}

void Endpoint::on_reconnected(const std::string& server) {
    std::string login;
    bool was_refused;
    {
        std::lock_guard lock(mu_);
        connected_ = true;
        login = login_;
        // Read before the clearing below; it decides whether the program is also told that its
        // login works again.
        was_refused = !refusal_.empty();
        refusal_.clear();
    }
    presence_.resume(Presence::Clock::now());
    // The loss made this process give up every peer (0xFF14) and whatever it held for them; a
    // reconnection quicker than its heartbeats' allowance would hide that from them. A goodbye
    // before the program hears of the reconnection (and asks its peers again) and before the first
    // heartbeat makes them give this address up in turn (0xFF18) and ask again; what the program
    // posted meanwhile follows it.
    publish_presence(true);
    end_away(true);
    if (was_refused) {
        CommServPrint("Carrow: the network took login '%s' again\n", login.c_str());
        notify(COMMSERV_LOGGED_IN, {login});
    }
    CommServPrintString(OutageLog::back(server).c_str());
    // Queued after any COMMSERV_LOGGED_IN, so the program hears of the login first. The heartbeat
    // that follows is sent only if away_ is clear by then, which is why it comes after end_away.
    notify(COMMSERV_NET_REGAINED, {login});
    publish_presence(false);
    // Peers that are still alive answer at once.
    query_followed();
}

void Endpoint::on_refused(const std::string& text) {
    CommServPrint("Carrow: the network refused: %s\n", text.c_str());
}

void Endpoint::on_reconnect_refused(ConnectFailure failure, const std::string& text) {
    {
        std::lock_guard lock(mu_);
        // Repeated attempts with the same refusal are reported once: texts A, A, B give two
        // notices. on_reconnected clears the text, so the same refusal in a later outage is
        // reported again.
        if (text == refusal_) return;
        refusal_ = text;
    }
    CommServPrint("Carrow: cannot get the connection back: %s\n", text.c_str());
    notify(failure == ConnectFailure::Refused ? COMMSERV_LOGIN_FAILED : COMMSERV_CONNECT_FAILED,
           {text});
}

void Endpoint::on_reconnect_failed(const std::vector<std::string>& servers) {
    std::string line;
    {
        std::lock_guard lock(mu_);
        // The outage log shares mu_ with on_disconnected and decides whether a line is due; an
        // empty one means nothing to print.
        line = outage_.unreachable(servers, OutageLog::Clock::now());
    }
    if (!line.empty()) CommServPrintString(line.c_str());
}

}  // namespace carrow
