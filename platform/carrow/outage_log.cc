/*
 * Picks the lines printed around an outage; lost() starts each one, and unreachable() measures its
 * wait from there.
 */
#include "platform/carrow/outage_log.h"

namespace carrow {

void OutageLog::lost(Clock::time_point now) {
    lost_at_ = now;
    said_.clear();
}

std::string OutageLog::unreachable(const std::vector<std::string>& servers, Clock::time_point now) {
    // Right after a loss said_ is empty, so an attempt with an empty server list prints nothing.
    if (now - lost_at_ < kQuiet || servers == said_) return "";
    said_ = servers;
    std::string line = "Carrow: no server of the network answers; trying";
    for (size_t i = 0; i < servers.size(); ++i)
        line += (i == 0 ? " " : ", ") + servers[i];
    return line + "\n";
}

std::string OutageLog::back(const std::string& server) {
    return server.empty() ? "Carrow: back on the network\n"
                          : "Carrow: back on the network at " + server + "\n";
}

}  // namespace carrow
