// Presence messages (on the wire: do not change):
//   subject cwp.<login>.<service>, body "H <instance> <interval-ms>"   heartbeat of an address
//   subject cwp.<login>.<service>, body "B <instance>"                 goodbye of an address
//   subject cwq.<login>, empty body: every process of the login with a registered service answers
//   at once with its heartbeat (sent when a process starts following the login).
// <instance> identifies one opening of the library in one process.
#include "platform/carrow/presence.h"

#include <sstream>

#include "platform/carrow/names.h"

namespace carrow {

void Presence::reset(const std::string& own_login, const std::string& own_instance,
                     unsigned misses) {
    std::lock_guard lock(mu_);
    own_login_ = own_login;
    own_instance_ = own_instance;
    misses_ = misses;
    paused_ = false;
    followed_.clear();
    alive_.clear();
}

bool Presence::follow(std::string_view login) {
    std::lock_guard lock(mu_);
    if (followed_.find(login) != followed_.end()) return false;
    followed_.emplace(login);
    return true;
}

std::vector<std::string> Presence::heard(const std::string& subject, const std::string& body,
                                         Clock::time_point now) {
    // subject: cwp.<login>.<service>
    size_t first = subject.find('.');
    if (first == std::string::npos) return {};
    std::string address = subject.substr(first + 1);
    std::istringstream in(body);
    std::string kind, instance;
    unsigned interval_ms = 0;
    in >> kind >> instance;
    std::lock_guard lock(mu_);
    if (instance.empty() || instance == own_instance_) return {};
    if (kind == "H" && (in >> interval_ms) && interval_ms > 0) {
        auto period = std::chrono::milliseconds(interval_ms) * misses_ +
                      std::chrono::milliseconds(interval_ms) / 2;
        alive_[address][instance] = {now + period, period};
        return {};
    }
    if (kind != "B") return {};
    auto it = alive_.find(address);
    if (it == alive_.end() || it->second.erase(instance) == 0 || !it->second.empty()) return {};
    alive_.erase(it);
    return gone_list({address});
}

std::vector<std::string> Presence::expire(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (paused_) return {};
    std::vector<std::string> gone;
    for (auto it = alive_.begin(); it != alive_.end();) {
        std::erase_if(it->second,
                      [now](const auto& instance) { return instance.second.deadline <= now; });
        if (it->second.empty()) {
            gone.push_back(it->first);
            it = alive_.erase(it);
        } else {
            ++it;
        }
    }
    return gone.empty() ? gone : gone_list(gone);
}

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

std::string Presence::goodbye_body(const std::string& instance) {
    return "B " + instance;
}

std::vector<std::string> Presence::gone_list(const std::vector<std::string>& addresses) {
    std::vector<std::string> list;
    std::set<std::string> logins;
    for (const std::string& address : addresses) {
        list.push_back(address);
        std::string login(address_login(address, own_login_));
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
