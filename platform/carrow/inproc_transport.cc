// The in-process bus: the network's semantics inside one process, for tests of code above Carrow
// without a server. Every transport of the process with the url "inproc:" meets on one hub. The
// hub delivers on its own thread, in publishing order; subject matching, "no responders" answers,
// the payload limit and the login check against the site directory behave as on the network.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/carrow/directory.h"
#include "platform/carrow/password.h"
#include "platform/carrow/site_config.h"
#include "platform/carrow/transport.h"

namespace carrow {

namespace {

// True when subject matches pattern: '*' stands for one token, a final '>' for one or more.
bool subject_matches(const std::string& pattern, const std::string& subject) {
    // Compares token by token, and both texts must end together unless '>' is reached. "a.*"
    // matches "a.b" but not "a.b.c"; "a.>" matches both, but not "a" alone, because the subject
    // ends before '>' is looked at.
    size_t p = 0, s = 0;
    while (true) {
        size_t pe = pattern.find('.', p), se = subject.find('.', s);
        std::string_view pt(pattern.data() + p,
                            (pe == std::string::npos ? pattern.size() : pe) - p);
        std::string_view st(subject.data() + s,
                            (se == std::string::npos ? subject.size() : se) - s);
        if (pt == ">") return true;
        if (pt != "*" && pt != st) return false;
        if (pe == std::string::npos || se == std::string::npos) {
            return pe == std::string::npos && se == std::string::npos;
        }
        p = pe + 1;
        s = se + 1;
    }
}

// One connected transport as the hub sees it. The transport and the hub share it, and once it is
// attached its fields are guarded by the hub's mu_.
struct Port {
    TransportSink* sink = nullptr;        // null once closed
    std::map<std::string, SubKind> subs;  // subject pattern -> kind
};

// A published message with its own copies of the borrowed parts.
struct Queued {
    // Its subject, reply and body still point at the publisher's memory until run() turns them to
    // the copies below.
    Envelope envelope;
    std::string subject;
    std::string reply;
    std::vector<uint8_t> body;
};

// publish only queues; a single thread, started by the first attach and stopped by the last
// detach, takes the messages out and calls the sinks. Subscriptions are matched when a message is
// delivered, not when it is published.
class Hub {
  public:
    ~Hub() { stop(); }

    void attach(const std::shared_ptr<Port>& port) {
        std::lock_guard lock(mu_);
        ports_.push_back(port);
        // stop() leaves thread_ empty, so a port attached after the bus went quiet starts a new
        // thread.
        if (!thread_.joinable()) {
            stopping_ = false;
            thread_ = std::thread([this] { run(); });
        }
    }

    // After the return no sink call reaches the port.
    void detach(const std::shared_ptr<Port>& port) {
        // Clearing the sink stops further calls, and passing through deliver_mu_ waits out a
        // delivery under way. mu_ has to be released before that: the delivering thread takes mu_
        // again after each sink call while holding deliver_mu_, and the two would block each
        // other.
        bool last;
        {
            std::lock_guard lock(mu_);
            port->sink = nullptr;
            std::erase(ports_, port);
            last = ports_.empty();
        }
        { std::lock_guard delivering(deliver_mu_); }
        if (last) stop();
    }

    void subscribe(const std::shared_ptr<Port>& port, const std::string& subject, SubKind kind) {
        std::lock_guard lock(mu_);
        // Subscribing again to the same pattern replaces its kind.
        port->subs[subject] = kind;
    }

    void unsubscribe(const std::shared_ptr<Port>& port, const std::string& subject) {
        std::lock_guard lock(mu_);
        port->subs.erase(subject);
    }

    void publish(const Envelope& e) {
        // The delivery happens later on another thread, so everything the envelope borrows is
        // copied first.
        Queued q{e, std::string(e.subject), std::string(e.reply),
                 std::vector<uint8_t>(e.body, e.body + e.body_length)};
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(q));
        cv_.notify_one();
    }

  private:
    struct Target {
        std::shared_ptr<Port> port;
        SubKind kind;
    };

    // The caller holds mu_. A port is listed at most once even if several of its patterns match;
    // the first in map order decides the kind.
    std::vector<Target> targets(const std::string& subject) {
        std::vector<Target> found;
        for (auto& port : ports_) {
            for (auto& [pattern, kind] : port->subs) {
                if (subject_matches(pattern, subject)) {
                    found.push_back({port, kind});
                    break;
                }
            }
        }
        return found;
    }

    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Queued q = std::move(queue_.front());
            queue_.pop_front();
            // Set only after the move into q, because moving a short string changes where its
            // characters are.
            q.envelope.subject = q.subject;
            q.envelope.reply = q.reply;
            q.envelope.body = q.body.data();
            std::vector<Target> found = targets(q.subject);
            Envelope none;
            // A request that no port listens for is answered with a no_responders message on its
            // reply subject. A message without a reply subject simply disappears.
            if (found.empty() && !q.envelope.reply.empty()) {
                none.subject = q.reply;
                none.no_responders = true;
                found = targets(q.reply);
            }
            const Envelope& e = none.no_responders ? none : q.envelope;
            std::lock_guard delivering(deliver_mu_);
            for (auto& t : found) {
                // Read again under mu_ for each target, since a detach may have cleared it during
                // an earlier sink call. The target's shared pointer keeps the port itself alive.
                TransportSink* sink = t.port->sink;
                if (sink == nullptr) continue;
                // The sink runs without mu_, so it can publish or subscribe from inside
                // on_message.
                lock.unlock();
                sink->on_message(t.kind, e);
                lock.lock();
            }
        }
    }

    void stop() {
        std::thread thread;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            cv_.notify_all();
            // Taken out under the lock, so that only one caller of stop() gets to join the thread.
            thread = std::move(thread_);
        }
        // A thread cannot join itself, so on the hub's own thread it is detached instead:
        // destroying a joinable std::thread would end the process.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
        if (thread.joinable()) thread.detach();
    }

    std::mutex mu_;  // guards everything but the sink calls
    std::condition_variable cv_;
    std::mutex deliver_mu_;  // held while sinks are called
    std::vector<std::shared_ptr<Port>> ports_;
    std::deque<Queued> queue_;
    std::thread thread_;
    bool stopping_ = false;
};

// Never destroyed: transports closed by static destructors still find it.
Hub& hub() {
    static Hub* instance = new Hub;
    return *instance;
}

// Connects one sink to the hub through a port. port_ is null before connect and after close, and
// subscribe then fails.
class InprocTransport final : public Transport {
  public:
    ~InprocTransport() override { close(); }

    bool connect(const ConnectParams& p, TransportSink* sink, ConnectFailure* failure,
                 std::string* error) override {
        // Without a directory any login is accepted. With one, a directory that fails to load
        // counts as Unreachable, while an unknown login and a wrong password are both Refused with
        // the same text.
        if (!p.directory.empty()) {
            Directory d;
            if (!directory_load(p.directory, &d, error)) {
                *failure = ConnectFailure::Unreachable;
                return false;
            }
            auto user = d.users.find(p.login);
            if (user == d.users.end() || !password_verify(p.network_password, user->second)) {
                *failure = ConnectFailure::Refused;
                *error = "the network refused login '" + p.login + "': wrong name or password";
                return false;
            }
        }
        auto port = std::make_shared<Port>();
        port->sink = sink;
        hub().attach(port);
        std::lock_guard lock(mu_);
        port_ = port;
        *failure = ConnectFailure::None;
        return true;
    }

    // The unnamed flag for sending at once has no effect, as the hub queues every message
    // directly. Success means queued, even if nobody subscribes to the subject.
    bool publish(const Envelope& e, bool, std::string* error) override {
        if (e.body_length > max_payload()) {
            *error = "record of " + std::to_string(e.body_length) +
                     " bytes is larger than the network's limit of " +
                     std::to_string(max_payload()) + " bytes";
            return false;
        }
        hub().publish(e);
        return true;
    }

    bool subscribe(const std::string& subject, SubKind kind, std::string* error) override {
        std::lock_guard lock(mu_);
        if (port_ == nullptr) {
            *error = "the connection is closed";
            return false;
        }
        hub().subscribe(port_, subject, kind);
        return true;
    }

    void unsubscribe(const std::string& subject) override {
        std::lock_guard lock(mu_);
        if (port_ != nullptr) hub().unsubscribe(port_, subject);
    }

    void flush(unsigned) override {}

    long long max_payload() const override { return kSiteMaxPayload; }

    long long dropped() override { return 0; }

    void close() override {
        std::shared_ptr<Port> port;
        {
            // mu_ is released before detach, which waits for a running sink call; that call may
            // itself need mu_ to subscribe. A second close finds no port and does nothing.
            std::lock_guard lock(mu_);
            port = std::move(port_);
        }
        if (port != nullptr) hub().detach(port);
    }

  private:
    std::mutex mu_;  // guards port_
    std::shared_ptr<Port> port_;
};

}  // namespace

std::unique_ptr<Transport> inproc_transport_create() {
    return std::make_unique<InprocTransport>();
}

}  // namespace carrow
