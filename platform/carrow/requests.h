// Requests waiting for their answer (CommServSendMsg, CommServAsynchSendMsg, and requests a
// forwarder passes on): each has a token (the last part of its answer subject, unguessable), the
// login that alone may answer it, the send id its answer must carry, a deadline, and a
// completion that receives the answer, the
// "no responders" failure, the time-out or another failure, exactly once. Completions run on the
// thread that reports the outcome, outside the table's lock. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/carrow/transport.h"

namespace carrow {

// The outcome of a request: an answer, or has_error with the reason. envelope.body points into
// body; the subject and reply are empty.
struct Answer {
    Envelope envelope;
    std::vector<uint8_t> body;
};

using Completion = std::function<void(Answer& answer)>;

class Requests {
  public:
    using Clock = std::chrono::steady_clock;

    // Registers a request to target (the address text, for error texts) with send_id, that
    // answerer (a login) answers, waiting at most timeout_ms; returns its token.
    std::string begin(const std::string& target, std::string_view answerer, uint32_t send_id,
                      unsigned timeout_ms, Completion done);
    // Drops a request without completing it; false when it had completed already.
    bool cancel(const std::string& token);

    enum class Heard { Completed, Unknown, WrongAnswerer, WrongSendId };
    // An answer (or "no responders") for token arrived from the login answerer: the request is
    // completed with it. Unknown for a token not waiting (also an answer that came too late);
    // WrongAnswerer when another login answered, WrongSendId when the answer carries another
    // send id than the request (the request keeps waiting).
    Heard answer(std::string_view token, std::string_view answerer, const Envelope& e);
    // Completes the requests past their deadline with their time-out text.
    void expire(Clock::time_point now);
    // Completes every request with the failure reason.
    void fail_all(const std::string& reason);

  private:
    struct Pending {
        std::string target;
        std::string answerer;
        uint32_t send_id;
        Clock::time_point deadline;
        unsigned timeout_ms;
        Completion done;
    };

    static void finish(Completion& done, Answer& answer);
    static Answer failure(const std::string& reason);

    std::mutex mu_;
    std::map<std::string, Pending, std::less<>> pending_;
};

// The texts of failed requests.
std::string text_no_responders(const std::string& target);
std::string text_timeout(const std::string& target, unsigned timeout_ms);

}  // namespace carrow
