/*
 * Keeps a table of outstanding requests by random token and hands each outcome to the completion
 * stored with it. begin adds an entry; answer, expire, fail_all and cancel compete to take it out
 * under the mutex, and whichever removes it alone decides its end, so no completion runs twice.
 * Completions are called after the mutex is released, because one that calls back into the table
 * would otherwise deadlock. Deadlines take effect only when expire is called.
 */
#include "platform/carrow/requests.h"

#include <sys/random.h>

#include <cstdio>

#include "platform/carrow/wire_format.h"

namespace carrow {

namespace {

// WIRE_TOKEN_LENGTH hexadecimal digits from the system's random source.
std::string new_token() {
    unsigned char bytes[WIRE_TOKEN_LENGTH / 2];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop
        // then asks for the rest.
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(WIRE_TOKEN_LENGTH);
    for (unsigned char b : bytes) {
        // High half first: byte 0x3f becomes "3f".
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 15]);
    }
    return token;
}

}  // namespace

std::string text_no_responders(const std::string& target) {
    return "nobody holds the address '" + target + "'";
}

std::string text_timeout(const std::string& target, unsigned timeout_ms) {
    return "no answer from '" + target + "' within " + std::to_string(timeout_ms) + " ms";
}

std::string Requests::begin(const std::string& target, std::string_view answerer, uint32_t send_id,
                            unsigned timeout_ms, Completion done) {
    std::string token = new_token();
    Pending p{target,     std::string(answerer),
              send_id,    Clock::now() + std::chrono::milliseconds(timeout_ms),
              timeout_ms, std::move(done)};
    std::lock_guard lock(mu_);
    pending_.emplace(token, std::move(p));
    return token;
}

bool Requests::cancel(const std::string& token) {
    std::lock_guard lock(mu_);
    // False can also mean that the completion is still running on another thread, so what it uses
    // must not be released on that result alone.
    return pending_.erase(token) != 0;
}

Answer Requests::failure(const std::string& reason) {
    Answer a;
    a.envelope.has_error = true;
    a.envelope.error = reason;
    return a;
}

void Requests::finish(Completion& done, Answer& answer) {
    answer.envelope.subject = {};
    answer.envelope.reply = {};
    // The envelope may still point at the received message's body, so it is redirected to the
    // answer's own copy. The pointer is good only while the completion runs, unless it takes the
    // body along.
    answer.envelope.body = answer.body.data();
    answer.envelope.body_length = static_cast<uint32_t>(answer.body.size());
    done(answer);
}

Requests::Heard Requests::answer(std::string_view token, std::string_view answerer,
                                 const Envelope& e) {
    Pending p;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(token);
        if (it == pending_.end()) return Heard::Unknown;
        if (it->second.answerer != answerer) return Heard::WrongAnswerer;
        // A "no responders" report is exempt from the send id check, but not from the answerer
        // check above.
        if (!e.no_responders && e.send_id != it->second.send_id) return Heard::WrongSendId;
        // Moved out before the erase destroys the entry; a second answer with this token then gets
        // Unknown.
        p = std::move(it->second);
        pending_.erase(it);
    }
    Answer a;
    if (e.no_responders) {
        a = failure(text_no_responders(p.target));
    } else {
        a.envelope = e;
        a.body.assign(e.body, e.body + e.body_length);
    }
    finish(p.done, a);
    return Heard::Completed;
}

void Requests::expire(Clock::time_point now) {
    std::vector<Pending> late;
    {
        std::lock_guard lock(mu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            // The deadline itself counts as late: with a 500 ms timeout, a call exactly 500 ms
            // after begin expires the request.
            if (now >= it->second.deadline) {
                late.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Pending& p : late) {
        Answer a = failure(text_timeout(p.target, p.timeout_ms));
        a.envelope.timed_out = true;
        finish(p.done, a);
    }
}

void Requests::fail_all(const std::string& reason) {
    std::map<std::string, Pending, std::less<>> all;
    {
        std::lock_guard lock(mu_);
        // The swap empties the table in one step, so requests begun by the completions below enter
        // the new table and are not failed by this call.
        all.swap(pending_);
    }
    for (auto& [token, p] : all) {
        Answer a = failure(reason);
        finish(p.done, a);
    }
}

}  // namespace carrow
