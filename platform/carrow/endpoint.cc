// The endpoint's opening, login, registration and close, and its site services.
#include "platform/carrow/endpoint.h"

#include <strings.h>

#include <cstdio>
#include <random>

#include "platform/carrow/last_error.h"
#include "platform/carrow/names.h"
#include "platform/carrow/password.h"

namespace carrow {

namespace {

// How long a login change or close waits for what it sent last to leave.
constexpr unsigned kFlushMs = 1000;

// Two zero-padded 32-bit draws give 16 hex digits, 17 bytes with the terminator.
std::string make_instance() {
    std::random_device random;
    char text[17];
    snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

}  // namespace

Endpoint::~Endpoint() {
    close();
}

// Loads into locals first, so a failed load leaves settings_ and ini_path_ unchanged; its reason
// is kept in open_failure_ for a later identify to report.
bool Endpoint::open(const std::string& ini_path) {
    close();
    Settings settings;
    Directory directory;
    std::string error;
    if (!settings_load(ini_path, &settings, &error) ||
        (!settings.directory.empty() && !directory_load(settings.directory, &directory, &error))) {
        set_last_error(error);
        std::lock_guard lock(mu_);
        open_failure_ = error;
        return false;
    }
    {
        std::lock_guard lock(mu_);
        open_failure_.clear();
        ini_path_ = ini_path;
        settings_ = std::move(settings);
        directory_ = std::move(directory);
        instance_ = make_instance();
        probe_token_ = make_instance() + make_instance();
        ping_ms_ = 0;
        opened_ = true;
    }
    // After each callback, connections that a login change inside it left open are closed.
    dispatcher_.start(
        [this](Item& item) {
            deliver(item);
            // identify sets the flag on this same thread, so a relaxed load sees it.
            if (has_retired_.load(std::memory_order_relaxed)) close_retired();
        },
        [this](const HeldMessage& held) {
            deliver_held(held);
            if (has_retired_.load(std::memory_order_relaxed)) close_retired();
        },
        [this] {
            if (CommServCallback callback = callback_.load()) callback(nullptr, nullptr);
            if (has_retired_.load(std::memory_order_relaxed)) close_retired();
        },
        // What the callbacks posted leaves now, the last post with everything before it.
        [this] { send_posted(); });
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

// Builds the new connection completely, with its subscriptions, before it touches the current one,
// so a failed login leaves transport_, login_ and service_ as they were. The outcome is also
// notified, except when Carrow is not open or the site file cannot be read.
bool Endpoint::identify(const char* name, const char* password, const char* extra) {
    std::lock_guard identify_lock(identify_mu_);
    // Cleared first, so that a failure before the connect, such as an invalid name, does not count
    // as an unreachable server.
    set_login_unreachable(false);
    std::string login = name != nullptr ? name : "";
    ConnectParams params;
    std::string service;
    {
        std::lock_guard lock(mu_);
        if (!opened_) {
            // A login after a failed open says why it failed: its INI file or site file.
            set_last_error("Carrow is not open: " +
                           (open_failure_.empty() ? "call CommServOpenPath first" : open_failure_));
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
        params.ping_interval_ms = settings_ping_interval_ms(settings_);
        params.max_pings_out = kMaxPingsOut;
        params.tls_ca = settings_.tls_ca;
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
    // Posts made by the callbacks are held until their batch is done (Transport::send_held).
    if (ok) fresh->hold_publishes_of(dispatcher_.thread_id());
    if (ok) {
        std::string instance;
        {
            std::lock_guard lock(mu_);
            instance = instance_;
        }
        // The first wildcard stands for the login that was asked, the last for a request's token.
        // The instance between them keeps answers to another process under the same login away
        // from here.
        ok = fresh->subscribe("cwa." + login + ".*." + instance + ".*", SubKind::Answers, &error) &&
             fresh->subscribe("cwq." + login, SubKind::PresenceQuery, &error);
        // A registered service outlives the login change: its records are subscribed under the new
        // login. A failure there is only printed and does not fail the login.
        if (ok && !service.empty()) subscribe_login(*fresh, login, service);
        // Once the server has the subscriptions, records to them can no longer be missed.
        if (ok) fresh->flush(params.connect_timeout_ms);
        // A connection that cannot subscribe is reported as unreachable, hence
        // COMMSERV_CONNECT_FAILED and not COMMSERV_LOGIN_FAILED.
        if (!ok) failure = ConnectFailure::Unreachable;
    }
    if (!ok) {
        fresh->close();
        set_last_error(error);
        set_login_unreachable(failure != ConnectFailure::Refused);
        notify(failure == ConnectFailure::Refused ? COMMSERV_LOGIN_FAILED : COMMSERV_CONNECT_FAILED,
               {error});
        return false;
    }

    std::shared_ptr<Transport> old;
    bool login_changed;
    {
        std::lock_guard lock(mu_);
        // A new login under the same name keeps the address, so no goodbye is due; before a
        // service is registered there is none to say either.
        login_changed = login != login_;
        if (login_changed && !service_.empty()) {
            // The old address ends here: say goodbye under the old login.
            Envelope bye;
            // The envelope only points at subject and body, so both strings must outlive the
            // publish.
            std::string subject = "cwp." + login_ + "." + service_;
            bye.subject = subject;
            std::string body = Presence::goodbye_body(instance_);
            bye.body = reinterpret_cast<const uint8_t*>(body.data());
            bye.body_length = static_cast<uint32_t>(body.size());
            bye.plain = true;
            std::string ignored;
            if (transport_ != nullptr) transport_->publish(bye, false, &ignored);
        }
        old = std::move(transport_);
        transport_ = fresh;
        login_ = login;
        // Cached routes hold the old transport and the old login; a send through one would leave
        // on the connection given up.
        forget_routes_locked();
        connected_ = true;
        refusal_.clear();
        presence_.reset(login, instance_, settings_.presence_misses, settings_.heartbeat_ms);
    }
    end_away(false);  // posted to the connection given up
    if (old != nullptr) {
        if (dispatcher_.on_thread()) {
            // Called from a callback: the request being handled came in on the old connection,
            // which alone may answer it. It closes once the callback has returned.
            std::lock_guard lock(mu_);
            retired_.push_back(std::move(old));
            has_retired_ = true;
        } else {
            // The goodbye and earlier posts get up to kFlushMs to leave; closing at once could
            // lose them.
            old->flush(kFlushMs);
            old->close();
        }
    }
    notify(COMMSERV_LOGGED_IN, {login});
    notify(COMMSERV_NET_REGAINED, {login});
    publish_presence(false);
    return true;
}

// Takes the list out under mu_ and closes outside it, since each flush may last up to kFlushMs and
// would block other members for that long.
void Endpoint::close_retired() {
    std::vector<std::shared_ptr<Transport>> retired;
    {
        std::lock_guard lock(mu_);
        retired.swap(retired_);
        has_retired_ = false;
    }
    for (auto& t : retired) {
        t->flush(kFlushMs);
        t->close();
    }
}

// The copied pointer keeps the connection alive even when a login change replaces transport_ after
// the lock is released.
void Endpoint::send_posted() {
    std::shared_ptr<Transport> t;
    {
        std::lock_guard lock(mu_);
        t = transport_;
    }
    if (t != nullptr) t->send_held();
}

void Endpoint::flush_posted() {
    std::shared_ptr<Transport> t;
    {
        std::lock_guard lock(mu_);
        t = transport_;
    }
    if (t == nullptr) return;
    t->send_held();
    t->flush(kFlushMs);
}

// Takes effect at once when a callback is registered; otherwise register_callback passes the value
// on later.
bool Endpoint::set_ping(unsigned ms) {
    std::lock_guard lock(mu_);
    ping_ms_ = ms;
    if (callback_ != nullptr) dispatcher_.set_ready(true, ping_locked());
    return true;
}

// With 1000 in the settings, set_ping(250) makes this 250, and set_ping(0) makes it 1000 again.
// The caller holds mu_.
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

// A change of service gives up the old address before taking the new one; the same name again only
// replaces the callback. Readiness is set after callback_, because it lets the waiting records
// flow to it.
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
            // Must come before service_ changes below, since the goodbye is for the old address.
            publish_presence(true);
            t->unsubscribe("cw." + login + "." + old_service + ".*.*");
        }
        std::string error;
        if (!t->subscribe("cw." + login + "." + name + ".*.*", SubKind::Records, &error)) {
            set_last_error(error);
            return false;
        }
        unsigned timeout_ms;
        {
            std::lock_guard lock(mu_);
            timeout_ms = settings_.connect_timeout_ms;
        }
        // After the return the address is held: the server has the subscription.
        t->flush(timeout_ms);
    }
    {
        std::lock_guard lock(mu_);
        service_ = name;
        // Routes carry this process's own address as the sender part of their subject, so a new
        // service outdates them.
        forget_routes_locked();
        callback_ = callback;
        dispatcher_.set_ready(true, ping_locked());
    }
    publish_presence(false);
    return true;
}

// Returns 1 when another instance holds the address, 0 when none was heard in time and -1 on
// failure. It subscribes to the address's presence subject, asks its login for heartbeats and
// sleeps until holder_heard, on another thread, reports one.
int Endpoint::address_held(const char* address) {
    std::lock_guard identify_lock(identify_mu_);  // one check at a time, on one login
    std::shared_ptr<Transport> t;
    Address held;
    std::string error;
    unsigned wait_ms, flush_ms;
    std::string own_instance;
    {
        std::lock_guard lock(mu_);
        if (transport_ == nullptr) {
            set_last_error("not logged in: call CommServIdentify first");
            return -1;
        }
        if (!address_parse(address != nullptr ? address : "", login_, &held, &error)) {
            set_last_error(error);
            return -1;
        }
        // With a heartbeat of 5000 ms the wait is 5000 + 1000 = 6000 ms.
        t = transport_;
        // A live holder answers the query at once; its own heartbeat comes within its interval.
        wait_ms = settings_.heartbeat_ms + settings_.heartbeat_ms / 5;
        flush_ms = settings_.connect_timeout_ms;
        own_instance = instance_;
    }
    const std::string text = address_text(held.login, held.service);
    {
        // Set before the subscription, so that the first heartbeat to arrive is already compared
        // with this address.
        std::lock_guard lock(holder_mu_);
        holder_address_ = text;
        holder_instance_ = own_instance;
        holder_heard_ = false;
    }
    const std::string subject = "cwp." + text;
    const std::string query_subject = "cwq." + held.login;
    Envelope query;
    query.subject = query_subject;
    query.plain = true;
    bool ok = t->subscribe(subject, SubKind::Holder, &error);
    if (ok) {
        t->flush(flush_ms);  // the server has the subscription before anyone answers
        ok = t->publish(query, true, &error);
    }
    bool heard = false;
    {
        std::unique_lock lock(holder_mu_);
        if (ok) {
            // The predicate is tested before sleeping too, so a heartbeat that came during the
            // publish ends the wait at once.
            holder_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                [this] { return holder_heard_; });
        }
        heard = holder_heard_;
        holder_address_.clear();
    }
    t->unsubscribe(subject);
    if (!ok) {
        set_last_error("cannot tell whether " + text + " is held: " + error);
        return -1;
    }
    return heard ? 1 : 0;
}

// Counts a heartbeat only while a check waits for its address, and only from another instance:
// this opening's own heartbeats must not make the address look taken.
void Endpoint::holder_heard(const Envelope& e) {
    // subject: cwp.<login>.<service>
    const std::string_view subject = e.subject;
    const std::string instance = Presence::heartbeat_instance(
        std::string_view(reinterpret_cast<const char*>(e.body), e.body_length));
    if (instance.empty()) return;
    std::lock_guard lock(holder_mu_);
    // The text after the first dot is the address: cwp.ANN.desk gives ANN.desk. Without a dot,
    // npos + 1 wraps to 0 and the whole subject is compared.
    if (holder_address_.empty() || instance == holder_instance_ ||
        subject.substr(subject.find('.') + 1) != holder_address_) {
        return;
    }
    holder_heard_ = true;
    holder_cv_.notify_all();
}

// Changes the passwords by logging in again under the current login, so a whole new connection
// replaces the old one, with identify's notifications. mu_ is released before that call because
// identify takes it itself.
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

// The order matters: the ticker and the callback thread stop first, the goodbye goes out while
// transport_, login_ and service_ are still set, and only then are they cleared and the connection
// closed. A second call finds opened_ false and does nothing.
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
    close_retired();
    std::lock_guard identify_lock(identify_mu_);  // a login change in progress ends first
    publish_presence(true);
    // Requests still waiting end with this reason, since their answers can no longer arrive.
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
        directory_ = {};
    }
    // Records kept for a reconnection are dropped, as none will come.
    end_away(false);
    if (t != nullptr) {
        t->flush(kFlushMs);
        t->close();
    }
}

// Only fills msg; sending it is left to the caller. The body holds level, category, name, text and
// number in that order, with null texts written as empty ones.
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
    // sscanf counts the fields read: PING 250 gives 2, PING alone gives 1 and ends as an unknown
    // command. The width 15 leaves room for the terminator in word.
    int words = text != nullptr ? sscanf(text, "%15s %u", word, &value) : 0;
    if (words >= 1 && strcasecmp(word, "STATUS") == 0) {
        std::lock_guard lock(mu_);
        CommServPrint("Carrow: url %s, login '%s', service '%s', %s, ping %u ms\n",
                      settings_.url.c_str(), login_.c_str(), service_.c_str(),
                      connected_ ? "connected" : "not connected", ping_locked());
        return true;
    }
    // PING 0 is not accepted here, although set_ping takes 0 as a return to the settings.
    if (words == 2 && strcasecmp(word, "PING") == 0 && value > 0) return set_ping(value);
    CommServPrint("Carrow: unknown command '%s'\n", text != nullptr ? text : "");
    return false;
}

// Answers from the site directory as last loaded by open or identify; when the settings name none,
// it is empty. name is reduced to its login before the lookup.
bool Endpoint::group_contains(const char* group, const char* name) {
    if (group == nullptr || name == nullptr) return false;
    std::lock_guard lock(mu_);
    return directory_contains(directory_, group, address_login(name, login_));
}

}  // namespace carrow
