/*
 * Remembers, for each connection url, the servers announced to it, and builds the ordered list to
 * try after a connection is lost. One lock guards the map of sets and each set has its own for its
 * list. Servers are compared without their scheme throughout, but stored as they were given.
 */
#include "platform/carrow/announced_servers.h"

#include <algorithm>
#include <map>
#include <memory>

namespace carrow {

namespace {

bool holds(const std::vector<std::string>& servers, std::string_view server) {
    const std::string_view bare = without_scheme(server);
    return std::any_of(servers.begin(), servers.end(),
                       [&](const std::string& s) { return without_scheme(s) == bare; });
}

}  // namespace

AnnouncedServers& AnnouncedServers::of(const std::string& url) {
    static std::mutex mu;
    // Never freed: the client library's callbacks may reach a set after its connection ended.
    static auto* sets = new std::map<std::string, std::unique_ptr<AnnouncedServers>>;
    std::lock_guard lock(mu);
    // A new url gets a null entry here, filled on the next line. The map holds pointers, so later
    // insertions do not move a set already handed out.
    auto& set = (*sets)[url];
    if (set == nullptr) set = std::make_unique<AnnouncedServers>();
    return *set;
}

void AnnouncedServers::add(const std::vector<std::string>& servers) {
    std::lock_guard lock(mu_);
    for (const std::string& server : servers) {
        // The list is searched again for each server, so repeats within one call are dropped too.
        if (!holds(servers_, server)) servers_.push_back(server);
    }
}

std::vector<std::string> AnnouncedServers::list() const {
    std::lock_guard lock(mu_);
    return servers_;
}

std::string_view without_scheme(std::string_view url) {
    const size_t at = url.find("://");
    return at == std::string_view::npos ? url : url.substr(at + 3);
}

std::vector<std::string> failover_servers(const std::vector<std::string>& url_servers,
                                          const std::vector<std::string>& announced,
                                          std::string_view lost) {
    std::vector<std::string> servers;
    std::string moved;
    auto add = [&](const std::string& server) {
        if (!lost.empty() && without_scheme(server) == lost) {
            if (moved.empty()) moved = server;
        } else if (!holds(servers, server)) {
            servers.push_back(server);
        }
    };
    for (const std::string& server : url_servers)
        add(server);
    for (const std::string& server : announced)
        add(server);
    // With url servers a and b, announced b and c, and a lost, the order is b, c, a.
    if (!moved.empty()) servers.push_back(moved);
    return servers;
}

}  // namespace carrow
