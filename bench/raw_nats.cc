/*
 * Times plain messages through the NATS client library, against which the messaging layer's own
 * figures can be set. A Connection logs in, a subscription on it is confirmed by a flush, and a
 * publication then comes back to this process in a library thread, where a callback stamps or
 * counts it. The latency functions all run through hops(), which sends one message at a time along
 * a chain of relays; publish_all() and round_trips() work on a Sink instead. Callbacks and waiting
 * threads share state through closures, so a subscription has to be drained by close() before its
 * closure is destroyed. Failures come back as null, -1 or a text in Latency.
 */
#include "bench/raw_nats.h"

#include <algorithm>
#include <cmath>

#include "platform/carrow/password.h"
#include "platform/carrow/wire_format.h"
#include "testing/carrow_site.h"

namespace raw_nats {

namespace {

constexpr int kWarmUp = 20;  // latency samples sent before the counted ones
// A subscription's flush: kFlushTries waits of kFlushWaitMs, within kWaitLimit.
constexpr int kFlushTries = 12;
// Twelve tries of 5000 ms give the server up to 60 s to confirm one subscription.
constexpr int64_t kFlushWaitMs = 5000;
constexpr int64_t kConnectWaitMs = 20000;

// The last arrival seen by a latency subscriber.
struct Arrival {
    // Guards count and at together, so that a waiter who sees the new count also reads the time
    // stored with it.
    std::mutex mu;
    std::condition_variable cv;
    long count = 0;
    Clock::time_point at;

    // Waits until count passes seen; the arrival time, or nothing on time-out.
    bool wait_past(long seen, Clock::time_point* when) {
        std::unique_lock lock(mu);
        // The caller reads seen before it publishes, so an arrival that beats this wait is not
        // missed: the predicate is already true and the wait returns at once.
        if (!cv.wait_for(lock, kWaitLimit, [&] { return count > seen; })) return false;
        *when = at;
        return true;
    }
};

void on_arrival(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    // Taken before the message is freed and the lock is requested, so that neither adds to the
    // sample.
    const auto now = Clock::now();
    natsMsg_Destroy(msg);
    auto* a = static_cast<Arrival*>(closure);
    std::lock_guard lock(a->mu);
    a->at = now;
    ++a->count;
    a->cv.notify_all();
}

// A relay's way on: the subjects it publishes each message to, one publication each.
struct Relay {
    // One subject for a relay in the middle of the chain, one per subscriber for the last relay.
    // Filled before the relay's subscription is made and unchanged afterwards, so the callback
    // reads it without a lock.
    std::vector<std::string> onward;
};

// The data belongs to msg, so the message is destroyed after the last publication. A publication
// that fails is not reported here; it shows up as a time-out of the subscriber's wait in hops().
void on_relay(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    const auto* r = static_cast<Relay*>(closure);
    for (const std::string& subject : r->onward)
        natsConnection_Publish(nc, subject.c_str(), natsMsg_GetData(msg),
                               natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
}

// Returns a subscription the server has confirmed, to be ended with close(), or null when the
// connection is down, the subscription fails or no flush is answered. The handler may run before
// this returns, so the closure must be ready at the call.
natsSubscription* subscribe(Connection& c, const std::string& subject, natsMsgHandler handler,
                            void* closure) {
    natsSubscription* sub = nullptr;
    if (!c.ok() ||
        natsConnection_Subscribe(&sub, c.get(), subject.c_str(), handler, closure) != NATS_OK) {
        return nullptr;
    }
    // Nothing may be dropped as a slow consumer: the measurements count every message.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    // The subscription must be known to the server before anything is published to it: a
    // message sent before would be lost, and its wait would fail the measurement. A machine busy
    // with a hundred subscriber processes may be slow to answer the flush: it is tried again.
    for (int tries = 0; tries < kFlushTries; ++tries) {
        // A flush is a ping that the server answers after the commands sent before it on the same
        // connection, so an answer means that the subscription has been processed.
        if (natsConnection_FlushTimeout(c.get(), kFlushWaitMs) == NATS_OK) return sub;
    }
    natsSubscription_Destroy(sub);
    return nullptr;
}

// Ends a subscription once no callback of it runs any more (bounded).
void close(natsSubscription* sub) {
    // Lets callers pass on the null of a failed subscribe().
    if (sub == nullptr) return;
    // Destroying alone does not wait for a callback that is running and still uses its closure.
    // Draining stops new deliveries, lets the queued messages through and then reports completion.
    if (natsSubscription_Drain(sub) == NATS_OK) natsSubscription_WaitForDrainCompletion(sub, 5000);
    natsSubscription_Destroy(sub);
}

// Messages from `from` through each relay in order to `ends` subscribers of `to`, one at a time:
// the last relay (or `from`) publishes each message to every subscriber, each on a connection of
// its own. A sample for every subscriber's arrival.
Latency hops(const carrow_testing::Site& site, const std::string& from_login,
             const std::vector<std::string>& relay_logins, const std::string& to_login, int ends,
             int count, size_t size) {
    auto failed = [](const std::string& what) {
        Latency none;
        const char* why = nats_GetLastError(nullptr);
        none.failure = what + (why != nullptr && *why != 0 ? std::string(": ") + why : "");
        return none;
    };
    Connection from(site, from_login, Sending::at_once);
    if (!from.ok()) return failed("the sender did not connect");
    // Relay i listens as service "relay<i>" and passes each message on; subscriber k listens as
    // service "hop<k>".
    auto service = [](size_t i) { return "relay" + std::to_string(i); };
    auto end_service = [](int k) { return "hop" + std::to_string(k); };
    std::vector<std::unique_ptr<Connection>> relays, to;
    for (const std::string& login : relay_logins) {
        relays.push_back(std::make_unique<Connection>(site, login, Sending::at_once));
        if (!relays.back()->ok()) return failed("a relay did not connect");
    }
    for (int k = 0; k < ends; ++k) {
        to.push_back(std::make_unique<Connection>(site, to_login, Sending::at_once));
        if (!to.back()->ok()) return failed("subscriber " + std::to_string(k) + " did not connect");
    }
    // Sized once and never grown: the subscriptions keep pointers to the elements.
    std::vector<Arrival> arrivals(static_cast<size_t>(ends));
    std::vector<natsSubscription*> subs;
    bool subscribed = true;
    for (int k = 0; k < ends; ++k) {
        Connection& c = *to[static_cast<size_t>(k)];
        // The two wildcards stand for the sender's login and service, so hop0 receives from
        // whichever sender is last in the chain.
        subs.push_back(subscribe(c, "cw." + c.login() + "." + end_service(k) + ".*.*", on_arrival,
                                 &arrivals[static_cast<size_t>(k)]));
        subscribed = subscribed && subs.back() != nullptr;
    }
    // Where the last sender publishes: to every subscriber.
    auto to_every_end = [&](const Connection& sender, const std::string& from_service) {
        std::vector<std::string> subjects;
        for (int k = 0; k < ends; ++k)
            subjects.push_back(sender.subject_to(to_login, end_service(k), from_service));
        return subjects;
    };
    // Full size from the start, because on_relay holds the address of its element.
    std::vector<Relay> ways(relay_logins.size());
    for (size_t i = 0; i < relays.size(); ++i) {
        // With two relays, relay 0 publishes to service relay1 of the second login, and relay 1
        // publishes to hop0, hop1 and so on. Without relays this loop does not run and the sender
        // itself addresses the subscribers.
        ways[i].onward = i + 1 < relays.size()
                             ? std::vector{relays[i]->subject_to(relays[i + 1]->login(),
                                                                 service(i + 1), service(i))}
                             : to_every_end(*relays[i], service(i));
        subs.push_back(subscribe(*relays[i], "cw." + relays[i]->login() + "." + service(i) + ".*.*",
                                 on_relay, &ways[i]));
        subscribed = subscribed && subs.back() != nullptr;
    }
    const std::vector<std::string> first =
        relays.empty() ? to_every_end(from, "raw")
                       : std::vector{from.subject_to(relays[0]->login(), service(0))};
    std::vector<double> samples;
    std::string failure = subscribed ? "" : "a subscription was not confirmed by the server";
    if (subscribed) {
        const std::string body(size, 'x');
        std::vector<long> seen(arrivals.size());
        bool arrived = true;
        for (int i = 0; i < kWarmUp + count && arrived; ++i) {
            // The counts must be read before the publication. Read after it, they could already
            // include a fast arrival, and the wait for one more would run out.
            for (size_t k = 0; k < arrivals.size(); ++k) {
                std::lock_guard lock(arrivals[k].mu);
                seen[k] = arrivals[k].count;
            }
            // One start serves all subscribers, so the sample of a later one includes the time
            // spent publishing to those before it.
            const auto start = Clock::now();
            for (const std::string& subject : first)
                natsConnection_Publish(from.get(), subject.c_str(), body.data(),
                                       static_cast<int>(body.size()));
            // The next message leaves after every subscriber has this one, so the stored arrival
            // time belongs to this message. Waiting in turn does not lengthen the samples, as the
            // callbacks take the times.
            for (size_t k = 0; k < arrivals.size() && arrived; ++k) {
                Clock::time_point at;
                arrived = arrivals[k].wait_past(seen[k], &at);
                // The first 20 messages give no samples. With count 100 and 3 subscribers, 120
                // messages are sent and 300 samples kept.
                if (arrived && i >= kWarmUp)
                    samples.push_back(
                        std::chrono::duration<double, std::micro>(at - start).count());
                if (!arrived) {
                    // Messages are numbered from 1 with the warm-up included, so message 21 is the
                    // first counted one; subscribers are numbered from 0.
                    failure = "message " + std::to_string(i + 1) + " did not reach subscriber " +
                              std::to_string(k);
                }
            }
        }
        // A broken series reports no percentiles, just the failure.
        if (!arrived) samples.clear();
    }
    // Closed before the closures go out of scope.
    for (natsSubscription* sub : subs)
        close(sub);
    Latency measured = percentiles(std::move(samples));
    measured.failure = failure;
    return measured;
}

// The records a message carries: those of a messaging-layer bundle, or one.
long records_in(const char* data, size_t length) {
    uint16_t count = 0;
    return carrow::wire_is_bundle(reinterpret_cast<const uint8_t*>(data), length, &count) ? count
                                                                                          : 1;
}

}  // namespace

// Wakes the waiter in the one call that crosses the target, which keeps the lock off the path of
// the others. With target 100 and steps of 30, the step from 90 to 120 notifies and the step from
// 120 to 150 does not.
void Counter::add(long n) {
    const long count = count_ += n;
    const long target = target_.load();
    if (count >= target && count - n < target) {
        // Without the lock, the notification could fall between the waiter's check of the count
        // and its sleep, and be lost.
        std::lock_guard lock(mu_);
        cv_.notify_all();
    }
}

// Runs work and waits until n more records have been counted than at the call. Records still under
// way from earlier work would count towards the goal, so the sink should be idle at the start.
// There is one target, hence one waiter at a time.
bool Counter::wait_more(long n, const std::function<void()>& work, std::chrono::seconds limit) {
    const long goal = count_.load() + n;
    // Set before work runs, because records may arrive while it is still publishing.
    target_ = goal;
    work();
    std::unique_lock lock(mu_);
    const bool arrived = cv_.wait_for(lock, limit, [&] { return count_.load() >= goal; });
    // A count that is not negative cannot cross -1, so later arrivals skip the lock.
    target_ = -1;
    return arrived;
}

// Sending::at_once makes the library write each publication out immediately instead of leaving it
// to its buffer and flusher thread. Answers to login A from answerer B arrive under the prefix
// cwa.A.B; with no answerer given the prefix is cwa.A.A.
Connection::Connection(const carrow_testing::Site& site, const std::string& login, Sending sending,
                       const std::string& answerer)
    : login_(login) {
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return;
    const std::string password =
        carrow::password_derive(carrow_testing::Site::password(login).c_str(), "");
    // Answers come on subjects of the form the server's rights allow: cwa.<to>.<from>...
    const std::string inbox = "cwa." + login + "." + (answerer.empty() ? login : answerer);
    // A machine busy with a hundred subscriber processes may take longer to answer a new
    // connection than the client library's default wait of 2 s.
    if (natsOptions_SetURL(opts, site.url().c_str()) != NATS_OK ||
        natsOptions_SetTimeout(opts, kConnectWaitMs) != NATS_OK ||
        natsOptions_SetUserInfo(opts, login.c_str(), password.c_str()) != NATS_OK ||
        natsOptions_SetCustomInboxPrefix(opts, inbox.c_str()) != NATS_OK ||
        natsOptions_SetSendAsap(opts, sending == Sending::at_once) != NATS_OK ||
        natsConnection_Connect(&nc_, opts) != NATS_OK) {
        // The chain stops at the first call that fails, and the destructor tests for this null.
        nc_ = nullptr;
    }
    // The connection works on its own copy of the options.
    natsOptions_Destroy(opts);
}

// A Sink or Capture on this connection should be destroyed first, since a closed connection can no
// longer drain its subscription.
Connection::~Connection() {
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

std::string Connection::subject_to(const std::string& to_login, const std::string& to_service,
                                   const std::string& from_service) const {
    // From login A and service raw to service relay0 of login B this gives cw.B.relay0.A.raw,
    // which the subscription cw.B.relay0.*.* matches.
    return "cw." + to_login + "." + to_service + "." + login_ + "." + from_service;
}

Sink::Sink(Connection& connection, const std::string& service, Mode mode)
    : login_(connection.login()), service_(service), mode_(mode) {
    // Subscribed in the body, when the members the callback uses are already initialised.
    sub_ = subscribe(connection, "cw." + login_ + "." + service + ".*.*", on_message, this);
}

Sink::~Sink() {
    close(sub_);
}

void Sink::on_message(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Sink*>(closure);
    const char* data = natsMsg_GetData(msg);
    const int length = natsMsg_GetDataLength(msg);
    for (int i = 0; i < length && i < 8; ++i)
        self->read_ += static_cast<uint8_t>(data[i]);
    const char* reply = natsMsg_GetReply(msg);
    // The answer echoes the body, and both it and the reply subject lie in msg, so it is published
    // before the message is destroyed.
    if (self->mode_ == Mode::answer && reply != nullptr) {
        natsConnection_Publish(nc, reply, data, length);
    }
    const long records = records_in(data, static_cast<size_t>(length));
    natsMsg_Destroy(msg);
    // Counted last, so that a waiter woken by the count finds the message fully handled.
    self->received_.add(records);
}

// Both lines go out in order on one connection, and the flush holds the caller until the server
// has taken them. False when any step fails.
bool announce_bundles(Connection& c, const std::string& service) {
    const std::string subject = "cwp." + c.login() + "." + service;
    return c.ok() &&
           natsConnection_PublishString(c.get(), subject.c_str(), "H rawsink 600000") == NATS_OK &&
           natsConnection_PublishString(c.get(), subject.c_str(), "R rawsink bundles") == NATS_OK &&
           natsConnection_Flush(c.get()) == NATS_OK;
}

Capture::Capture(Connection& connection, const std::string& subject) {
    sub_ = subscribe(connection, subject, on_message, this);
}

Capture::~Capture() {
    close(sub_);
}

void Capture::on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Capture*>(closure);
    std::string body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    std::lock_guard lock(self->mu_);
    // The size is added before the body is moved away.
    self->bytes_ += body.size();
    self->messages_.push_back(std::move(body));
}

size_t Capture::count() const {
    std::lock_guard lock(mu_);
    return messages_.size();
}

size_t Capture::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

// Empties the list and resets the byte total under one lock, so count() and bytes() keep
// describing the same messages.
std::vector<std::string> Capture::take() {
    std::lock_guard lock(mu_);
    bytes_ = 0;
    return std::exchange(messages_, {});
}

std::vector<std::string> unbundled(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    std::vector<carrow::WireRecord> records;
    for (const std::string& m : messages) {
        const auto* data = reinterpret_cast<const uint8_t*>(m.data());
        // A result other than null means the message could not be split as a bundle, and it is
        // kept whole. A bundle of three followed by one such message gives four entries, in the
        // order received.
        if (carrow::wire_bundle_split(data, m.size(), &records) != nullptr) {
            out.push_back(m);
            continue;
        }
        for (const carrow::WireRecord& r : records)
            out.emplace_back(reinterpret_cast<const char*>(r.payload), r.length);
    }
    return out;
}

// Seconds from the start until the sink has counted every record, or -1 on failure. Both ends
// count with records_in(), so a bundle of 50 and two single messages make a goal of 52.
double publish_all(Connection& from, Sink& sink, const std::vector<std::string>& messages) {
    if (!from.ok() || !sink.ok()) return -1;
    const std::string subject = from.subject_to(sink.login(), sink.service());
    const auto start = Clock::now();
    bool published = true;
    long records = 0;
    for (const std::string& m : messages)
        records += records_in(m.data(), m.size());
    const bool arrived = sink.received().wait_more(records, [&] {
        for (const std::string& m : messages) {
            // The first failed publication stops the rest, and the result is then -1.
            published = published && natsConnection_Publish(from.get(), subject.c_str(), m.data(),
                                                            static_cast<int>(m.size())) == NATS_OK;
        }
    });
    if (!published || !arrived) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The sink must be in answer mode, or the first request times out. Requests run one after another,
// so the result divided by count is the mean round trip.
double round_trips(Connection& from, Sink& sink, int count, size_t size) {
    if (!from.ok() || !sink.ok()) return -1;
    const std::string subject = from.subject_to(sink.login(), sink.service());
    const std::string body(size, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, from.get(), subject.c_str(), body.data(),
                                   static_cast<int>(body.size()), 5000) != NATS_OK) {
            return -1;
        }
        natsMsg_Destroy(reply);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Latency percentiles(std::vector<double> samples_us) {
    // The rank lookup below needs at least one sample.
    if (samples_us.empty()) return {};
    std::sort(samples_us.begin(), samples_us.end());
    auto at = [&](double q) {
        // Nearest rank, counted from 1: of 150 samples the median is the 75th, and 0.99 gives
        // 148.5, rounded up to the 149th, at index 148. The bounds keep the rank between 1 and the
        // number of samples.
        const auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(samples_us.size())));
        return samples_us[std::min(samples_us.size(), std::max<size_t>(i, 1)) - 1];
    };
    return {at(0.50), at(0.99), ""};
}

Latency one_hop(const carrow_testing::Site& site, const std::string& from, const std::string& to,
                int count, size_t size) {
    return hops(site, from, {}, to, 1, count, size);
}

Latency two_hops(const carrow_testing::Site& site, const std::string& from,
                 const std::string& relay, const std::string& to, int count, size_t size) {
    return hops(site, from, {relay}, to, 1, count, size);
}

// The relays listen under different service names, so the same login may serve as both.
Latency three_hops(const carrow_testing::Site& site, const std::string& from,
                   const std::string& relay, const std::string& relay2, const std::string& to,
                   int count, size_t size) {
    return hops(site, from, {relay, relay2}, to, 1, count, size);
}

// Yields a sample per message and subscriber: 50 messages to 100 subscribers give 5000, with
// relay2 publishing each message 100 times.
Latency three_hops_to_many(const carrow_testing::Site& site, const std::string& from,
                           const std::string& relay, const std::string& relay2,
                           const std::string& to, int subscribers, int count, size_t size) {
    return hops(site, from, {relay, relay2}, to, subscribers, count, size);
}

}  // namespace raw_nats
