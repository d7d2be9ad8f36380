// What a test process's Carrow callback received, kept for bounded waits: records,
// notifications and idle calls.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/carrow/carrow.h"
#include "platform/carrow/endpoint.h"
#include "platform/carrow/record_holder.h"
#include "testing/carrow_site.h"
#include "testing/child.h"

namespace carrow_testing {

// What the process's callback saw: records, notifications and idle calls.
struct Seen {
    uint8_t msg_class = 0;
    uint16_t code = 0;
    std::string sender;  // "-" for none
    std::string second;  // "-" for none
    std::string to;
    std::string text;  // the body as text, without a final 0 byte
    uint8_t priority = 0;
    bool waits = false;
};

class Recorder {
  public:
    // Never destroyed: the library's threads may still deliver while the process exits.
    static Recorder& get() {
        static Recorder* r = new Recorder;
        return *r;
    }
    void reset() {
        std::lock_guard lock(mu_);
        seen_.clear();
        idles_ = 0;
    }
    void add(const Seen& s) {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
    }
    void idle() {
        std::lock_guard lock(mu_);
        ++idles_;
    }
    int idles() {
        std::lock_guard lock(mu_);
        return idles_;
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Waits for a record that pred accepts and returns it.
    bool wait_for(const std::function<bool(const Seen&)>& pred, Seen* out = nullptr,
                  std::chrono::milliseconds limit = kWait) {
        return wait_until(
            [&] {
                std::lock_guard lock(mu_);
                for (const Seen& s : seen_) {
                    if (pred(s)) {
                        if (out != nullptr) *out = s;
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

  private:
    std::mutex mu_;
    std::vector<Seen> seen_;
    int idles_ = 0;
};

inline Seen describe(CommServMsg* msg, CommServMsg* reply) {
    Seen s;
    s.msg_class = msg->msgClass;
    s.code = msg->code;
    s.sender = msg->address != nullptr ? msg->address : "-";
    s.second = msg->secondAddress != nullptr ? msg->secondAddress : "-";
    s.to = msg->toAddress != nullptr ? msg->toAddress : "";
    s.priority = msg->priority;
    s.waits = reply != nullptr;
    if (msg->msgClass == COMMSERV_CLASS_SYSTEM) {
        uint32_t state = 0;
        const char* text = nullptr;
        CommServMsgBeginPartialParse(msg, &state);
        while (CommServMsgPartialParse(msg, &state, "c", &text))
            s.text += std::string(text) + " ";
    } else {
        s.text.assign(reinterpret_cast<const char*>(msg->body), msg->bodyLength);
        if (!s.text.empty() && s.text.back() == 0) s.text.pop_back();
    }
    return s;
}

// A test process's callback: everything it receives goes to the recorder.
inline uint32_t record_message(CommServMsg* msg, CommServMsg* reply) {
    if (msg != nullptr) Recorder::get().add(describe(msg, reply));
    return COMMSERV_HANDLED;
}

// Logs the test process in to the site as login with service, its records going to the recorder;
// it waits for each answer as long as the tests' standard bound (Site::tester_ini).
inline void login_recording(const Site& site, const char* login = "ROOT",
                            const char* service = "tester") {
    ASSERT_EQ(CommServOpenPath(site.tester_ini().c_str()), 1) << CommServGetLastError();
    ASSERT_EQ(CommServIdentify(login, Site::password(login).c_str(), ""), 1)
        << CommServGetLastError();
    ASSERT_EQ(CommServRegisterCallback(service, record_message), 1) << CommServGetLastError();
}

// Sends a record of msg_class and code with text as its body to address from the process's login
// (or from via, an endpoint of its own) and waits for the answer: the answer's text, "FAILED
// <reason>" when none came, "(unreadable)" for another body.
inline std::string send_text(uint8_t msg_class, uint16_t code, const char* to,
                             const std::string& text, carrow::Endpoint* via = nullptr) {
    CarrowRecord request, answer;
    request.msg.msgClass = msg_class;
    request.msg.code = code;
    CommServSetMsgToAddress(&request.msg, to);
    CommServMsgCompose(&request.msg, "c", text.c_str());
    const int sent = via != nullptr ? via->send(&request.msg, &answer.msg)
                                    : CommServSendMsg(&request.msg, &answer.msg);
    if (sent == 0) {
        const char* error = CommServGetReplyError(&answer.msg);
        return std::string("FAILED ") + (error != nullptr ? error : "");
    }
    const char* reply = nullptr;
    return CommServMsgParse(&answer.msg, "c", &reply) ? reply : "(unreadable)";
}

}  // namespace carrow_testing
