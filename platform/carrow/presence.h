// Presence of the addresses of other processes, for notification 0xFF18 (addresses gone). A
// process follows only the logins it has talked to; each address of a followed login is alive
// while its heartbeats (or its records) come, and gone after an explicit goodbye or after the
// configured number of missed heartbeats. An address known from its records before its first
// heartbeat is heard is followed the same way, with this process's own heartbeat interval,
// until its heartbeats come; a goodbye of any of its instances ends it. It also tells whether an
// address reads bundles of records: every instance of it announced so, and its own heartbeats
// still come. Records from an address do not keep an announcement: their subject names the
// address, not the instance that sent them, and another process may have taken the address from
// a reader that vanished. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace carrow {

class Presence {
  public:
    using Clock = std::chrono::steady_clock;

    // Forgets everything; own_login and own_instance identify this process's own heartbeats;
    // heartbeat_ms is the interval assumed for an address known from its records only.
    void reset(const std::string& own_login, const std::string& own_instance, unsigned misses,
               unsigned heartbeat_ms);
    // Starts following login; true when it was not followed yet.
    bool follow(std::string_view login);
    // The logins followed.
    std::vector<std::string> followed();

    // Instances (an address in one process) kept per login at most; heartbeats of more are
    // ignored.
    static constexpr size_t kMaxPerLogin = 256;
    // Heartbeat intervals taken, in milliseconds; others are ignored.
    static constexpr unsigned kMinInterval = 1;
    static constexpr unsigned kMaxInterval = 600000;
    // A presence message arrived on subject with body: a heartbeat keeps its address alive, a
    // goodbye ends its instance, a reads message marks its (heard) instance as reading bundles.
    // The first heartbeat of another instance of an address whose instances all missed a
    // heartbeat ends them: the process that held the address was killed and another took it
    // before their silence ran out. Returns the 0xFF18 list of addresses gone by it (may be
    // empty).
    std::vector<std::string> heard(const std::string& subject, const std::string& body,
                                   Clock::time_point now);
    // A record came from address ("LOGIN.service"; not this process's own address): the address
    // is alive as if its instances had sent a heartbeat now, and known from now on when it was
    // not (unless it has no service, "LOGIN.~": such a process sends no heartbeats). Its
    // heartbeats travel behind its records, so while a flood of them keeps this process busy the
    // heartbeats come late, the records all the time.
    void sign_of_life(std::string_view address, Clock::time_point now);
    // The 0xFF18 list of addresses whose heartbeats stopped: silent since before now.
    std::vector<std::string> expire(Clock::time_point now);
    // Whether expire(now) might find an address gone.
    bool overdue(Clock::time_point now);
    // While disconnected nothing expires; on reconnection every address gets a fresh deadline.
    void pause();
    void resume(Clock::time_point now);

    // Whether records to address ("LOGIN.service") may travel in bundles at now: its heartbeats
    // were heard and each of its instances announced that it reads them, with its last heartbeat
    // no older than one and a half of its intervals. own: the address is this process's own,
    // which reads them (then an address without other instances reads them too). *until: the
    // last moment a true answer holds without a new presence message (the oldest heartbeat's
    // limit); Clock::time_point::max() after a false one, which only a change of the generation
    // can change. The answer is for the moment a bundle is made: an instance that vanished, and
    // a process that took its address at once, get none past its heartbeat's limit.
    bool reads_bundles(std::string_view address, bool own, Clock::time_point now,
                       Clock::time_point* until);
    // Ends the announcements of instances whose last heartbeat is too old at now (see
    // reads_bundles), changing the generation; a heartbeat renews them.
    void lapse_readers(Clock::time_point now);
    // Changes whenever reads_bundles of some address may have changed; never 0.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // The presence messages of an address of this process (wire_format.h).
    static std::string heartbeat_body(const std::string& instance, unsigned interval_ms);
    static std::string reads_body(const std::string& instance);
    static std::string goodbye_body(const std::string& instance);
    // The instance of a valid heartbeat body, "" for any other body.
    static std::string heartbeat_instance(std::string_view body);

  private:
    // The 0xFF18 form of the addresses gone: each "LOGIN.service", also ".service" for this
    // process's own login, and the bare login when none of its addresses is left.
    std::vector<std::string> gone_list(const std::vector<std::string>& addresses);
    // One instance of login is no longer kept.
    void forget_one(std::string_view login);
    // The instances known changed (or one announced bundles).
    void changed() { generation_.fetch_add(1, std::memory_order_release); }

    std::mutex mu_;
    std::string own_login_;
    std::string own_instance_;
    unsigned misses_ = 3;
    Clock::duration unheard_period_{};  // of an address known from its records only
    Clock::duration unheard_interval_{};
    bool paused_ = false;
    std::set<std::string, std::less<>> followed_;
    struct Alive {
        Clock::time_point deadline;
        Clock::duration period;    // how long silence is allowed
        Clock::duration interval;  // of its heartbeats
        Clock::time_point heard;   // its last heartbeat
        bool bundles = false;      // announced that it reads bundles
        bool reading = false;      // ... and its last heartbeat is recent enough
        Clock::time_point fresh_until() const { return heard + interval + interval / 2; }
        bool fresh(Clock::time_point now) const { return now <= fresh_until(); }
        // Silent for more than a heartbeat interval and a fifth: it missed one.
        bool late(Clock::time_point now) const {
            return now - (deadline - period) > interval + interval / 5;
        }
    };
    // address -> instance -> its deadline; the instance "" stands for the unknown instances of
    // an address known from its records only
    std::map<std::string, std::map<std::string, Alive>, std::less<>> alive_;
    std::map<std::string, size_t, std::less<>> per_login_;  // instances in alive_ per login
    std::atomic<uint64_t> generation_{1};
};

}  // namespace carrow
