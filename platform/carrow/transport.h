// The network beneath Carrow: connect as a login, publish envelopes on subjects, subscribe, and
// hear of messages and connection changes through a sink. Two implementations: NATS
// (nats_transport.cc) and the in-process bus (inproc_transport.cc), chosen by the url. The
// subjects and the payload form are in wire_format.h. A transport is used from any thread; sink
// calls come on the transport's own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace carrow {

// One message on the network. Text fields hold "" when absent. subject and reply view texts that
// end with a 0 byte and, like the body, are borrowed: valid during the call that hands them over.
struct Envelope {
    std::string_view subject;
    std::string_view reply;  // the answer subject of a request
    uint8_t msg_class = 0xFF;
    uint16_t code = 0;
    uint32_t send_id = 0;
    uint8_t priority = 0;
    std::string origin;  // second address
    bool has_error = false;
    std::string error;           // reply error of an answer
    bool no_responders = false;  // the network's answer to a request nobody holds
    bool timed_out = false;      // a request's failure: no answer within its time-out (local)
    bool plain = false;          // the body is the whole payload (presence), no record fields
    // On receipt: what is wrong with the payload (then the record fields are unspecified).
    const char* fault = nullptr;
    // A held record read: the payload is a bundle of records (wire_format.h), body all of it.
    bool bundle = false;
    // On publishing a record without answer subject: its destination reads bundles, so that the
    // record may travel in one with others to it.
    bool may_bundle = false;
    const uint8_t* body = nullptr;
    uint32_t body_length = 0;
};

// What a subscription is for; handed back with each message.
// Holder: heartbeats of one address, heard while a check for its holder waits.
enum class SubKind { Records, Answers, Presence, PresenceQuery, Holder };

// A received record, or bundle of records, handed to the sink unread, to be read and freed on
// another thread: read fills an envelope like on_message's (or one with bundle set), whose views
// stay valid until release frees the message. Both may be called on any thread, also after the
// transport has closed; release exactly once.
struct HeldMessage {
    struct Ops {
        void (*read)(void* message, Envelope* envelope);
        void (*release)(void* message);
    };
    void* message = nullptr;
    const Ops* ops = nullptr;
    uint32_t bytes = 0;    // the payload's length
    uint32_t records = 1;  // the records it holds, as its bundle head says
};

// Why connect failed.
enum class ConnectFailure { None, Refused, Unreachable };

class TransportSink {
  public:
    virtual ~TransportSink() = default;
    virtual void on_message(SubKind kind, const Envelope& envelope) = 0;
    // A message of a Records subscription without answer subject, which the sink now owns. A
    // transport may hand such records over this way instead of through on_message, in the same
    // order with the other messages; bundles of records come only this way.
    virtual void on_record_held(HeldMessage message) = 0;
    // The connection was lost; the transport keeps trying to get it back.
    virtual void on_disconnected() = 0;
    // The connection is back (a new one, to server: its url, "" unknown), subscriptions restored.
    // Until the call returns only what the sink publishes from it leaves; other threads'
    // publishes wait for its return, and nothing taken for the lost connection follows on the
    // new one.
    virtual void on_reconnected(const std::string& server) = 0;
    // The network refused something already sent (for example a publish outside the login's
    // rights); text says what.
    virtual void on_refused(const std::string& text) = 0;
    // An attempt to get the connection back was refused: the login (failure Refused) or, at the
    // network's connection limit, the connection (Unreachable); text says why, as connect's error
    // would. Called at each refused attempt.
    virtual void on_reconnect_refused(ConnectFailure failure, const std::string& text) = 0;
    // An attempt to get the connection back reached none of servers (their urls, in the order
    // tried). Called at each such attempt.
    virtual void on_reconnect_failed(const std::vector<std::string>& servers) = 0;
};

// Records of Records and Answers subscriptions that a transport holds for the program at most, in
// bytes: a burst of four records of the largest size fits; beyond it records are dropped and
// counted (Transport::dropped).
inline constexpr long long kTransportPendingBytes = 256LL * 1024 * 1024;

struct ConnectParams {
    std::string url;
    std::string login;
    std::string network_password;  // never logged
    std::string directory;         // the in-process bus checks logins against it ("" none)
    unsigned connect_timeout_ms = 2000;
    unsigned reconnect_wait_ms = 1000;
    // A connection is lost when for max_pings_out ping intervals it answered no ping, nothing
    // arrived over it and the server took nothing sent that waited for it (nats_transport.cc).
    unsigned ping_interval_ms = 500;
    unsigned max_pings_out = 2;
    std::string tls_ca;  // certificate file that the server's certificate must chain to ("" none)
};

class Transport {
  public:
    virtual ~Transport() = default;
    // Connects; sink receives every event until close returns. False with the reason in *error.
    virtual bool connect(const ConnectParams& params, TransportSink* sink, ConnectFailure* failure,
                         std::string* error) = 0;
    // Publishes envelope (with its reply subject when given). at_once sends it now with what is
    // buffered before it; otherwise it may wait for the transport's next flush of its buffer.
    // Nothing is kept for a later connection: while the connection is lost a publish fails, and
    // lost() tells why.
    virtual bool publish(const Envelope& envelope, bool at_once, std::string* error) = 0;
    // The connection is lost, from the first failed publish or on_disconnected on, until the
    // transport calls on_reconnected. A transport that cannot lose its connection is never lost.
    virtual bool lost() const { return false; }
    // From now on each buffered publish made on thread is held back until the thread's next
    // publish or send_held, which sends it with everything buffered before it at once: the
    // thread's burst leaves in a few writes (its first message at once, so that the receiver can
    // start), and its last message does not wait for the next flush. A transport that sends at
    // once ignores both.
    virtual void hold_publishes_of(std::thread::id thread) { (void)thread; }
    // Called on that thread when it has no more to publish for now.
    virtual void send_held() {}
    // Called every few dozen milliseconds from another thread: sends a held message that has
    // waited since the last call, its thread having published nothing since (it is busy with
    // something else, or asleep), so that a message never waits for the thread long.
    virtual void send_waiting() {}
    virtual bool subscribe(const std::string& subject, SubKind kind, std::string* error) = 0;
    virtual void unsubscribe(const std::string& subject) = 0;
    // Sends what is buffered and waits, at most timeout_ms, until the network has taken it all,
    // subscriptions included.
    virtual void flush(unsigned timeout_ms) = 0;
    // The largest payload the network takes, record fields included.
    virtual long long max_payload() const = 0;
    // Messages of records dropped so far because the program took them slower than they came (a
    // bundle counts as one).
    virtual long long dropped() = 0;
    // Closes; no sink call runs after the return.
    virtual void close() = 0;
};

// A transport for the url: "inproc:" the in-process bus, anything else NATS.
std::unique_ptr<Transport> transport_create(const std::string& url);

}  // namespace carrow

namespace carrow {

// The two implementations (transport_create chooses).
std::unique_ptr<Transport> nats_transport_create();
std::unique_ptr<Transport> inproc_transport_create();

}  // namespace carrow
