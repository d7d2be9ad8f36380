// Asynchronous requests (CommServAsynchSendMsg) waiting for their answer: each has a token (the
// last token of its reply subject), a deadline and a handler to be called on the callback thread.
// Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/carrow/dispatcher.h"
#include "platform/carrow/transport.h"

namespace carrow {

class Requests {
  public:
    using Clock = std::chrono::steady_clock;

    // Registers a request to target (the address text, for error texts) that may wait
    // timeout_ms; returns its token.
    uint64_t begin(const std::string& target, unsigned timeout_ms, CommServReplyHandler handler,
                   void* context);
    // Fails a request before anything was sent: drops it.
    void cancel(uint64_t token);
    // An answer arrived for token: the Item to hand to the callback thread, or null for an
    // unknown token (an answer that came too late).
    std::unique_ptr<Item> answer(uint64_t token, const Envelope& e);
    // Requests past their deadline, failed with their time-out text.
    std::vector<std::unique_ptr<Item>> expire(Clock::time_point now);
    // Fails every request with reason.
    std::vector<std::unique_ptr<Item>> fail_all(const std::string& reason);

  private:
    struct Pending {
        std::string target;
        Clock::time_point deadline;
        CommServReplyHandler handler;
        void* context;
        unsigned timeout_ms;
        Envelope answer;  // body copied into body
        std::vector<uint8_t> body;
    };

    static void complete(Pending* p, const Envelope& e);
    static void time_out(Pending* p);
    static std::unique_ptr<Item> make_item(Pending& p);

    std::mutex mu_;
    uint64_t next_token_ = 1;
    std::map<uint64_t, Pending> pending_;
};

// The texts of failed requests.
std::string text_no_responders(const std::string& target);
std::string text_timeout(const std::string& target, unsigned timeout_ms);

}  // namespace carrow
