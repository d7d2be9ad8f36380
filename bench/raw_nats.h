// The plain network's own figures, the baselines of the benchmarks that run the system on a
// nats-server: what one plain cnats client achieves on the same server in the same run. The
// connections log in as logins of a testing site (testing/carrow_site.h); the server's rights let
// a login publish only as itself and receive only what is sent to it, so every subject has the
// messaging layer's form cw.<to-login>.<to-service>.<from-login>.<from-service>.
// Every wait is bounded (kWaitLimit): a figure that could not be measured comes back negative.
// A Connection and what is made on it are used from one thread; callbacks run on cnats's threads.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace carrow_testing {
class Site;
}

namespace raw_nats {

using Clock = std::chrono::steady_clock;

// The longest any wait of this module takes.
inline constexpr std::chrono::seconds kWaitLimit{120};

// Messages (or records) counted by a receiving callback; a waiter sleeps until a count is reached.
class Counter {
  public:
    void add(long n = 1);
    long count() const { return count_.load(); }
    // Runs work, then waits until n more messages than before work have arrived. False when they
    // did not arrive within limit.
    bool wait_more(long n, const std::function<void()>& work,
                   std::chrono::seconds limit = kWaitLimit);

  private:
    std::atomic<long> count_{0};
    std::atomic<long> target_{-1};
    std::mutex mu_;
    std::condition_variable cv_;
};

// How a connection sends: buffered by the client library and written by its flusher (best for
// throughput; the client's default), or written at once by each publication (best latency).
enum class Sending { buffered, at_once };

// One plain cnats connection logged in as login with the site's password of that login. Its
// request inbox lies where the server lets answers from answerer reach it (default: the login
// itself).
class Connection {
  public:
    Connection(const carrow_testing::Site& site, const std::string& login,
               Sending sending = Sending::buffered, const std::string& answerer = "");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return nc_ != nullptr; }
    natsConnection* get() const { return nc_; }
    const std::string& login() const { return login_; }
    // The subject of a message from this login's from_service to to_login's to_service.
    std::string subject_to(const std::string& to_login, const std::string& to_service,
                           const std::string& from_service = "raw") const;

  private:
    std::string login_;
    natsConnection* nc_ = nullptr;
};

// A subscriber that reads the first 8 bytes of what reaches its connection's login at service,
// from anyone, as a subscriber reads a message's leading fields, and counts it (a bundle of
// messaging-layer records as its records); with answer set it also answers each request with the
// body it received.
class Sink {
  public:
    enum class Mode { count, answer };
    Sink(Connection& connection, const std::string& service, Mode mode = Mode::count);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool ok() const { return sub_ != nullptr; }
    Counter& received() { return received_; }
    const std::string& service() const { return service_; }
    const std::string& login() const { return login_; }

  private:
    std::string login_, service_;
    Mode mode_;
    Counter received_;
    uint64_t read_ = 0;  // the sum of the bytes read, so that the reads are done
    natsSubscription* sub_ = nullptr;
    static void on_message(natsConnection*, natsSubscription*, natsMsg*, void*);
};

// Announces on c that its login's service reads the messaging layer's bundles, as a process of
// the layer does with its heartbeat (platform/carrow/wire_format.h), for as long as the benchmark
// runs: a sender of the layer that follows the login sends it bundles from then on. False when the
// server did not take it.
bool announce_bundles(Connection& c, const std::string& service);

// Copies of the messages that reach a subject, in the order of arrival (for sending the very
// same messages again as a baseline). The subject must be one the connection may receive.
class Capture {
  public:
    Capture(Connection& connection, const std::string& subject);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    bool ok() const { return sub_ != nullptr; }
    size_t count() const;
    size_t bytes() const;
    // Takes the messages copied so far, leaving none.
    std::vector<std::string> take();

  private:
    mutable std::mutex mu_;
    std::vector<std::string> messages_;
    size_t bytes_ = 0;
    natsSubscription* sub_ = nullptr;
    static void on_message(natsConnection*, natsSubscription*, natsMsg*, void*);
};

// The records of messages, a message each: every bundle of the messaging layer split into its
// records, the other messages as they are.
std::vector<std::string> unbundled(const std::vector<std::string>& messages);

// Publishes messages back to back from `from` to the sink and waits until the sink has counted
// them all (the records of each bundle): seconds from the first publication until the last arrival
// (negative on time-out).
double publish_all(Connection& from, Sink& sink, const std::vector<std::string>& messages);

// count synchronous requests of size bytes from `from`, answered by the sink (Mode::answer):
// seconds in all (negative when one failed).
double round_trips(Connection& from, Sink& sink, int count, size_t size);

// Percentiles of latency samples, in microseconds (negative when there were none), and why a
// measurement that has none failed.
struct Latency {
    double p50_us = -1;
    double p99_us = -1;
    std::string failure;
};
Latency percentiles(std::vector<double> samples_us);

// The network's latency: count messages of size bytes from login `from` to a subscriber of login
// `to`, one at a time (each awaited before the next), on connections of their own that send at
// once; from just before the publication until the receiving callback runs. The first few are a
// warm-up and not counted.
Latency one_hop(const carrow_testing::Site& site, const std::string& from, const std::string& to,
                int count, size_t size);
// The same through login relay: its callback publishes each message on to `to`.
Latency two_hops(const carrow_testing::Site& site, const std::string& from,
                 const std::string& relay, const std::string& to, int count, size_t size);
// The same through relay, then relay2.
Latency three_hops(const carrow_testing::Site& site, const std::string& from,
                   const std::string& relay, const std::string& relay2, const std::string& to,
                   int count, size_t size);
// Three hops whose last one fans out: relay2 publishes each message to `subscribers` subscribers
// of login `to`, on connections of their own, one publication each. A sample for every
// subscriber's arrival.
Latency three_hops_to_many(const carrow_testing::Site& site, const std::string& from,
                           const std::string& relay, const std::string& relay2,
                           const std::string& to, int subscribers, int count, size_t size);

}  // namespace raw_nats
