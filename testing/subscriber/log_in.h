// The login of the tests' subscriber processes (online_subscriber, vesk_copies): beside other
// tests on busy cores the network server may answer late, or give up on a login that came late
// (it cuts the connection, or pings it before it answers), so a login that reaches no server is
// tried again, as a client does, until one succeeds or the test gives up on the process (closes
// its standard input).
#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/carrow/carrow.h"

namespace subscriber_testing {

// Logs in through identify (true when the login was taken; it sets CommServLoginUnreachable),
// reporting each try that reached no server with say("UNREACHABLE <reason>"). False when the
// login was refused or standard input closed: the reason is then CommServGetLastError's.
template <typename Identify, typename Say>
bool log_in(const Identify& identify, const Say& say) {
    while (!identify()) {
        if (!CommServLoginUnreachable()) return false;
        say(std::string("UNREACHABLE ") + CommServGetLastError());
        pollfd input{0, POLLIN, 0};
        if (poll(&input, 1, 0) > 0 && (input.revents & POLLHUP) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace subscriber_testing
