// The NATS transport: one connection per login, global message delivery (one delivery thread, so
// messages of all subscriptions reach the sink in the order the server sent them), endless
// reconnection, and a liveness watch that notices a silent server within a few heartbeats.
// Payloads as wire_format.h writes them.
//
// The transport reconnects itself; the client library's own reconnection is off. The library
// would keep what it had taken for the lost connection (a publish it accepted after the socket
// died and before it noticed) and write it on the new connection ahead of everything the sink
// sends when it hears of the reconnection. Here a lost connection ends with all it held, and the
// pinger opens a new one, at once and then every reconnect wait: the url's servers and those the
// cluster announced to any connection of the process made from the url (announced_servers.h),
// the lost one last, with the url's TLS settings. An attempt that the network refuses (the login,
// or at its connection limit) or that reaches no server is told to the sink, which says it once.
// The pinger makes the subscriptions again, and while the sink hears of the reconnection
// (on_reconnected) only what the sink publishes from that call leaves, other threads' publishes
// waiting for its return. So the first thing on the new connection is what the sink sends
// first.
//
// The watch, not the client library's own pings, decides when the server is gone: the server's
// answer to a ping waits behind every byte on its way to this process (a large record takes
// seconds) and behind every byte this process sent before the ping, so a receiving or sending
// process hears it late although the server works all the time. Two threads per connection: the
// pinger pings the server every interval (and may wait long for the client library while another
// thread sends), the watch reads the connection's socket every interval without waiting for the
// library, and judges (liveness.h) from the bytes that arrived, the bytes the server took and the
// answered pings. A stale connection is cut at its socket, which also frees a thread blocked
// sending to a server that stopped; the pinger reconnects. Where the socket cannot be
// found, the watch counts answered pings and arrived messages only.
//
// Only the server's answers count as signs of life (liveness.h): the answer to a ping waits only
// for what is ahead of it, this process's bytes in its socket and the server's (bounded by their
// buffers) and the bytes on their way here, which count themselves. The transport counts the bytes
// it sends and those a pong answered, so that the watch knows while a record larger than
// kLargeRecord is on its way: then the bytes the server takes of it count too.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/carrow/announced_servers.h"
#include "platform/carrow/inifile.h"
#include "platform/carrow/link_socket.h"
#include "platform/carrow/liveness.h"
#include "platform/carrow/transport.h"
#include "platform/carrow/wire_format.h"

// The client library's own publish with a direct flush (what its request calls use): sends the
// message together with everything buffered before it at once, instead of on the flusher's next
// round. Present in every 3.x release of the library.
extern "C" natsStatus natsConn_publish(natsConnection* nc, natsMsg* msg, const char* reply,
                                       bool directFlush);
// The client library's handling of an error the server sends; "Stale Connection" drops the
// connection and starts the reconnection, as the library's own ping timer does. Present in every
// 3.x release of the library.
extern "C" void natsConn_processErr(natsConnection* nc, char* buf, int bufLen);
// The client library's freeing of a message, which its destroy call leaves to its collector
// thread. Present in every 3.x release of the library.
extern "C" void natsMsg_free(void* msg);

namespace carrow {

namespace {

// A publishing thread keeps a payload buffer up to this size for its next record.
constexpr size_t kKeptPayload = 1 << 20;
// The growing steps of a held burst's early writes (Held below).
constexpr size_t kFirstFlushStep = 2 << 10;
constexpr size_t kLastFlushStep = 16 << 10;
// A held burst's consecutive records to one address leave as bundles of at most this size.
constexpr size_t kBundleBytes = 16 << 10;
static_assert(kBundleBytes <= WIRE_MAX_BUNDLED, "a bundle's records and lengths fit its fields");
// How long close waits for the client library to confirm that no callback is left.
constexpr auto kCloseWait = std::chrono::seconds(5);
// The client library's own ping interval: pings are left to the pinger (see the top).
constexpr int64_t kLibraryPingMs = 24LL * 3600 * 1000;

// Where the connection stands for publishers: up; lost (publishes are refused); or back, while
// the sink hears of it (only the reconnecting thread publishes, the others wait).
enum class Phase { Up, Down, Reopening };
// A record larger than this fills a stopped server's socket at once (see the top).
constexpr uint64_t kLargeRecord = 1 << 20;

// What the client library's callbacks reach. It outlives the transport when the library does not
// confirm the end of every callback in time (then it is left allocated, and no sink is called).
struct Shared {
    std::mutex mu;  // held during every sink call; close clears sink under it
    std::condition_variable cv;
    TransportSink* sink = nullptr;
    int open_callbacks = 0;  // subscriptions not yet completed, plus the connection until closed
    // For the watch (steady clock, nanoseconds): when the last message was handed over and when
    // the last ping was answered.
    std::atomic<int64_t> last_message_ns{0};
    std::atomic<int64_t> last_answer_ns{0};
    // The connection whose end is a loss (null while closing), whether it is up, and its socket.
    std::atomic<natsConnection*> current{nullptr};
    std::atomic<bool> connected{false};
    // Transport::lost: set by a publish refused for the loss or by the disconnection, cleared
    // just before the sink hears of the reconnection.
    std::atomic<bool> lost{false};
    // For publishers (Phase), changed under gate_mu; reopener is the thread that tells the sink
    // of the reconnection.
    std::atomic<Phase> phase{Phase::Up};
    std::atomic<std::thread::id> reopener{};
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    LinkSocket link;
    // Under sent_mu (see the top): bytes of records handed to the client library, of them
    // those a pong answered, and where the last record larger than kLargeRecord ends.
    std::mutex sent_mu;
    std::condition_variable ping_cv;  // wakes the pinger at the close
    uint64_t written = 0, answered = 0, large_end = 0;
};

int64_t steady_ns() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

struct SubClosure {
    SubClosure(Shared* shared, SubKind kind) : shared(shared), kind(kind) {}
    Shared* shared;
    SubKind kind;
    std::atomic<bool> completed{false};  // its subscription's last callback has run
};

// Targets of callbacks the client library did not confirm as ended: kept for the process's life
// (a late callback finds no sink there).
std::mutex parked_mu;
std::vector<std::unique_ptr<Shared>> parked_shared;
std::vector<std::unique_ptr<SubClosure>> parked_closures;

void park(Shared* shared, std::vector<std::unique_ptr<SubClosure>>* closures) {
    std::lock_guard lock(parked_mu);
    parked_shared.emplace_back(shared);
    for (auto& c : *closures)
        parked_closures.push_back(std::move(c));
    closures->clear();
}

// Reads a received message into e; the texts and the body stay msg's.
void read_envelope(natsMsg* msg, SubKind kind, Envelope& e) {
    e.subject = natsMsg_GetSubject(msg);
    if (const char* reply = natsMsg_GetReply(msg)) e.reply = reply;
    if (natsMsg_IsNoResponders(msg)) {
        e.no_responders = true;
        return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    auto length = static_cast<uint32_t>(natsMsg_GetDataLength(msg));
    if (kind == SubKind::Records || kind == SubKind::Answers) {
        e.fault = wire_decode(data, length, &e);
    } else {
        e.plain = true;
        e.body = data;
        e.body_length = length;
    }
}

void read_held(void* message, Envelope* e) {
    auto* msg = static_cast<natsMsg*>(message);
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    const auto length = static_cast<uint32_t>(natsMsg_GetDataLength(msg));
    uint16_t count = 0;
    if (!wire_is_bundle(data, length, &count)) return read_envelope(msg, SubKind::Records, *e);
    e->subject = natsMsg_GetSubject(msg);
    e->bundle = true;
    e->body = data;
    e->body_length = length;
}

// Freed on the thread that read it: handing it to the client library's collector thread costs a
// wake-up of that thread and a lock shared with it for each message.
void release_held(void* message) {
    natsMsg_free(message);
}

constexpr HeldMessage::Ops kHeldOps{read_held, release_held};

// The delivery thread carries every message of the connection: a record without answer subject
// (the bulk of the traffic) leaves it unread, to be read, delivered and freed on the sink's
// thread. Freeing a message here would mostly cost a wake-up of the client library's collector.
void on_nats_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* sc = static_cast<SubClosure*>(closure);
    sc->shared->last_message_ns.store(steady_ns(), std::memory_order_relaxed);
    if (sc->kind == SubKind::Records && natsMsg_GetReply(msg) == nullptr) {
        const auto length = static_cast<uint32_t>(natsMsg_GetDataLength(msg));
        HeldMessage held{msg, &kHeldOps, length};
        uint16_t count = 0;
        if (wire_is_bundle(reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)), length, &count))
            held.records = std::max<uint32_t>(count, 1);
        std::lock_guard lock(sc->shared->mu);
        if (sc->shared->sink != nullptr) return sc->shared->sink->on_record_held(held);
    } else {
        Envelope e;
        read_envelope(msg, sc->kind, e);
        std::lock_guard lock(sc->shared->mu);
        if (sc->shared->sink != nullptr) sc->shared->sink->on_message(sc->kind, e);
    }
    natsMsg_Destroy(msg);
}

void on_sub_complete(void* closure) {
    auto* sc = static_cast<SubClosure*>(closure);
    std::lock_guard lock(sc->shared->mu);
    --sc->shared->open_callbacks;
    sc->shared->cv.notify_all();
    sc->completed = true;  // the last touch of sc
}

// Finds the socket of nc's connection for the watch; returns the url of the server it reached
// ("" unknown).
std::string adopt_link(natsConnection* nc, Shared* shared) {
    char* ip = nullptr;
    int port = 0;
    char url[256] = "";
    if (natsConnection_GetLocalIPAndPort(nc, &ip, &port) == NATS_OK &&
        natsConnection_GetConnectedUrl(nc, url, sizeof url) == NATS_OK) {
        shared->link.adopt(ip, port, url);
    } else {
        shared->link.release();
    }
    std::free(ip);
    return url;
}

// The current connection ended (nc's disconnection or close, whichever is heard first): the
// pinger tells the sink and reconnects (it alone tells the sink of losses and reconnections, so
// that they come in order). The end of a connection given up before is no news.
void lose(natsConnection* nc, Shared* shared) {
    {
        // What was sent is lost with the connection: nothing is on its way any more.
        std::lock_guard lock(shared->sent_mu);
        if (nc != shared->current.load() || !shared->connected) return;
        shared->connected = false;
        shared->answered = shared->written;
        {
            std::lock_guard gate(shared->gate_mu);
            shared->phase = Phase::Down;
            shared->lost = true;
            shared->gate_cv.notify_all();
        }
        shared->link.release();
        shared->ping_cv.notify_all();
    }
}

void on_disconnected(natsConnection* nc, void* closure) {
    lose(nc, static_cast<Shared*>(closure));
}

void on_closed(natsConnection* nc, void* closure) {
    auto* shared = static_cast<Shared*>(closure);
    lose(nc, shared);
    std::lock_guard lock(shared->mu);
    --shared->open_callbacks;
    shared->cv.notify_all();
}

void on_error(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
    auto* shared = static_cast<Shared*>(closure);
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    std::string what = text != nullptr && *text != 0 ? text : natsStatus_GetText(status);
    std::lock_guard lock(shared->mu);
    if (shared->sink != nullptr) shared->sink->on_refused(what);
}

// How a connection failed: the login refused, the network at its connection limit, or no server
// reached (or none that took the login in time).
enum class Failure { LoginRefused, Full, Unreachable };

// The client library's account of the last failure of this thread without the source place it
// starts with ("(conn.c:1905): Authentication Timeout" -> "Authentication Timeout"): the
// server's own reason when it sent one; "" none.
std::string last_error_text() {
    const char* last = nats_GetLastError(nullptr);
    std::string_view text = last != nullptr ? last : "";
    if (const size_t place_end = text.find("): ");
        text.starts_with('(') && place_end != std::string_view::npos) {
        text.remove_prefix(place_end + 3);
    }
    return std::string(text);
}

// Whether the server closed the connection (s) after its greeting without a word about the login.
// A server refuses a connection beyond its limit ("maximum connections exceeded") and cuts a login
// not finished within its authorization time-out ("Authentication Timeout") alike: it greets the
// connection, says why and closes it. When that came before the client library read the greeting,
// the library reports only that no answer to the login came: on a real server at its limit, seven
// tries in eight when idle and twelve in thirteen on busy cores. A server shutting down closes the
// connections it has just greeted too.
bool closed_unanswered(natsStatus s) {
    return s == NATS_PROTOCOL_ERROR && last_error_text() == "Expected 'PONG', got ''";
}

// The pause between tries of connect_until_answered: at a server at its limit a try takes about
// a millisecond.
constexpr auto kUnansweredPause = std::chrono::milliseconds(10);

// Connects with opts into *nc. A server that closed the connection unanswered is tried again
// until it answers, while less than budget_ms have passed since the first try: a server at its
// connection limit says so within a few dozen tries, a login that came late may come in time, and
// a server shutting down has closed its port. A login cut for time after the whole budget is
// not tried again here.
natsStatus connect_until_answered(natsConnection** nc, natsOptions* opts, unsigned budget_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    natsStatus s = natsConnection_Connect(nc, opts);
    while (closed_unanswered(s) && std::chrono::steady_clock::now() + kUnansweredPause < end) {
        std::this_thread::sleep_for(kUnansweredPause);
        s = natsConnection_Connect(nc, opts);
    }
    return s;
}

// How a connection as login to the servers of url failed (s), and why in *text: the server's
// reason where it gave one. Only a server that said so is at its connection limit; one that closed
// the connection unanswered to the end (connect_until_answered) was not reached.
Failure connect_failure(natsStatus s, const std::string& login, const std::string& url,
                        std::string* text) {
    if (s == NATS_CONNECTION_AUTH_FAILED) {
        *text = "the network refused login '" + login + "': wrong name or password";
        return Failure::LoginRefused;
    }
    const std::string reason = last_error_text();
    if (reason.find("maximum connections exceeded") != std::string::npos) {
        *text = "the network at " + url +
                " refuses more connections: maximum connections exceeded (the limit counts the "
                "connections of every login together)";
        return Failure::Full;
    }
    *text = "cannot reach the network at " + url + ": ";
    if (closed_unanswered(s)) {
        *text += "the server closed the connection before it answered the login";
    } else {
        *text += reason.empty() ? natsStatus_GetText(s) : reason;
    }
    return Failure::Unreachable;
}

// Remembers the servers the cluster announced to nc (the client library's discovered servers:
// those it was told of beyond the ones it was given) in announced.
void remember_announced(natsConnection* nc, AnnouncedServers* announced) {
    std::vector<std::string> servers;
    char** urls = nullptr;
    int count = 0;
    if (nc == nullptr || natsConnection_GetDiscoveredServers(nc, &urls, &count) != NATS_OK) return;
    for (int i = 0; i < count; ++i) {
        servers.emplace_back(urls[i]);
        std::free(urls[i]);
    }
    std::free(urls);
    announced->add(servers);
}

// The cluster told the connection of more servers (a node joined, or came back).
void on_discovered(natsConnection* nc, void* closure) {
    remember_announced(nc, static_cast<AnnouncedServers*>(closure));
}

class NatsTransport final : public Transport {
    struct Sub {
        natsSubscription* sub = nullptr;
        std::unique_ptr<SubClosure> closure;
    };

    std::string failure_text(natsStatus s, const Envelope& e) const {
        if (s == NATS_MAX_PAYLOAD) {
            return "record of " + std::to_string(e.body_length) +
                   " bytes is larger than the network's limit of " + std::to_string(max_payload_) +
                   " bytes";
        }
        if (s == NATS_CONNECTION_DISCONNECTED || s == NATS_CONNECTION_CLOSED) {
            return "the connection to the network was lost";
        }
        return std::string("the network did not take the record: ") + natsStatus_GetText(s);
    }

    // A publish was refused: a refusal for the loss of the connection makes the transport lost.
    // The connection is open (nc_ set) when this is called: closed by the client library, it was
    // lost.
    natsStatus refused(natsStatus s) {
        if (s != NATS_CONNECTION_CLOSED && s != NATS_CONNECTION_DISCONNECTED) return s;
        shared_->lost = true;
        return NATS_CONNECTION_DISCONNECTED;
    }

    // Whether a publish may go to the connection now (Phase), conn holding conn_mu_ shared:
    // while it is back but the sink has not heard so yet, waits (unlocking conn meanwhile).
    natsStatus pass_gate(std::shared_lock<std::shared_mutex>& conn) {
        for (;;) {
            const Phase phase = shared_->phase.load();
            if (phase == Phase::Up) return NATS_OK;
            if (phase == Phase::Down) return refused(NATS_CONNECTION_DISCONNECTED);
            if (shared_->reopener.load() == std::this_thread::get_id()) return NATS_OK;
            conn.unlock();
            {
                std::unique_lock gate(shared_->gate_mu);
                shared_->gate_cv.wait(gate, [this] { return shared_->phase != Phase::Reopening; });
            }
            conn.lock();
            if (nc_ == nullptr) return NATS_CONNECTION_CLOSED;
        }
    }

    // Whether a message of length bytes can be held for a later send (held_): NATS_OK, or why not.
    // A message held while the connection is lost would leave on the next connection.
    natsStatus check(size_t length) {
        std::shared_lock conn(conn_mu_);
        if (nc_ == nullptr) return NATS_CONNECTION_CLOSED;
        if (static_cast<long long>(length) > max_payload_) return NATS_MAX_PAYLOAD;
        if (shared_->phase.load() == Phase::Down ||
            natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED)
            return refused(NATS_CONNECTION_DISCONNECTED);
        return NATS_OK;
    }

    // Publishes subject's message; at_once sends it now with everything buffered before it.
    natsStatus send(const char* subject, const char* reply, const char* data, size_t length,
                    bool at_once) {
        std::shared_lock conn(conn_mu_);
        if (nc_ == nullptr) return NATS_CONNECTION_CLOSED;
        if (static_cast<long long>(length) > max_payload_) return NATS_MAX_PAYLOAD;
        if (shared_->phase.load() != Phase::Up) {
            if (natsStatus s = pass_gate(conn); s != NATS_OK) return s;
        }
        count_sent(length);
        const int size = static_cast<int>(length);
        natsStatus s;
        if (at_once) {
            natsMsg* msg = nullptr;
            s = natsMsg_Create(&msg, subject, reply, data, size);
            if (s == NATS_OK) s = natsConn_publish(nc_, msg, reply, true);
            natsMsg_Destroy(msg);
        } else if (reply != nullptr) {
            s = natsConnection_PublishRequest(nc_, subject, reply, data, size);
        } else {
            s = natsConnection_Publish(nc_, subject, data, size);
        }
        return s == NATS_OK ? s : refused(s);
    }

    // Counts length bytes as sent (see the top); while the connection is lost the publish is
    // refused and nothing counts.
    void count_sent(size_t length) {
        std::lock_guard lock(shared_->sent_mu);
        if (!shared_->connected) return;
        shared_->written += length;
        if (length > kLargeRecord) shared_->large_end = shared_->written;
    }

    // Sends the held message: at once at the burst's end, and also while the burst is young (see
    // Held), so that the receiver starts on it while the rest is still being built.
    natsStatus send_held_message(bool burst_end) {
        held_.waiting = false;
        held_.burst_bytes += held_.payload.size();
        bool at_once = burst_end;
        if (!burst_end && held_.burst_bytes > held_.flush_at) {
            at_once = true;
            held_.flush_at =
                held_.step > kLastFlushStep ? SIZE_MAX : held_.burst_bytes + held_.step;
            held_.step *= 2;
        }
        const natsStatus s =
            send(held_.subject.c_str(), held_.reply.empty() ? nullptr : held_.reply.c_str(),
                 held_.payload.data(), held_.payload.size(), at_once);
        if (held_.payload.capacity() > kKeptPayload) std::string().swap(held_.payload);
        return s;
    }

    // Whether a buffered record of length bytes (its payload) can join the held message into one
    // bundle: both are records without answer subject to one address that reads bundles, the held
    // message is not due to leave at once (see Held), and the bundle stays within kBundleBytes.
    bool joins_held(const Envelope& e, size_t length) const {
        if (!held_.waiting || !held_.bundles || !e.may_bundle || e.plain || !e.reply.empty() ||
            e.subject != held_.subject ||
            held_.burst_bytes + held_.payload.size() > held_.flush_at) {
            return false;
        }
        const bool bundle = held_.payload[0] == static_cast<char>(WIRE_BUNDLE);
        const size_t size = held_.payload.size() + (bundle ? 0 : WIRE_BUNDLE_HEAD + 2) + 2 + length;
        return static_cast<long long>(size) <= std::min<long long>(kBundleBytes, max_payload_);
    }

    // A publish of the holding thread: a buffered record joins the held records to its address;
    // otherwise what was held goes first, and a buffered publish is held in turn.
    natsStatus publish_holding(const Envelope& e, const char* data, size_t length, bool at_once) {
        std::lock_guard lock(held_mu_);
        ++held_.publishes;
        if (!at_once && joins_held(e, length) && check(length) == NATS_OK) {
            wire_bundle_add(&held_.payload, data, length);
            return NATS_OK;
        }
        natsStatus s = held_.waiting ? send_held_message(false) : NATS_OK;
        if (s != NATS_OK) return s;
        if (at_once) {
            return send(e.subject.data(), e.reply.empty() ? nullptr : e.reply.data(), data, length,
                        true);
        }
        s = check(length);
        if (s != NATS_OK) return s;
        held_.subject.assign(e.subject);
        held_.reply.assign(e.reply);
        held_.payload.assign(data, length);
        held_.bundles = e.may_bundle && !e.plain && e.reply.empty() &&
                        e.subject.starts_with(WIRE_RECORD_SUBJECT);
        held_.waiting = true;
        return NATS_OK;
    }

  public:
    NatsTransport() : shared_(new Shared) {}
    ~NatsTransport() override {
        close();
        delete shared_;
    }

    bool connect(const ConnectParams& p, TransportSink* sink, ConnectFailure* failure,
                 std::string* error) override {
        natsOptions* opts = nullptr;
        std::string name = "carrow " + p.login;
        // Every server of the list, tried in the order given (the machine's own node first) at
        // the start; at a reconnection the lost one comes last (reconnect).
        servers_ = ini_list(p.url);
        url_ = p.url;
        login_ = p.login;
        connect_timeout_ms_ = p.connect_timeout_ms;
        announced_ = &AnnouncedServers::of(p.url);
        natsStatus s = natsOptions_Create(&opts);
        if (s == NATS_OK) s = set_servers(opts, servers_);
        if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
        if (s == NATS_OK)
            s = natsOptions_SetUserInfo(opts, p.login.c_str(), p.network_password.c_str());
        if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
        if (s == NATS_OK) s = natsOptions_SetTimeout(opts, p.connect_timeout_ms);
        // The transport reconnects itself (see the top).
        if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, false);
        if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
        if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, kLibraryPingMs);
        if (s == NATS_OK && !p.tls_ca.empty()) {
            s = natsOptions_SetSecure(opts, true);
            if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(opts, p.tls_ca.c_str());
        }
        if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, on_disconnected, shared_);
        if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, on_closed, shared_);
        if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, on_error, shared_);
        if (s == NATS_OK) s = natsOptions_SetDiscoveredServersCB(opts, on_discovered, announced_);
        if (s != NATS_OK) {
            natsOptions_Destroy(opts);
            *failure = ConnectFailure::Unreachable;
            *error = std::string("cannot set up the network connection: ") + natsStatus_GetText(s);
            return false;
        }
        {
            std::lock_guard lock(shared_->mu);
            shared_->sink = sink;
            shared_->open_callbacks = 1;  // the connection's closed callback
        }
        s = connect_until_answered(&nc_, opts, p.connect_timeout_ms);
        if (s == NATS_OK) {
            opts_ = opts;
            max_payload_ = natsConnection_GetMaxPayload(nc_);
            *failure = ConnectFailure::None;
            connected_url_ = adopt_link(nc_, shared_);
            remember_announced(nc_, announced_);
            {
                std::lock_guard lock(shared_->sent_mu);
                shared_->current = nc_;
                shared_->phase = Phase::Up;
                shared_->connected = true;
            }
            watch_stop_ = false;
            const unsigned interval_ms = p.ping_interval_ms, max_out = p.max_pings_out;
            const unsigned reconnect_wait_ms = p.reconnect_wait_ms;
            pinger_ = std::thread([this, interval_ms, max_out, reconnect_wait_ms] {
                ping(interval_ms, interval_ms * max_out, reconnect_wait_ms);
            });
            watch_ = std::thread([this, interval_ms, max_out] { watch(interval_ms, max_out); });
            return true;
        }
        natsOptions_Destroy(opts);
        {
            std::lock_guard lock(shared_->mu);
            shared_->sink = nullptr;
        }
        nc_ = nullptr;
        park(shared_, &retired_);
        shared_ = new Shared;
        *failure = connect_failure(s, p.login, p.url, error) == Failure::LoginRefused
                       ? ConnectFailure::Refused
                       : ConnectFailure::Unreachable;
        return false;
    }

    bool lost() const override { return shared_->lost.load(); }

    bool publish(const Envelope& e, bool at_once, std::string* error) override {
        // The payload is built here: the prefix, then the body (wire_format.h).
        thread_local std::string payload;
        const char* data = reinterpret_cast<const char*>(e.body);
        size_t length = e.body_length;
        if (!e.plain) {
            payload.clear();
            wire_encode_prefix(e, &payload);
            payload.append(data, length);
            data = payload.data();
            length = payload.size();
        }
        const natsStatus s =
            std::this_thread::get_id() == hold_thread_.load()
                ? publish_holding(e, data, length, at_once)
                : send(e.subject.data(), e.reply.empty() ? nullptr : e.reply.data(), data, length,
                       at_once);
        if (payload.capacity() > kKeptPayload) std::string().swap(payload);
        if (s == NATS_OK) return true;
        *error = failure_text(s, e);
        return false;
    }

    void hold_publishes_of(std::thread::id thread) override { hold_thread_ = thread; }

    void send_held() override {
        if (std::this_thread::get_id() != hold_thread_.load()) return;
        std::lock_guard lock(held_mu_);
        if (held_.waiting) (void)send_held_message(true);
        held_.burst_bytes = held_.flush_at = 0;
        held_.step = kFirstFlushStep;
    }

    void send_waiting() override {
        std::lock_guard lock(held_mu_);
        if (held_.waiting && held_.publishes == waiting_seen_) (void)send_held_message(true);
        waiting_seen_ = held_.publishes;
    }

    bool subscribe(const std::string& subject, SubKind kind, std::string* error) override {
        std::shared_lock conn(conn_mu_);
        std::lock_guard lock(subs_mu_);
        if (nc_ == nullptr) {
            *error = "the connection is closed";
            return false;
        }
        if (subs_.count(subject) != 0) return true;
        Sub sub{nullptr, std::make_unique<SubClosure>(shared_, kind)};
        // While the connection is lost the subscription waits for the next one (reconnect).
        const natsStatus s = shared_->phase.load() == Phase::Down ? NATS_CONNECTION_CLOSED
                                                                  : open_sub(nc_, subject, &sub);
        if (s != NATS_OK && s != NATS_CONNECTION_CLOSED && s != NATS_CONNECTION_DISCONNECTED) {
            *error = "cannot subscribe to " + subject + ": " + natsStatus_GetText(s);
            return false;
        }
        if (s == NATS_OK) {
            std::lock_guard shared_lock(shared_->mu);
            ++shared_->open_callbacks;
        }
        subs_[subject] = std::move(sub);
        return true;
    }

    void unsubscribe(const std::string& subject) override {
        std::shared_lock conn(conn_mu_);
        std::lock_guard lock(subs_mu_);
        auto it = subs_.find(subject);
        if (it == subs_.end()) return;
        close_sub(it->second);
        subs_.erase(it);
    }

    void flush(unsigned timeout_ms) override {
        std::shared_lock conn(conn_mu_);
        if (nc_ != nullptr) natsConnection_FlushTimeout(nc_, timeout_ms);
    }

    long long max_payload() const override { return max_payload_; }

    long long dropped() override {
        std::lock_guard lock(subs_mu_);
        long long total = dropped_before_;
        for (auto& [subject, s] : subs_)
            total += s.sub != nullptr ? sub_dropped(s.sub) : 0;
        return total;
    }

    void close() override {
        send_held();
        {
            std::lock_guard lock(shared_->mu);  // waits for a sink call in progress
            shared_->sink = nullptr;
        }
        {
            // No reconnection from now on.
            std::lock_guard lock(watch_mu_);
            watch_stop_ = true;
            watch_cv_.notify_all();
        }
        {
            // Closing wakes requests that wait, so that they leave the shared lock.
            std::shared_lock conn(conn_mu_);
            if (nc_ == nullptr) return;
            shared_->current = nullptr;
            std::lock_guard lock(subs_mu_);
            for (auto& [subject, s] : subs_)
                close_sub(s);
            subs_.clear();
            natsConnection_Close(nc_);  // also ends a ping that waits
        }
        {
            std::lock_guard lock(shared_->sent_mu);
            shared_->ping_cv.notify_all();  // the pinger sees watch_stop_
        }
        if (pinger_.joinable()) pinger_.join();
        if (watch_.joinable()) watch_.join();
        shared_->connected = false;
        shared_->link.release();
        std::unique_lock conn(conn_mu_);  // waits for publishers and requests in progress
        if (nc_ == nullptr) return;
        bool confirmed;
        {
            std::unique_lock lock(shared_->mu);
            confirmed = shared_->cv.wait_for(lock, kCloseWait,
                                             [this] { return shared_->open_callbacks <= 0; });
        }
        natsConnection_Destroy(nc_);
        nc_ = nullptr;
        natsOptions_Destroy(opts_);
        opts_ = nullptr;
        if (confirmed) {
            retired_.clear();
            shared_->open_callbacks = 0;
        } else {
            park(shared_, &retired_);
            shared_ = new Shared;
        }
    }

  private:
    // Pings the server every interval_ms while the connection is up, one ping at a time (an
    // answer counts until answer_ms), noting each answer and the bytes sent before the ping.
    // While the connection is lost, tells the sink and reconnects: at once, then every
    // reconnect_wait_ms.
    void ping(unsigned interval_ms, unsigned answer_ms, unsigned reconnect_wait_ms) {
        Shared& sh = *shared_;
        bool told_up = true;  // what the sink heard last: the connection is up
        std::unique_lock lock(sh.sent_mu);
        while (!stopping()) {
            const auto start = std::chrono::steady_clock::now();
            if (!sh.connected) {
                lock.unlock();
                if (told_up) {
                    std::lock_guard sink(sh.mu);
                    if (sh.sink != nullptr) sh.sink->on_disconnected();
                    told_up = false;
                }
                const bool back = reconnect(&told_up);
                lock.lock();
                if (!back) {
                    sh.ping_cv.wait_until(lock, start + std::chrono::milliseconds(reconnect_wait_ms),
                                          [&] { return stopping(); });
                }
                continue;
            }
            const uint64_t mark = sh.written;
            lock.unlock();
            bool answered = false;
            {
                std::shared_lock conn(conn_mu_);
                answered = nc_ != nullptr && natsConnection_FlushTimeout(nc_, answer_ms) == NATS_OK;
            }
            if (answered) sh.last_answer_ns = steady_ns();
            lock.lock();
            if (answered && sh.connected && mark > sh.answered) sh.answered = mark;
            sh.ping_cv.wait_until(lock, start + std::chrono::milliseconds(interval_ms),
                                  [&] { return stopping() || !sh.connected; });
        }
    }

    // Sets the servers of opts, tried in the order given.
    static natsStatus set_servers(natsOptions* opts, const std::vector<std::string>& servers) {
        std::vector<const char*> texts;
        for (const std::string& server : servers)
            texts.push_back(server.c_str());
        return natsOptions_SetServers(opts, texts.data(), static_cast<int>(texts.size()));
    }

    // Makes a subscription to subject on nc for sub (its closure set): what any subscription of
    // the transport is. Under subs_mu_.
    natsStatus open_sub(natsConnection* nc, const std::string& subject, Sub* sub) {
        natsStatus s = natsConnection_Subscribe(&sub->sub, nc, subject.c_str(), on_nats_message,
                                                sub->closure.get());
        // Records are bounded (what goes beyond is dropped and counted); presence is small.
        const SubKind kind = sub->closure->kind;
        if (s == NATS_OK && (kind == SubKind::Records || kind == SubKind::Answers)) {
            s = natsSubscription_SetPendingLimits(sub->sub, -1,
                                                  static_cast<int>(kTransportPendingBytes));
        }
        if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub->sub, on_sub_complete,
                                                                sub->closure.get());
        if (s != NATS_OK && sub->sub != nullptr) {
            natsSubscription_Unsubscribe(sub->sub);
            natsSubscription_Destroy(sub->sub);
            sub->sub = nullptr;
            // A callback may still hold the closure: a fresh one takes its place.
            auto fresh = std::make_unique<SubClosure>(sub->closure->shared, kind);
            sub->closure.swap(fresh);
            retired_.push_back(std::move(fresh));
        }
        return s;
    }

    // Ends sub's subscription, if it was made, keeping its count of drops; its closure is
    // retired (a callback may still hold it). Under subs_mu_.
    void close_sub(Sub& sub) {
        if (sub.sub == nullptr) return;
        dropped_before_ += sub_dropped(sub.sub);
        natsSubscription_Unsubscribe(sub.sub);
        natsSubscription_Destroy(sub.sub);
        sub.sub = nullptr;
        const SubKind kind = sub.closure->kind;
        retired_.push_back(std::move(sub.closure));
        sub.closure = std::make_unique<SubClosure>(shared_, kind);
    }

    // Opens a new connection (see the top) and puts it in the lost one's place: its
    // subscriptions made again, then the sink told (*told_up) while other threads' publishes
    // wait (see the top), unless it was lost again meanwhile. False when no server took it; the
    // sink hears why.
    bool reconnect(bool* told_up) {
        {
            std::lock_guard lock(shared_->mu);
            ++shared_->open_callbacks;  // the new connection's closed callback
        }
        {
            // What the lost connection was told last, should its callback not have run yet.
            std::shared_lock conn(conn_mu_);
            remember_announced(nc_, announced_);
        }
        const std::vector<std::string> servers =
            failover_servers(servers_, announced_->list(), without_scheme(connected_url_));
        natsConnection* fresh = nullptr;
        natsStatus s = set_servers(opts_, servers);
        if (s == NATS_OK) s = connect_until_answered(&fresh, opts_, connect_timeout_ms_);
        if (s != NATS_OK) {
            std::string text;
            const Failure failure = connect_failure(s, login_, url_, &text);
            std::lock_guard lock(shared_->mu);
            --shared_->open_callbacks;
            if (shared_->sink == nullptr) return false;
            if (failure == Failure::Unreachable) {
                shared_->sink->on_reconnect_failed(servers);
            } else {
                shared_->sink->on_reconnect_refused(failure == Failure::LoginRefused
                                                        ? ConnectFailure::Refused
                                                        : ConnectFailure::Unreachable,
                                                    text);
            }
            return false;
        }
        remember_announced(fresh, announced_);
        natsConnection* old = fresh;  // what is closed after the switch
        int made = 0;
        {
            std::unique_lock conn(conn_mu_);
            std::lock_guard lock(subs_mu_);
            if (!stopping()) {
                std::erase_if(retired_, [](const auto& c) { return c->completed.load(); });
                for (auto& [subject, sub] : subs_) {
                    close_sub(sub);
                    // One that fails waits for the next connection, like one made while lost.
                    made += open_sub(fresh, subject, &sub) == NATS_OK;
                }
                std::swap(old, nc_);
                max_payload_ = natsConnection_GetMaxPayload(fresh);
                {
                    std::lock_guard sent(shared_->sent_mu);
                    shared_->current = fresh;
                    shared_->connected = true;
                }
                std::lock_guard gate(shared_->gate_mu);
                shared_->phase = Phase::Reopening;
                shared_->reopener = std::this_thread::get_id();
            }
        }
        natsConnection_Close(old);
        natsConnection_Destroy(old);
        if (old == fresh) return true;  // the transport closes
        {
            std::lock_guard lock(shared_->mu);
            shared_->open_callbacks += made;
        }
        connected_url_ = adopt_link(fresh, shared_);
        // It may have ended before it became current, unnoticed.
        if (natsConnection_IsClosed(fresh)) lose(fresh, shared_);
        bool back;
        {
            std::lock_guard gate(shared_->gate_mu);
            back = shared_->phase == Phase::Reopening;
            if (back) shared_->lost = false;
        }
        if (back) {
            std::lock_guard lock(shared_->mu);
            if (shared_->sink != nullptr) shared_->sink->on_reconnected(connected_url_);
            *told_up = true;
        }
        std::lock_guard gate(shared_->gate_mu);
        if (shared_->phase == Phase::Reopening) shared_->phase = Phase::Up;
        shared_->reopener = std::thread::id();
        shared_->gate_cv.notify_all();
        return true;
    }
    bool stopping() {
        std::lock_guard lock(watch_mu_);
        return watch_stop_;
    }

    // Judges the connection twice every interval_ms (liveness.h) and cuts it when it was silent
    // for max_out ping intervals. A connection that is being reconnected is the client
    // library's.
    void watch(unsigned interval_ms, unsigned max_out) {
        const unsigned round_ms = std::max(interval_ms / 2, 1u);
        Liveness liveness(round_ms, 2 * max_out);
        int64_t last_round = steady_ns();
        std::unique_lock lock(watch_mu_);
        while (!watch_stop_) {
            lock.unlock();
            const auto now = std::chrono::steady_clock::now();
            const int64_t round = now.time_since_epoch().count();
            LinkCounters counters;
            const bool known = shared_->link.counters(&counters);
            const bool answered =
                shared_->last_answer_ns.load() > last_round ||
                (!known && shared_->last_message_ns.load(std::memory_order_relaxed) > last_round);
            last_round = round;
            bool large;
            {
                std::lock_guard sent(shared_->sent_mu);
                large = shared_->large_end > shared_->answered;
            }
            if (!shared_->connected) {
                liveness.restart();
            } else if (liveness.round(now, known ? &counters : nullptr, answered, large) ==
                           Liveness::Verdict::Stale &&
                       !shared_->link.cut()) {
                std::shared_lock conn(conn_mu_);
                if (nc_ != nullptr) {
                    char error[] = "'Stale Connection'";
                    natsConn_processErr(nc_, error, static_cast<int>(sizeof error - 1));
                }
            }
            lock.lock();
            watch_cv_.wait_until(lock, now + std::chrono::milliseconds(round_ms),
                                 [this] { return watch_stop_; });
        }
    }

    static long long sub_dropped(natsSubscription* sub) {
        int64_t n = 0;
        return natsSubscription_GetDropped(sub, &n) == NATS_OK ? n : 0;
    }

    Shared* shared_;
    std::shared_mutex conn_mu_;  // exclusive while the connection is closed or replaced
    natsConnection* nc_ = nullptr;
    // The options of every connection (the servers' order set for each), the url, its servers,
    // those announced to the process's connections made from it, the one the connection reached,
    // the login and its connect time-out (for reconnect).
    natsOptions* opts_ = nullptr;
    std::string url_;
    std::vector<std::string> servers_;
    AnnouncedServers* announced_ = nullptr;
    std::string connected_url_;
    std::string login_;
    unsigned connect_timeout_ms_ = 0;
    // The server's limit, read at connection. Servers of one site share the configuration, so a
    // reconnection keeps it.
    long long max_payload_ = 0;
    std::mutex subs_mu_;
    // Every subscription of the transport; sub null while it waits for a connection.
    std::map<std::string, Sub> subs_;
    long long dropped_before_ = 0;  // by subscriptions since ended
    std::vector<std::unique_ptr<SubClosure>> retired_;
    std::mutex watch_mu_;
    std::condition_variable watch_cv_;
    bool watch_stop_ = false;
    std::thread pinger_;
    std::thread watch_;
    // The thread whose buffered publishes are held (hold_publishes_of), and the one it holds:
    // touched by that thread, and by send_waiting, under held_mu_.
    std::atomic<std::thread::id> hold_thread_{};
    std::mutex held_mu_;
    uint64_t waiting_seen_ = 0;  // held_.publishes at the last send_waiting
    // A burst's first message leaves as soon as the next one is published, then one each time
    // the burst has grown by 2, 4, 8 and 16 KiB more; after that the client library writes when
    // its buffer fills, and the rest leaves at the burst's end. The receiver gets to work at once,
    // and a long burst takes only a few writes more. Between these writes, consecutive records to
    // one address that reads bundles gather into one: the network and both ends then handle one
    // message for many records.
    struct Held {
        std::string subject, reply, payload;
        bool waiting = false;
        bool bundles = false;    // a record to an address that reads bundles: others may join
        size_t burst_bytes = 0;  // sent in the burst so far
        size_t flush_at = 0;     // a held message leaves at once when burst_bytes passes this
        size_t step = kFirstFlushStep;
        uint64_t publishes = 0;  // of the holding thread so far
    } held_;

  public:
    NatsTransport(const NatsTransport&) = delete;
    NatsTransport& operator=(const NatsTransport&) = delete;
};

}  // namespace

std::unique_ptr<Transport> nats_transport_create() {
    return std::make_unique<NatsTransport>();
}

}  // namespace carrow
