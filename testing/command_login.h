// Text commands to a program under test from a login of ROOT of their own, whose answer wait is
// the longest a command may take: a program on busy cores takes commands in turn with its other
// work and may answer minutes late, and a command must not be sent twice. The answer is waited
// for while the program works. The login is made at the first command, and again after one
// given up. Commands go one at a time, from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/carrow/endpoint.h"
#include "testing/carrow_site.h"

namespace carrow_testing {

class CommandLogin {
  public:
    // longest: the longest a command may wait for its answer.
    CommandLogin(const Site& site, std::chrono::milliseconds longest)
        : ini_(site.tester_ini(longest)) {}

    // Sends text to address and returns the answer, waiting for it for limit, and again while
    // process pid (the program that answers) used processor time, up to rounds waits in all
    // (wait_until_while_working). "FAILED ..." with the reason when none came.
    std::string send(const std::string& address, const std::string& text, pid_t pid,
                     std::chrono::milliseconds limit, int rounds);

    // Like send, and sent again while the address is not there (a program starting), for limit
    // in all: a command that went unanswered may have been carried out, and a change must not be
    // made twice.
    std::string command(const std::string& address, const std::string& text, pid_t pid,
                        std::chrono::milliseconds limit, int rounds);

  private:
    std::mutex mu_;
    std::string ini_;
    std::unique_ptr<carrow::Endpoint> login_;
};

}  // namespace carrow_testing
