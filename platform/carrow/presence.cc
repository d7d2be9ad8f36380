// Presence messages: their forms are in wire_format.h. A process queries a login when it starts
// following it, and after a reconnection.
#include "platform/carrow/presence.h"

#include <algorithm>
#include <charconv>

#include "platform/carrow/names.h"

namespace carrow {

namespace {

// The instance that stands for those of an address whose heartbeats were not heard yet.
constexpr std::string_view kUnheard = "";

// How long an address with heartbeats every interval_ms stays alive: the missed heartbeats and a
// fifth for the way (with the defaults 3.2 s after its last heartbeat).
Presence::Clock::duration alive_period(unsigned interval_ms, unsigned misses) {
    // Multiplied as durations, whose count is wider than unsigned, so a long interval does not
    // wrap. 250 ms with 4 misses gives 1000 + 50 = 1050 ms.
    return std::chrono::milliseconds(interval_ms) * misses +
           std::chrono::milliseconds(interval_ms) / 5;
}

}  // namespace

// Starts over under a new identity. alive_ and per_login_ are cleared together because each count
// in per_login_ must equal the number of instances held over all addresses of that login.
void Presence::reset(const std::string& own_login, const std::string& own_instance, unsigned misses,
                     unsigned heartbeat_ms) {
    std::lock_guard lock(mu_);
    own_login_ = own_login;
    own_instance_ = own_instance;
    misses_ = misses;
    unheard_period_ = alive_period(heartbeat_ms, misses);
    unheard_interval_ = std::chrono::milliseconds(heartbeat_ms);
    paused_ = false;
    followed_.clear();
    alive_.clear();
    per_login_.clear();
    changed();
}

std::vector<std::string> Presence::followed() {
    std::lock_guard lock(mu_);
    // A copy, so that the caller can walk it after the lock is released.
    return {followed_.begin(), followed_.end()};
}

// The test and the insertion share one lock, so when two threads follow the same login only one
// gets true.
bool Presence::follow(std::string_view login) {
    std::lock_guard lock(mu_);
    if (followed_.find(login) != followed_.end()) return false;
    followed_.emplace(login);
    return true;
}

namespace {

// Splits a presence body into its blank-separated words; false for more than three.
bool words(std::string_view body, std::string_view (&out)[3], size_t* count) {
    *count = 0;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find(' ', at);
        if (end == std::string_view::npos) end = body.size();
        // An empty word, from a leading or doubled blank, is refused, as is a fourth word. An
        // empty body passes with a count of 0, so callers check the count.
        if (end == at || *count == 3) return false;
        out[(*count)++] = body.substr(at, end - at);
        at = end + 1;
    }
    return true;
}

bool instance_is_valid(std::string_view text) {
    return !text.empty() && text.size() <= 32 &&
           text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
}

// A heartbeat's interval: a whole number of milliseconds within the bounds taken.
bool interval_of(std::string_view text, unsigned* interval_ms) {
    // Stopping before the end refuses "1000ms", and a number too large for unsigned sets ec. The
    // output may be written even when the result is false, so it is used only after true.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *interval_ms);
    return ec == std::errc() && end == text.data() + text.size() &&
           *interval_ms >= Presence::kMinInterval && *interval_ms <= Presence::kMaxInterval;
}

}  // namespace

// Applies the same checks to a heartbeat as heard() does, but touches no state and needs no lock.
std::string Presence::heartbeat_instance(std::string_view body) {
    std::string_view w[3];
    size_t n = 0;
    unsigned interval_ms = 0;
    if (!words(body, w, &n) || n != 3 || w[0] != "H" || !instance_is_valid(w[1]) ||
        !interval_of(w[2], &interval_ms)) {
        return "";
    }
    return std::string(w[1]);
}

// Takes in one presence message: H renews or adds an instance, R marks it as a reader of bundles,
// B removes it. Returns the names that this message showed to be gone; a malformed message changes
// nothing.
std::vector<std::string> Presence::heard(const std::string& subject, const std::string& body,
                                         Clock::time_point now) {
    // subject: cwp.<login>.<service>
    size_t first = subject.find('.');
    if (first == std::string::npos) return {};
    // For "cwp.ann.mail" the address is "ann.mail", the key of alive_.
    std::string address = subject.substr(first + 1);
    std::string_view login = address_login(address, "");
    std::string_view w[3];
    size_t n = 0;
    if (!words(body, w, &n) || n < 2 || !instance_is_valid(w[1])) return {};
    std::string instance(w[1]);
    std::lock_guard lock(mu_);
    // Only this very instance is skipped; another process under the same login is still tracked.
    if (instance == own_instance_) return {};
    if (w[0] == "H" && n == 3) {
        unsigned interval_ms = 0;
        if (!interval_of(w[2], &interval_ms)) return {};
        const auto period = alive_period(interval_ms, misses_);
        auto& instances = alive_[address];
        // Its own heartbeats speak for the address from now on.
        if (instances.erase(std::string(kUnheard)) != 0) forget_one(login);
        auto it = instances.find(instance);
        std::vector<std::string> gone;
        if (it == instances.end()) {
            changed();
            // One instance that is not late is enough to keep them all, and the new one then joins
            // them. Only when all are late does the newcomer replace them.
            if (!instances.empty() &&
                std::all_of(instances.begin(), instances.end(),
                            [&](const auto& known) { return known.second.late(now); })) {
                // Another process holds the address now: what the one before held for its peers
                // is gone, as if its silence had run out.
                for (size_t n = instances.size(); n > 0; --n)
                    forget_one(login);
                instances.clear();
                // The address is still a key of alive_ here, so gone_list() sees its login as
                // present and does not report the login itself as gone.
                gone = gone_list({address});
            }
            size_t& count = per_login_[std::string(login)];
            if (count >= kMaxPerLogin) {
                // alive_[address] may just have created this entry. Left empty, it would make
                // gone_list() count the login as present and expire() report an address that never
                // had an instance.
                if (instances.empty()) alive_.erase(address);
                return gone;
            }
            ++count;
            it = instances.emplace(instance, Alive{}).first;
        }
        // A reader whose heartbeat came late was answered "no" meanwhile (reads_bundles): its
        // renewal changes the answer, whether or not the announcement lapsed already.
        const bool renewed =
            it->second.bundles && (!it->second.reading || !it->second.fresh(now));
        // Stored only after renewed is worked out, since that asks whether the previous heartbeat
        // was still fresh.
        it->second.deadline = now + period;
        it->second.period = period;
        it->second.interval = std::chrono::milliseconds(interval_ms);
        it->second.heard = now;
        if (renewed) {
            it->second.reading = true;
            changed();
        }
        return gone;
    }
    if (w[0] == "R" && n == 3) {
        // Taken from an instance whose heartbeat was heard: it follows each heartbeat.
        auto it = alive_.find(address);
        if (w[2] != "bundles" || it == alive_.end()) return {};
        auto known = it->second.find(instance);
        // An announcement repeated while the instance is already reading changes nothing and does
        // not call changed().
        if (known != it->second.end() && !known->second.reading && known->second.fresh(now)) {
            // bundles stays set when reading lapses, so a later heartbeat alone can restore
            // reading.
            known->second.bundles = known->second.reading = true;
            changed();
        }
        return {};
    }
    if (w[0] != "B" || n != 2) return {};
    auto it = alive_.find(address);
    // An instance not known by name may be the one the kUnheard entry stands for, so its goodbye
    // removes that entry instead. If neither is there, the goodbye is ignored.
    if (it == alive_.end() ||
        (it->second.erase(instance) == 0 && it->second.erase(std::string(kUnheard)) == 0)) {
        return {};
    }
    changed();
    forget_one(login);
    if (!it->second.empty()) return {};
    // Removed before gone_list() looks, so that the login is reported too when this was its last
    // address.
    alive_.erase(it);
    return gone_list({address});
}

// Traffic other than a heartbeat shows that an address is alive. An unknown address gets a
// kUnheard entry, which lasts the default period unless heartbeats replace it.
void Presence::sign_of_life(std::string_view address, Clock::time_point now) {
    std::string_view login = address_login(address, "");
    // The min keeps substr from throwing when nothing follows the login.
    if (address.substr(std::min(login.size() + 1, address.size())) == kNoService) return;
    std::lock_guard lock(mu_);
    auto it = alive_.find(address);
    if (it == alive_.end()) {
        size_t& count = per_login_[std::string(login)];
        if (count >= kMaxPerLogin) return;
        ++count;
        alive_[std::string(address)].emplace(
            kUnheard, Alive{now + unheard_period_, unheard_period_, unheard_interval_, {}});
        changed();
        return;
    }
    // The sign does not tell which instance gave it, so all of the address get a new deadline.
    // heard stays as it was, because no heartbeat came.
    for (auto& [instance, alive] : it->second)
        alive.deadline = now + alive.period;
}

// Called with mu_ held, once for each instance removed from alive_. Dropping a count at 0 keeps
// per_login_ from growing with logins long gone.
void Presence::forget_one(std::string_view login) {
    auto it = per_login_.find(login);
    if (it != per_login_.end() && --it->second == 0) per_login_.erase(it);
}

std::vector<std::string> Presence::expire(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (paused_) return {};
    std::vector<std::string> gone;
    size_t ended = 0;
    for (auto it = alive_.begin(); it != alive_.end();) {
        std::string_view login = address_login(it->first, "");
        // login views the key of this entry, so it is used up here, before the entry is erased
        // below.
        ended += std::erase_if(it->second, [&](const auto& instance) {
            if (instance.second.deadline > now) return false;
            forget_one(login);
            return true;
        });
        if (it->second.empty()) {
            gone.push_back(it->first);
            it = alive_.erase(it);
        } else {
            ++it;
        }
    }
    if (ended != 0) changed();
    // Asked after the whole sweep: if "ann.mail" and "ann.chat" end together, the list holds both
    // and then "ann" once.
    return gone.empty() ? gone : gone_list(gone);
}

// Tells whether expire() would remove something, by the same test: a deadline equal to now has
// passed in both. It changes nothing.
bool Presence::overdue(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (paused_) return false;
    for (const auto& [address, instances] : alive_) {
        for (const auto& [instance, alive] : instances) {
            if (alive.deadline <= now) return true;
        }
    }
    return false;
}

// Until resume(), silence ends no instance, though heard() still takes in messages.
void Presence::pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
}

void Presence::resume(Clock::time_point now) {
    std::lock_guard lock(mu_);
    paused_ = false;
    // Heartbeats could not be heard meanwhile: give every instance a full period from now.
    for (auto& [address, instances] : alive_) {
        for (auto& [instance, alive] : instances)
            alive.deadline = now + alive.period;
    }
}

std::string Presence::heartbeat_body(const std::string& instance, unsigned interval_ms) {
    return "H " + instance + " " + std::to_string(interval_ms);
}

// True only if each instance known at the address reads bundles and is fresh; one that does not
// makes the answer no. An address not known at all gives own. On a yes from known instances, until
// is the earliest moment one of them stops being fresh; otherwise it is the maximum.
bool Presence::reads_bundles(std::string_view address, bool own, Clock::time_point now,
                             Clock::time_point* until) {
    *until = Clock::time_point::max();
    std::lock_guard lock(mu_);
    auto it = alive_.find(address);
    if (it == alive_.end()) return own;
    for (const auto& [instance, alive] : it->second) {
        if (instance == kUnheard || !alive.reading || !alive.fresh(now)) {
            *until = Clock::time_point::max();
            // The maximum is set again because instances seen earlier in the loop may have lowered
            // until.
            return false;
        }
        *until = std::min(*until, alive.fresh_until());
    }
    return true;
}

void Presence::lapse_readers(Clock::time_point now) {
    std::lock_guard lock(mu_);
    bool lapsed = false;
    for (auto& [address, instances] : alive_) {
        for (auto& [instance, alive] : instances) {
            if (alive.reading && !alive.fresh(now)) {
                // Only reading is cleared; bundles remains, which is how heard() recognises a
                // reader to renew.
                alive.reading = false;
                lapsed = true;
            }
        }
    }
    if (lapsed) changed();
}

std::string Presence::reads_body(const std::string& instance) {
    return "R " + instance + " bundles";
}

std::string Presence::goodbye_body(const std::string& instance) {
    return "B " + instance;
}

// Called with mu_ held. Gives the addresses, then each login that has no address left in alive_;
// the own login is never listed as gone.
std::vector<std::string> Presence::gone_list(const std::vector<std::string>& addresses) {
    std::vector<std::string> list;
    std::set<std::string> logins;
    for (const std::string& address : addresses) {
        list.push_back(address);
        std::string login(address_login(address, own_login_));
        // An address of the own login is also listed in its short form: with own login "ann",
        // "ann.mail" adds ".mail".
        if (login == own_login_) list.push_back(address.substr(login.size()));
        logins.insert(login);
    }
    for (const std::string& login : logins) {
        bool left = false;
        for (const auto& [address, instances] : alive_) {
            left = left || address_login(address, own_login_) == login;
        }
        if (!left && login != own_login_) list.push_back(login);
    }
    return list;
}

}  // namespace carrow
