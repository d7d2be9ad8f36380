// One opening of the library: settings, login, the registered service, sending and answering,
// presence, and the callback thread. The C API (api.cc) works on the process's endpoint; tests
// may make more endpoints on the in-process bus to play peers. Every member may be called from
// any thread; failures leave their reason in last_error (last_error.h). Implemented in
// endpoint.cc (opening, login, registration, close), endpoint_send.cc and endpoint_receive.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/carrow/carrow.h"
#include "platform/carrow/directory.h"
#include "platform/carrow/dispatcher.h"
#include "platform/carrow/drop_log.h"
#include "platform/carrow/outage_log.h"
#include "platform/carrow/presence.h"
#include "platform/carrow/record.h"
#include "platform/carrow/requests.h"
#include "platform/carrow/settings.h"
#include "platform/carrow/transport.h"
#include "platform/carrow/wire_format.h"

namespace carrow {

// What a send or post to one address needs; kept per address until the login or the service
// changes.
struct Route {
    std::shared_ptr<Transport> transport;
    std::string subject;  // cw.<to>.<from>
    std::string target;   // the destination's address text
    std::string login;    // the destination's login: it alone answers requests
    // cwa.<own login>.<login>.<instance>. : a token completes the answer subject of a request
    std::string reply_prefix;
    bool own = false;  // the destination is this process's own address
    // Whether the destination reads bundles, as last asked: Presence::generation() << 1 | answer
    // (0: not asked yet), and until when a true answer holds (Presence::Clock's count), written
    // before it.
    mutable std::atomic<uint64_t> bundles{0};
    mutable std::atomic<int64_t> bundles_until{0};
};

class Endpoint final : public TransportSink {
  public:
    Endpoint() = default;
    ~Endpoint() override;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // The operations of the C API of the same names (carrow.h).
    bool open(const std::string& ini_path);
    std::string ini_path();
    bool identify(const char* name, const char* password, const char* extra);
    bool set_ping(unsigned ms);
    bool register_callback(const char* service, CommServCallback callback);
    bool set_service_password(const char* password, const char* extra, const char* third);
    int address_held(const char* address);
    void close();
    bool post(CommServMsg* msg);
    // Sends now what the callback thread has posted and holds (Transport::send_held); on any
    // other thread nothing is held.
    void send_posted();
    // For a process that ends without closing (a fatal stop): what the calling thread posted and
    // holds leaves, and the connection sends what it buffered, for at most a second, so that the
    // records posted before the end (an alert, a report) still reach the network. Nothing is
    // closed or said goodbye to, and no callback runs.
    void flush_posted();
    int send(CommServMsg* msg, CommServMsg* reply);
    bool asynch_send(CommServMsg* msg, CommServReplyHandler handler, void* context);
    bool reply(CommServMsg* request, CommServMsg* answer);
    bool prepare_log_event(CommServMsg* msg, int level, const char* category, const char* name,
                           const char* text, int number);
    bool exec_command(const char* text);
    bool group_contains(const char* group, const char* name);

    // TransportSink.
    void on_message(SubKind kind, const Envelope& e) override;
    void on_record_held(HeldMessage message) override;
    void on_disconnected() override;
    void on_reconnected(const std::string& server) override;
    void on_refused(const std::string& text) override;
    // Says a refusal (log line, notification 0xFF11 or 0xFF17 as at login) when the refusals
    // begin and when their reason changes; on_reconnected says when the login is taken again.
    void on_reconnect_refused(ConnectFailure failure, const std::string& text) override;
    // Says, a while after the loss, that no server answers (outage_log.h).
    void on_reconnect_failed(const std::vector<std::string>& servers) override;

  private:
    using RoutePtr = std::shared_ptr<const Route>;

    // The route to msg's address, from the record's own cache when it is still current; null,
    // with the reason in last_error, for an invalid address or without a login.
    RoutePtr route_to(CommServMsg* msg);
    // False, with the reason in last_error, when e's body is over the network's limit.
    bool fits(const Route& route, const Envelope& e);
    // Whether records to route's destination may travel in bundles now (Presence::reads_bundles):
    // asked again when the generation changed or a true answer's time ran out.
    bool reads_bundles(const Route& route);
    bool publish(const Route& route, Envelope& e, bool at_once);
    uint32_t next_send_id();
    // Answers once: false when route was answered already or the answer could not be sent.
    bool publish_answer(ReplyRoute& route, const CommServMsg* answer);
    // Sends e as the answer on route (a relayed answer too).
    bool send_answer(ReplyRoute& route, Envelope e);
    // Sends e as a request on route with a fresh token, done receiving the outcome; false (the
    // reason in last_error, done not called) when it could not be sent.
    bool start_request(const Route& route, Envelope& e, bool at_once, Completion done);
    // Drops a record or answer that came from the network from sender (a login, "" unknown),
    // with a log line saying why (drop_log.h).
    void drop(std::string_view sender, std::string_view subject, const char* why);
    // Reports records dropped since the last report (a log line with the count).
    void report_dropped();
    // A heartbeat arrived on a presence subject: it answers a holder check that waits for it.
    void holder_heard(const Envelope& e);
    // Tells peers of followed logins to answer with their heartbeats (after a reconnection).
    void query_followed();
    void forget_routes_locked();
    // Closes the connections that login changes made inside callbacks left open (retired_).
    void close_retired();
    void deliver(Item& item);
    // Reads a held record, or bundle of records, and delivers it (on the callback thread).
    void deliver_held(const HeldMessage& held);
    // Checks a record that came from the network and delivers it (on the callback thread).
    void deliver_received(const Envelope& e);
    void forward(CommServMsg* msg, const std::string& sender,
                 const std::shared_ptr<ReplyRoute>& reply_route);
    void on_record(const Envelope& e);
    // A record subject (cw.<to-login>.<to-service>.<from-login>.<from-service>) as the checks
    // of accept_record read it: read once for all records of a bundle, which share it.
    struct RecordSubject {
        explicit RecordSubject(std::string_view subject);
        std::string_view t[5];
        bool split = false;         // of the record form
        bool sender_valid = false;  // t[3] and t[4] make a valid address
        // Both addresses ("LOGIN.service"), runs of the subject itself.
        std::string_view to, sender;
    };
    // Checks a record that came from the network and fills item with it; false when it is not
    // for the program (a malformed one is logged as dropped) or no memory is left.
    bool accept_record(const Envelope& e, Item& item);
    // The same for a record of subject; the sender's sign of life is noted unless *alive_noted,
    // which is set then (the records of one bundle note it once).
    bool accept_record(const Envelope& e, const RecordSubject& subject, bool* alive_noted,
                       Item& item);
    void on_answer(const Envelope& e);
    void follow(std::string_view login);
    void notify(uint16_t code, const std::vector<std::string>& texts);
    void publish_presence(bool goodbye);
    // Expiry of presence waits for what is on its way to this process: heartbeats travel behind
    // every record sent to it before them, and a process busy with a flood from one peer hears
    // the heartbeats of the others late. When an address is overdue a probe goes round the
    // network to this process itself (an answer subject of its own, body: the steady clock's
    // nanoseconds at sending); once it is back, every heartbeat sent before it has been heard,
    // and the addresses silent since before its sending are gone.
    bool send_probe(std::chrono::steady_clock::time_point now);
    void on_probe(const Envelope& e);
    void subscribe_login(Transport& t, const std::string& login, const std::string& service);
    void tick_loop();
    bool trusted(const std::string& login);
    unsigned ping_locked() const;
    std::string own_service_locked() const;

    std::mutex identify_mu_;  // one login change at a time
    std::mutex mu_;           // guards the fields below up to the dispatcher
    bool opened_ = false;
    std::string open_failure_;  // why the last open failed; "" after a successful one
    std::string ini_path_;
    Settings settings_;
    Directory directory_;
    std::string instance_;
    std::string probe_token_;  // the answer token of the probe; set by open
    std::shared_ptr<Transport> transport_;
    // Connections replaced by a login change inside a callback: open until the callback returns,
    // so that the request it handles can still be answered on the connection it came in on.
    std::vector<std::shared_ptr<Transport>> retired_;
    std::atomic<bool> has_retired_{false};
    std::string login_;
    std::string service_;
    std::atomic<CommServCallback> callback_{nullptr};
    unsigned ping_ms_ = 0;
    bool connected_ = false;
    // The refusal of a reconnection said last ("" none since the login or the last reconnection).
    std::string refusal_;
    OutageLog outage_;
    std::map<std::string, RoutePtr, std::less<>> routes_;
    // Changes whenever routes_ is cleared; unique across endpoints, so that a record's cached
    // route (RouteCache) is taken only by the endpoint and the routes it came from.
    std::atomic<uint64_t> routes_generation_{0};

    Dispatcher dispatcher_;
    Requests requests_;
    Presence presence_;
    DropLog drop_log_;
    std::atomic<uint32_t> next_send_id_{1};
    // Presence queries are answered at once, but at most once per kQueryAnswerGap: a query that
    // comes sooner is left to the ticker, which answers once for any number of them.
    static constexpr std::chrono::milliseconds kQueryAnswerGap{100};
    std::atomic<bool> presence_query_due_{false};
    // When this process last answered a query (steady clock, nanoseconds).
    std::atomic<int64_t> last_answer_ns_{0};
    // Publishes the heartbeat when the last answer is kQueryAnswerGap old; false when it was not.
    bool answer_query(std::chrono::steady_clock::time_point now);
    // A probe is on its way (sent at probe_sent_, used by the ticker only).
    std::atomic<bool> probe_out_{false};
    std::chrono::steady_clock::time_point probe_sent_;
    // Records dropped as reported so far, and the connection they were counted on.
    long long reported_drops_ = 0;
    const Transport* drops_transport_ = nullptr;

    // The sender of the record being delivered; used on the callback thread only (its storage
    // is reused from record to record).
    std::string delivered_sender_;
    // The records of the bundle being delivered; callback thread only, like delivered_sender_.
    std::vector<WireRecord> bundled_;
    // The login that delivery followed last, and the presence generation before it did: a
    // sender's records follow its login once while presence does not change (a reset forgets
    // what is followed). Callback thread only.
    std::string delivered_login_;
    uint64_t delivered_generation_ = 0;

    // The address a holder check waits on ("" none), and whether a heartbeat of it from another
    // instance came; one check at a time (identify_mu_ held).
    std::mutex holder_mu_;
    std::condition_variable holder_cv_;
    std::string holder_address_;
    std::string holder_instance_;  // this opening's own instance
    bool holder_heard_ = false;

    // Records posted while the connection is lost wait here, in order, and leave after the
    // goodbye of the reconnection: a peer that gives this address up at the goodbye would
    // otherwise give up what they asked for as well. The wait starts with the first publish that
    // the transport refuses for the loss, or with on_disconnected, whichever comes first. At most
    // kAwayBytes of bodies wait.
    struct AwayRecord {
        std::shared_ptr<Transport> transport;
        Envelope envelope;  // its subject, reply and body are the strings below
        std::string subject, reply, body;
        bool at_once = false;
    };
    static constexpr size_t kAwayBytes = 8 << 20;
    // While away_, or when the transport refused the record (refused) because it lost the
    // connection, keeps the record (*ok true) or refuses it past kAwayBytes (*ok false) and
    // returns true; false otherwise, for the caller to publish it (or to report its refusal).
    bool hold_while_away(const Route& route, const Envelope& e, bool at_once, bool refused,
                         bool* ok);
    // Publishes the records kept while away and ends the wait (send), or drops them.
    void end_away(bool send);
    std::atomic<bool> away_{false};
    std::mutex away_mu_;
    std::vector<AwayRecord> away_records_;
    size_t away_bytes_ = 0;

    std::mutex tick_mu_;
    std::condition_variable tick_cv_;
    bool tick_stop_ = false;
    std::thread ticker_;
};

}  // namespace carrow
