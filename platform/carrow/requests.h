// Requests waiting for their answer: each has a token (the last token of its reply subject), a
// deadline and either a waiting thread (CommServSendMsg) or a handler to be called on the callback
// thread (CommServAsynchSendMsg). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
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
    // timeout_ms; returns its token. handler null: a waiting thread will call wait.
    uint64_t begin(const std::string& target, unsigned timeout_ms, CommServReplyHandler handler,
                   void* context);
    // Fails a request before anything was sent: drops it.
    void cancel(uint64_t token);
    // An answer arrived for token. For an asynchronous request returns the Item to hand to the
    // callback thread; for a waiting one wakes the waiter and returns null. Unknown tokens
    // (answers that came too late) return null.
    std::unique_ptr<Item> answer(uint64_t token, const Envelope& e);
    // Waits for the answer of a waiting request until its deadline, then fills reply (class,
    // code, priority, body, reply error). Non-zero when an answer without reply error arrived.
    int wait(uint64_t token, CommServMsg* reply);
    // Asynchronous requests past their deadline, failed with their time-out text.
    std::vector<std::unique_ptr<Item>> expire(Clock::time_point now);
    // Fails every request with reason: waiters wake, handlers get Items.
    std::vector<std::unique_ptr<Item>> fail_all(const std::string& reason);

  private:
    struct Pending {
        std::string target;
        Clock::time_point deadline;
        CommServReplyHandler handler;
        void* context;
        unsigned timeout_ms;
        bool done = false;
        Envelope answer;  // body copied into body
        std::vector<uint8_t> body;
    };

    static void complete(Pending* p, const Envelope& e);
    static void time_out(Pending* p);
    static std::unique_ptr<Item> make_item(Pending& p);

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_token_ = 1;
    std::map<uint64_t, Pending> pending_;
};

// The texts of failed requests.
std::string text_no_responders(const std::string& target);

}  // namespace carrow
