#include "platform/carrow/endpoint.h"

#include <strings.h>
#include <cstdio>

#include <cstring>
#include <random>

#include "platform/carrow/last_error.h"
#include "platform/carrow/names.h"
#include "platform/carrow/password.h"

namespace carrow {

namespace {

// Room kept for headers and subject when a body is checked against the network's limit.
constexpr long long kEnvelopeReserve = 4096;
// How often the ticker sends heartbeats, expires presence and asynchronous requests.
constexpr auto kTick = std::chrono::milliseconds(50);
// How long close waits for its goodbyes to leave.
constexpr unsigned kFlushMs = 1000;

std::string make_instance() {
    std::random_device random;
    char text[17];
    snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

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

Endpoint::~Endpoint() {
    close();
}

// Opening ----------------------------------------------------------------------------------------

bool Endpoint::open(const std::string& ini_path) {
    close();
    Settings settings;
    Directory directory;
    std::string error;
    if (!settings_load(ini_path, &settings, &error) ||
        (!settings.directory.empty() && !directory_load(settings.directory, &directory, &error))) {
        set_last_error(error);
        return false;
    }
    {
        std::lock_guard lock(mu_);
        ini_path_ = ini_path;
        settings_ = std::move(settings);
        directory_ = std::move(directory);
        instance_ = make_instance();
        ping_ms_ = 0;
        opened_ = true;
    }
    dispatcher_.start([this](Item& item) { deliver(item); },
                      [this] {
                          if (CommServCallback callback = callback_.load())
                              callback(nullptr, nullptr);
                      });
    {
        std::lock_guard lock(tick_mu_);
        tick_stop_ = false;
    }
    ticker_ = std::thread([this] { tick_loop(); });
    return true;
}

std::string Endpoint::ini_path() {
    std::lock_guard lock(mu_);
    return ini_path_;
}

bool Endpoint::identify(const char* name, const char* password, const char* extra) {
    std::lock_guard identify_lock(identify_mu_);
    std::string login = name != nullptr ? name : "";
    ConnectParams params;
    std::string service;
    {
        std::lock_guard lock(mu_);
        if (!opened_) {
            set_last_error("Carrow is not open: call CommServOpenPath first");
            return false;
        }
        if (!settings_.directory.empty()) {
            std::string error;
            if (!directory_load(settings_.directory, &directory_, &error)) {
                set_last_error(error);
                return false;
            }
        }
        params.url = settings_.url;
        params.directory = settings_.directory;
        params.connect_timeout_ms = settings_.connect_timeout_ms;
        params.reconnect_wait_ms = settings_.reconnect_wait_ms;
        service = service_;
    }
    if (!name_is_valid(login)) {
        set_last_error("login name '" + login + "' is not a valid name");
        notify(COMMSERV_LOGIN_FAILED, {last_error()});
        return false;
    }
    params.login = login;
    params.network_password = password_derive(password, extra);

    std::shared_ptr<Transport> fresh = transport_create(params.url);
    ConnectFailure failure = ConnectFailure::None;
    std::string error;
    bool ok = fresh->connect(params, this, &failure, &error);
    if (ok) {
        std::string instance;
        {
            std::lock_guard lock(mu_);
            instance = instance_;
        }
        ok =
            fresh->subscribe("_INBOX." + login + "." + instance + ".*", SubKind::Answers, &error) &&
            fresh->subscribe("cwq." + login, SubKind::PresenceQuery, &error);
        if (ok && !service.empty()) subscribe_login(*fresh, login, service);
        if (!ok) failure = ConnectFailure::Unreachable;
    }
    if (!ok) {
        fresh->close();
        set_last_error(error);
        notify(failure == ConnectFailure::Refused ? COMMSERV_LOGIN_FAILED : COMMSERV_CONNECT_FAILED,
               {error});
        return false;
    }

    std::shared_ptr<Transport> old;
    bool login_changed;
    {
        std::lock_guard lock(mu_);
        login_changed = login != login_;
        if (login_changed && !service_.empty()) {
            // The old address ends here: say goodbye under the old login.
            Envelope bye;
            std::string subject = "cwp." + login_ + "." + service_;
            bye.subject = subject;
            std::string body = Presence::goodbye_body(instance_);
            bye.body = reinterpret_cast<const uint8_t*>(body.data());
            bye.body_length = static_cast<uint32_t>(body.size());
            std::string ignored;
            if (transport_ != nullptr) transport_->publish(bye, &ignored);
        }
        old = std::move(transport_);
        transport_ = fresh;
        login_ = login;
        forget_routes_locked();
        connected_ = true;
        presence_.reset(login, instance_, settings_.presence_misses);
    }
    if (old != nullptr) {
        old->flush(kFlushMs);
        old->close();
    }
    notify(COMMSERV_LOGGED_IN, {login});
    notify(COMMSERV_NET_REGAINED, {login});
    publish_presence(false);
    return true;
}

bool Endpoint::set_ping(unsigned ms) {
    std::lock_guard lock(mu_);
    ping_ms_ = ms;
    if (callback_ != nullptr) dispatcher_.set_ready(true, ping_locked());
    return true;
}

unsigned Endpoint::ping_locked() const {
    return ping_ms_ != 0 ? ping_ms_ : settings_.ping_ms;
}

std::string Endpoint::own_service_locked() const {
    return service_.empty() ? std::string(kNoService) : service_;
}

void Endpoint::subscribe_login(Transport& t, const std::string& login, const std::string& service) {
    std::string error;
    if (!t.subscribe("cw." + login + "." + service + ".*.*", SubKind::Records, &error)) {
        CommServPrint("Carrow: %s\n", error.c_str());
    }
}

bool Endpoint::register_callback(const char* service, CommServCallback callback) {
    std::string name = service != nullptr ? service : "";
    if (!name_is_valid(name) || callback == nullptr) {
        set_last_error("service name '" + name + "' is not a valid name, or no callback given");
        return false;
    }
    std::shared_ptr<Transport> t;
    std::string old_service, login;
    {
        std::lock_guard lock(mu_);
        if (transport_ == nullptr) {
            set_last_error("not logged in: call CommServIdentify first");
            return false;
        }
        t = transport_;
        login = login_;
        old_service = service_;
    }
    if (name != old_service) {
        if (!old_service.empty()) {
            publish_presence(true);
            t->unsubscribe("cw." + login + "." + old_service + ".*.*");
        }
        std::string error;
        if (!t->subscribe("cw." + login + "." + name + ".*.*", SubKind::Records, &error)) {
            set_last_error(error);
            return false;
        }
    }
    {
        std::lock_guard lock(mu_);
        service_ = name;
        forget_routes_locked();
        callback_ = callback;
        dispatcher_.set_ready(true, ping_locked());
    }
    publish_presence(false);
    return true;
}

bool Endpoint::set_service_password(const char* password, const char* extra, const char* third) {
    if (third != nullptr && *third != 0) {
        set_last_error("a login has two passwords: the third word is not taken");
        return false;
    }
    std::string login;
    {
        std::lock_guard lock(mu_);
        login = login_;
    }
    if (login.empty()) {
        set_last_error("not logged in: call CommServIdentify first");
        return false;
    }
    return identify(login.c_str(), password, extra);
}

void Endpoint::close() {
    {
        std::lock_guard lock(mu_);
        if (!opened_) return;
        opened_ = false;
    }
    {
        std::lock_guard lock(tick_mu_);
        tick_stop_ = true;
        tick_cv_.notify_all();
    }
    if (ticker_.joinable()) ticker_.join();
    dispatcher_.stop();
    std::lock_guard identify_lock(identify_mu_);  // a login change in progress ends first
    publish_presence(true);
    requests_.fail_all("Carrow was closed");
    std::shared_ptr<Transport> t;
    {
        std::lock_guard lock(mu_);
        t = std::move(transport_);
        forget_routes_locked();
        login_.clear();
        service_.clear();
        callback_ = nullptr;
        connected_ = false;
    }
    if (t != nullptr) {
        t->flush(kFlushMs);
        t->close();
    }
}

// Sending ----------------------------------------------------------------------------------------

void Endpoint::forget_routes_locked() {
    routes_.clear();
}

Endpoint::RoutePtr Endpoint::route_to(const char* address) {
    // Enough addresses for every peer of a process; beyond it the cache starts afresh.
    constexpr size_t kMaxRoutes = 4096;
    std::string_view text = address != nullptr ? address : "";
    std::string login;
    RoutePtr route;
    {
        std::lock_guard lock(mu_);
        if (transport_ == nullptr) {
            set_last_error("not logged in: call CommServIdentify first");
            return nullptr;
        }
        if (auto it = routes_.find(text); it != routes_.end()) return it->second;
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
        routes_.emplace(std::string(text), fresh);
        route = fresh;
        login = to.login;
    }
    follow(login);
    return route;
}

bool Endpoint::publish(const Route& route, Envelope& e) {
    std::string error;
    long long limit = route.transport->max_payload() - kEnvelopeReserve;
    if (e.body_length > limit) {
        set_last_error("record of " + std::to_string(e.body_length) +
                       " bytes is larger than the network's limit of " + std::to_string(limit) +
                       " bytes for a body");
        return false;
    }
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
        auto item = std::make_unique<Item>(Item::Kind::Record);
        Envelope e = record_envelope(msg);
        e.has_error = false;
        if (!item->constructed || !record_fill(&item->msg, e, nullptr, nullptr, nullptr)) {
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
    RoutePtr route = route_to(msg->address);
    if (route == nullptr) return false;
    Envelope e = record_envelope(msg);
    e.send_id = 0;
    if (msg->secondAddress != nullptr) e.origin = msg->secondAddress;
    return publish(*route, e);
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
    uint32_t send_id = next_send_id_++;
    if (send_id == 0) send_id = next_send_id_++;
    msg->sendId = send_id;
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
    uint64_t token = 0;
    if (msg->priv->address.empty()) {
        set_last_error("a send needs a destination address");
    } else if (RoutePtr route = route_to(msg->address)) {
        token = start_request(msg, *route, nullptr, nullptr);
    }
    if (token == 0) {
        CommServSetReplyError(reply, last_error().c_str());
        return 0;
    }
    int result = requests_.wait(token, reply);
    if (!result)
        set_last_error(CommServGetReplyError(reply) != nullptr ? CommServGetReplyError(reply) : "");
    return result;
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
    RoutePtr route = route_to(msg->address);
    return route != nullptr && start_request(msg, *route, handler, context) != 0;
}

bool Endpoint::publish_answer(ReplyRoute& route, const CommServMsg* answer) {
    std::shared_ptr<Transport> t;
    {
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

// Receiving --------------------------------------------------------------------------------------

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
    std::string sender = address_text(t[3], t[4]);
    std::string to = address_text(t[1], t[2]);
    bool honoured = !e.origin.empty() && trusted(std::string(t[3]));
    auto item = std::make_unique<Item>(Item::Kind::Record);
    if (!item->constructed || !record_fill(&item->msg, e, sender.c_str(),
                                           honoured ? e.origin.c_str() : nullptr, to.c_str())) {
        return;
    }
    if (!e.reply.empty()) {
        item->msg.priv->route =
            std::make_shared<ReplyRoute>(ReplyRoute{this, std::string(e.reply), e.send_id});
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
    std::string sender = msg->priv->address;  // the callback may re-address the record
    if (!sender.empty()) follow(std::string(address_login(sender, "")));
    std::shared_ptr<ReplyRoute> route = msg->priv->route;
    if (route == nullptr) {
        if (callback(msg, nullptr) == COMMSERV_FORWARD) forward(msg, sender, nullptr);
        return;
    }
    CommServMsg slot;
    if (!CommServConstructMsg(&slot)) return;
    slot.priority = msg->priority;
    uint32_t result = callback(msg, &slot);
    if (result == COMMSERV_FORWARD) {
        forward(msg, sender, route.get());
    } else if (!route->answered) {
        publish_answer(*route, &slot);
    }
    CommServDestructMsg(&slot);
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
    RoutePtr route = route_to(msg->address);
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
    auto item = std::make_unique<Item>(Item::Kind::Record);
    if (item->constructed && record_notice(&item->msg, code, texts)) {
        dispatcher_.push(std::move(item));
    }
}

// Presence ---------------------------------------------------------------------------------------

void Endpoint::follow(const std::string& login) {
    if (login.empty() || !presence_.follow(login)) return;
    std::shared_ptr<Transport> t;
    {
        std::lock_guard lock(mu_);
        t = transport_;
    }
    if (t == nullptr) return;
    std::string error;
    Envelope query;
    std::string subject = "cwq." + login;
    query.subject = subject;
    if (!t->subscribe("cwp." + login + ".*", SubKind::Presence, &error) ||
        !t->publish(query, &error)) {
        CommServPrint("Carrow: cannot follow login '%s': %s\n", login.c_str(), error.c_str());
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

// Site services ----------------------------------------------------------------------------------

bool Endpoint::prepare_log_event(CommServMsg* msg, int level, const char* category,
                                 const char* name, const char* text, int number) {
    std::string address;
    {
        std::lock_guard lock(mu_);
        address = settings_.log_events;
    }
    if (msg == nullptr || msg->priv == nullptr) return false;
    CommServSetMsgToAddress(msg, address.c_str());
    msg->code = COMMSERV_LOG_EVENT;
    return CommServMsgBeginPartialCompose(msg) &&
           CommServMsgCompose(msg, "4ccc4", level, category != nullptr ? category : "",
                              name != nullptr ? name : "", text != nullptr ? text : "", number);
}

bool Endpoint::exec_command(const char* text) {
    char word[16] = "";
    unsigned value = 0;
    int words = text != nullptr ? sscanf(text, "%15s %u", word, &value) : 0;
    if (words >= 1 && strcasecmp(word, "STATUS") == 0) {
        std::lock_guard lock(mu_);
        CommServPrint("Carrow: url %s, login '%s', service '%s', %s, ping %u ms\n",
                      settings_.url.c_str(), login_.c_str(), service_.c_str(),
                      connected_ ? "connected" : "not connected", ping_locked());
        return true;
    }
    if (words == 2 && strcasecmp(word, "PING") == 0 && value > 0) return set_ping(value);
    CommServPrint("Carrow: unknown command '%s'\n", text != nullptr ? text : "");
    return false;
}

bool Endpoint::group_contains(const char* group, const char* name) {
    if (group == nullptr || name == nullptr) return false;
    std::lock_guard lock(mu_);
    return directory_contains(directory_, group, address_login(name, login_));
}

}  // namespace carrow
