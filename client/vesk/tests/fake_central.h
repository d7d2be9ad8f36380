// Test helper: the exchange's central node as the library meets it, played by two Carrow
// endpoints of the test process logged in as ROOT: "ROOT.master" answers the message-scheme
// request with a configured scheme and every waiting message with a reply; "ROOT.check" takes the
// signed messages and answers them alike. Every record that arrives is kept. One instance at a
// time; its callbacks run on the endpoints' threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/vesk/msg_scheme.h"
#include "platform/carrow/carrow.h"
#include "platform/carrow/endpoint.h"
#include "testing/carrow_site.h"

namespace vesk_testing {

// A record as the central node received it.
struct CentralRecord {
    std::string to;  // "ROOT.master" or "ROOT.check"
    std::string from;
    uint8_t msg_class = 0;
    uint16_t code = 0;
    uint8_t priority = 0;
    bool waits = false;  // the sender waits for the answer
    std::string body;
};

using Composer = std::function<void(CommServMsg*)>;

// The scheme of the tests: the reply (type id 0xFF00), an order (22), a message of type 24, the
// two quote messages and a text command.
inline void compose_central_scheme(CommServMsg* m) {
    CommServMsgCompose(m, "44", 7, 6);
    CommServMsgCompose(m, "c24", "MsgReply", 0xFF00, 3);
    CommServMsgCompose(m, "cc", "severity", "u1");
    CommServMsgCompose(m, "cc", "number", "i4");
    CommServMsgCompose(m, "cc", "text", "c255");
    CommServMsgCompose(m, "c24", "MsgOrder", 22, 3);
    CommServMsgCompose(m, "cc", "price", "d12.2");
    CommServMsgCompose(m, "cc", "qty", "u4");
    CommServMsgCompose(m, "cc", "max_qty", "u4");
    CommServMsgCompose(m, "c24", "MsgLimit", 24, 1);
    CommServMsgCompose(m, "cc", "amount", "s15.2");
    CommServMsgCompose(m, "c24", "MsgQuote", 30, 0);
    CommServMsgCompose(m, "c24", "MsgQuoteHdr", 31, 0);
    CommServMsgCompose(m, "c24", "MsgCommand", 0x8001, 1);
    CommServMsgCompose(m, "cc", "text", "c80");
}

// The reply of the tests' scheme: severity 0, number 1000 + the request's code, "accepted".
inline void compose_central_reply(const CommServMsg* request, CommServMsg* reply) {
    reply->code = 0xFF00;
    CommServMsgCompose(reply, "14c", 0, 1000 + request->code, "accepted");
}

class FakeCentral {
  public:
    explicit FakeCentral(const std::string& ini) {
        instance() = this;
        for (const char* service : {"master", "check"}) {
            auto endpoint = std::make_unique<carrow::Endpoint>();
            ok_ = endpoint->open(ini) &&
                  endpoint->identify("ROOT", carrow_testing::Site::password("ROOT").c_str(), "") &&
                  endpoint->register_callback(service, &FakeCentral::callback) && ok_;
            endpoints_.push_back(std::move(endpoint));
        }
    }
    ~FakeCentral() {
        for (auto& e : endpoints_)
            e->close();
        instance() = nullptr;
    }
    FakeCentral(const FakeCentral&) = delete;
    FakeCentral& operator=(const FakeCentral&) = delete;

    bool ok() const { return ok_; }

    // What the scheme request and the waiting messages are answered with from now on.
    void SetScheme(Composer compose) {
        std::lock_guard guard(lock_);
        scheme_ = std::move(compose);
    }
    void SetReply(std::function<void(const CommServMsg*, CommServMsg*)> compose) {
        std::lock_guard guard(lock_);
        reply_ = std::move(compose);
    }

    std::vector<CentralRecord> records() {
        std::lock_guard guard(lock_);
        return records_;
    }

  private:
    static FakeCentral*& instance() {
        static FakeCentral* central = nullptr;
        return central;
    }

    static uint32_t callback(CommServMsg* msg, CommServMsg* reply) {
        FakeCentral* self = instance();
        // Idle calls and the endpoints' own notifications are not the library's records.
        if (msg == nullptr || self == nullptr || msg->msgClass == COMMSERV_CLASS_SYSTEM) {
            return COMMSERV_HANDLED;
        }
        CentralRecord r;
        r.to = msg->toAddress != nullptr ? msg->toAddress : "";
        r.from = msg->address != nullptr ? msg->address : "";
        r.msg_class = msg->msgClass;
        r.code = msg->code;
        r.priority = msg->priority;
        r.waits = reply != nullptr;
        r.body.assign(reinterpret_cast<const char*>(msg->body), msg->bodyLength);
        std::lock_guard guard(self->lock_);
        self->records_.push_back(r);
        if (reply == nullptr) return COMMSERV_HANDLED;
        if (msg->code == VESK_MSG_SCHEME_REQUEST) {
            if (self->scheme_) self->scheme_(reply);
        } else if (self->reply_) {
            self->reply_(msg, reply);
        }
        return COMMSERV_HANDLED;
    }

    std::vector<std::unique_ptr<carrow::Endpoint>> endpoints_;
    bool ok_ = true;
    std::mutex lock_;
    Composer scheme_ = compose_central_scheme;
    std::function<void(const CommServMsg*, CommServMsg*)> reply_ = compose_central_reply;
    std::vector<CentralRecord> records_;
};

}  // namespace vesk_testing
