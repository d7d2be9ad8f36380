// The servers a process tries when it gets its connection back. A cluster announces its nodes to
// every connection; a url that names one node alone (INI files written before every node was
// listed) still fails over to them, and again from the node it moved to, because what any
// connection of the process made from that url was told is remembered for the process's life,
// also while the nodes that told it are down. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace carrow {

class AnnouncedServers {
  public:
    // The servers announced to the connections made from url; lives as long as the process.
    static AnnouncedServers& of(const std::string& url);

    // Adds the servers not known yet (compared without their scheme), in the order given.
    void add(const std::vector<std::string>& servers);
    std::vector<std::string> list() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> servers_;
};

// A server's url without its scheme ("host:port").
std::string_view without_scheme(std::string_view url);

// The servers a new connection tries, in this order: url_servers, then the announced ones they
// do not hold, then lost (without scheme: the server of the connection lost, "" none) when it is
// one of them.
std::vector<std::string> failover_servers(const std::vector<std::string>& url_servers,
                                          const std::vector<std::string>& announced,
                                          std::string_view lost);

}  // namespace carrow
