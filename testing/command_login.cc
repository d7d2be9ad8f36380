#include "testing/command_login.h"

#include <future>

#include "platform/carrow/last_error.h"
#include "testing/carrow_recorder.h"
#include "testing/process_time.h"

namespace carrow_testing {

std::string CommandLogin::send(const std::string& address, const std::string& text, pid_t pid,
                               std::chrono::milliseconds limit, int rounds) {
    std::lock_guard lock(mu_);
    if (login_ == nullptr) {
        auto login = std::make_unique<carrow::Endpoint>();
        // It takes a service of its own, as the test process's login does: sent from a login
        // without one, the commands found no data server here.
        const auto ignore = [](CommServMsg*, CommServMsg*) -> uint32_t { return COMMSERV_HANDLED; };
        if (!login->open(ini_) || !login->identify("ROOT", Site::password("ROOT").c_str(), "") ||
            !login->register_callback("commands", ignore)) {
            return "FAILED no login for the commands: " + carrow::last_error();
        }
        login_ = std::move(login);
    }
    std::future<std::string> answer = std::async(std::launch::async, [&] {
        return send_text(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, address.c_str(), text,
                         login_.get());
    });
    const auto ready = [&] {
        return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (wait_until_while_working(ready, pid, limit, rounds, 0)) return answer.get();
    // The closing ends the send still waiting; the next command logs in again.
    login_->close();
    answer.wait();
    login_.reset();
    return "FAILED no answer from '" + address + "': it used no processor time for " +
           std::to_string(limit.count()) + " ms, or worked for " + std::to_string(rounds) +
           " times as long";
}

std::string CommandLogin::command(const std::string& address, const std::string& text,
                                  pid_t pid, std::chrono::milliseconds limit, int rounds) {
    std::string answer;
    wait_until(
        [&] {
            answer = send(address, text, pid, limit, rounds);
            return answer.rfind("FAILED nobody holds the address", 0) != 0;
        },
        limit);
    return answer;
}

}  // namespace carrow_testing
