// The endpoint's receiving side: records, answers and presence from the network, their delivery
// on the callback thread, forwarding, notifications, and the ticker of heartbeats and time-outs.
#include <cstdlib>

#include "platform/carrow/endpoint.h"
#include "platform/carrow/last_error.h"
#include "platform/carrow/names.h"

namespace carrow {

namespace {

// How often the ticker sends heartbeats, expires presence and asynchronous requests.
constexpr auto kTick = std::chrono::milliseconds(50);

// Splits a record subject into its five tokens; false for another form.
bool split_record_subject(std::string_view subject, std::string_view (&tokens)[5]) {
    size_t start = 0;
    for (int i = 0; i < 5; ++i) {
        size_t dot = subject.find('.', start);
        if ((dot == std::string_view::npos) != (i == 4)) return false;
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

void Endpoint::on_message(SubKind kind, const Envelope& e) {
    switch (kind) {
        case SubKind::Answers: {
            size_t dot = e.subject.rfind('.');
            uint64_t token = std::strtoull(e.subject.data() + dot + 1, nullptr, 10);
            if (auto item = requests_.answer(token, e)) dispatcher_.push(std::move(item));
            return;
        }
        case SubKind::Presence: {
            std::string body(reinterpret_cast<const char*>(e.body), e.body_length);
            std::vector<std::string> gone =
                presence_.heard(std::string(e.subject), body, Presence::Clock::now());
            if (!gone.empty()) notify(COMMSERV_ADDRESSES_GONE, gone);
            return;
        }
        case SubKind::PresenceQuery:
            publish_presence(false);
            return;
        case SubKind::Records:
            break;
    }
    // cw.<to-login>.<to-service>.<from-login>.<from-service>
    std::string_view t[5];
    if (!split_record_subject(e.subject, t)) return;
    // Both addresses ("LOGIN.service") are runs of the subject itself.
    std::string_view to(t[1].data(), t[2].data() + t[2].size() - t[1].data());
    std::string_view sender(t[3].data(), t[4].data() + t[4].size() - t[3].data());
    bool honoured = !e.origin.empty() && trusted(std::string(t[3]));
    std::unique_ptr<Item> item = dispatcher_.make_item(Item::Kind::Record);
    if (!item->constructed ||
        !record_fill(&item->msg, e, sender, honoured ? e.origin.c_str() : nullptr, to)) {
        return;
    }
    if (!e.reply.empty()) {
        std::shared_ptr<Transport> via;
        {
            std::lock_guard lock(mu_);
            via = transport_;
        }
        item->msg.priv->route = std::make_shared<ReplyRoute>(
            ReplyRoute{this, std::string(e.reply), e.send_id, std::move(via)});
    }
    dispatcher_.push(std::move(item));
}

void Endpoint::deliver(Item& item) {
    if (item.kind == Item::Kind::Answer) {
        item.handler(&item.msg, item.context);
        return;
    }
    CommServCallback callback = callback_.load();
    if (callback == nullptr) return;
    CommServMsg* msg = &item.msg;
    std::string& sender = delivered_sender_;  // the callback may re-address the record
    sender.assign(msg->priv->address);
    if (!sender.empty()) follow(address_login(sender, ""));
    std::shared_ptr<ReplyRoute> route = msg->priv->route;
    if (route == nullptr) {
        if (callback(msg, nullptr) == COMMSERV_FORWARD) forward(msg, sender, nullptr);
        return;
    }
    std::unique_ptr<Item> slot = dispatcher_.make_item(Item::Kind::Record);
    if (!slot->constructed) return;
    slot->msg.priority = msg->priority;
    uint32_t result = callback(msg, &slot->msg);
    if (result == COMMSERV_FORWARD) {
        forward(msg, sender, route.get());
    } else if (!route->answered) {
        publish_answer(*route, &slot->msg);
    }
    dispatcher_.recycle(std::move(slot));
}

void Endpoint::forward(CommServMsg* msg, const std::string& sender, ReplyRoute* reply_route) {
    Envelope e = record_envelope(msg);
    e.has_error = false;
    // The first requester stays the origin along a chain of forwarders.
    e.origin = msg->secondAddress != nullptr ? msg->secondAddress : sender;
    if (reply_route != nullptr) {
        e.reply = reply_route->subject;
        e.send_id = reply_route->send_id;
        reply_route->answered = true;
    }
    RoutePtr route = route_to(msg);
    if (route != nullptr && publish(*route, e)) return;
    CommServPrint("Carrow: cannot forward a record to '%s': %s\n",
                  msg->address != nullptr ? msg->address : "", last_error().c_str());
    if (reply_route != nullptr) {
        CommServMsg failure;
        if (!CommServConstructMsg(&failure)) return;
        std::string text = "cannot forward to '" +
                           std::string(msg->address != nullptr ? msg->address : "") +
                           "': " + last_error();
        CommServSetReplyError(&failure, text.c_str());
        reply_route->answered = false;
        publish_answer(*reply_route, &failure);
        CommServDestructMsg(&failure);
    }
}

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
    if (!t->subscribe("cwp." + name + ".*", SubKind::Presence, &error) ||
        !t->publish(query, &error)) {
        CommServPrint("Carrow: cannot follow login '%s': %s\n", name.c_str(), error.c_str());
    }
}

void Endpoint::publish_presence(bool goodbye) {
    std::shared_ptr<Transport> t;
    std::string body, subject;
    Envelope e;
    {
        std::lock_guard lock(mu_);
        if (transport_ == nullptr || service_.empty()) return;
        t = transport_;
        subject = "cwp." + login_ + "." + service_;
        e.subject = subject;
        body = goodbye ? Presence::goodbye_body(instance_)
                       : Presence::heartbeat_body(instance_, settings_.heartbeat_ms);
    }
    e.body = reinterpret_cast<const uint8_t*>(body.data());
    e.body_length = static_cast<uint32_t>(body.size());
    std::string error;
    t->publish(e, &error);
}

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
            next_heartbeat = now + std::chrono::milliseconds(heartbeat_ms);
        }
        std::vector<std::string> gone = presence_.expire(now);
        if (!gone.empty()) notify(COMMSERV_ADDRESSES_GONE, gone);
        for (auto& item : requests_.expire(now))
            dispatcher_.push(std::move(item));
        lock.lock();
        tick_cv_.wait_for(lock, kTick, [this] { return tick_stop_; });
    }
}

void Endpoint::on_disconnected() {
    std::vector<std::string> present;
    {
        std::lock_guard lock(mu_);
        connected_ = false;
        if (!service_.empty()) present.push_back(address_text(login_, service_));
    }
    presence_.pause();
    for (auto& item : requests_.fail_all("the connection to the network was lost")) {
        dispatcher_.push(std::move(item));
    }
    notify(COMMSERV_NET_LOST, present);
}

void Endpoint::on_reconnected() {
    std::string login;
    {
        std::lock_guard lock(mu_);
        connected_ = true;
        login = login_;
    }
    presence_.resume(Presence::Clock::now());
    notify(COMMSERV_NET_REGAINED, {login});
    publish_presence(false);
}

void Endpoint::on_refused(const std::string& text) {
    CommServPrint("Carrow: the network refused: %s\n", text.c_str());
}

}  // namespace carrow
