// Test helper: a data server's online answers played by a Carrow endpoint of the test process
// (login and service "ds" of the client's login by default), written from the protocol's byte
// layouts. It answers (and counts) "repl info", the open request (accepting, or refusing with a
// reply error text) with BEGIN, its rows and SYNCHRONIZED, the scheme request with a configured
// body, and records every close; it can stall, leaving what comes in its queue. One instance at a
// time; its callback runs on the endpoint's thread. Used by the tests of the client library and of
// the automation module.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/vesk/connection.h"
#include "platform/carrow/carrow.h"
#include "platform/carrow/endpoint.h"
#include "testing/carrow_site.h"

namespace vesk_testing {

// Appends one row's values (after connection id and record id) to a record.
using RowValues = std::function<void(CommServMsg*)>;

struct FakeRow {
    uint32_t id;
    RowValues values;
};

// An open request as the fake read it.
struct OpenRequest {
    uint32_t id = 0;
    uint8_t mode = 0;
    std::string table, fields, key, min, max, order_by;
    uint32_t option = 0;
    std::string sender;
};

class FakeDs {
  public:
    explicit FakeDs(const std::string& ini, const std::string& login = "A@FIRM",
                    const std::string& service = "ds")
        : login_(login) {
        instance() = this;
        endpoint_ = std::make_unique<carrow::Endpoint>();
        ok_ = endpoint_->open(ini) &&
              endpoint_->identify(login.c_str(),
                                  carrow_testing::Site::password(login).c_str(), "") &&
              endpoint_->register_callback(service.c_str(), &FakeDs::callback);
    }
    ~FakeDs() {
        Stop();
        instance() = nullptr;
    }
    FakeDs(const FakeDs&) = delete;
    FakeDs& operator=(const FakeDs&) = delete;

    bool ok() const { return ok_; }
    // Closes the endpoint: its address disappears from the network.
    void Stop() {
        Resume();
        if (endpoint_ != nullptr) endpoint_->close();
    }
    // Takes no record until Resume, as a data server busy with other work: requests wait in its
    // queue, their senders meanwhile wait out their time-outs.
    void Stall() {
        std::lock_guard guard(lock_);
        stalled_ = true;
    }
    void Resume() {
        {
            std::lock_guard guard(lock_);
            stalled_ = false;
        }
        resumed_.notify_all();
    }

    // What the next open requests receive.
    void SetTable(uint32_t count, const std::string& format, std::vector<FakeRow> rows) {
        std::lock_guard guard(lock_);
        count_ = count;
        format_ = format;
        rows_ = std::move(rows);
    }
    void RefuseOpens(const std::string& error) {
        std::lock_guard guard(lock_);
        refuse_ = error;
    }
    void SetScheme(std::function<void(CommServMsg*)> compose) {
        std::lock_guard guard(lock_);
        scheme_ = std::move(compose);
    }

    std::vector<OpenRequest> opens() {
        std::lock_guard guard(lock_);
        return opens_;
    }
    std::vector<uint32_t> closes() {
        std::lock_guard guard(lock_);
        return closes_;
    }
    // How many records have come to it, also those waiting while it stalls.
    int arrived() {
        std::lock_guard guard(lock_);
        return arrived_;
    }
    // How many text commands (the library's probes) it has taken.
    int commands() {
        std::lock_guard guard(lock_);
        return commands_;
    }

    // Posts a record with code to the address: "44" id and record id plus the values for rows,
    // or the given composition.
    bool PostRow(const std::string& to, uint16_t code, uint32_t connection, const FakeRow& row) {
        return Post(to, code, [&](CommServMsg* m) {
            CommServMsgCompose(m, "44", connection, row.id);
            if (row.values) row.values(m);
        });
    }
    bool Post(const std::string& to, uint16_t code, const std::function<void(CommServMsg*)>& body) {
        CommServMsg m;
        CommServConstructMsg(&m);
        m.code = code;
        m.priority = ONLINE_PRIORITY;
        CommServSetMsgToAddress(&m, to.c_str());
        if (body) body(&m);
        bool posted = endpoint_->post(&m);
        CommServDestructMsg(&m);
        return posted;
    }

  private:
    static FakeDs*& instance() {
        static FakeDs* fake = nullptr;
        return fake;
    }

    static uint32_t callback(CommServMsg* msg, CommServMsg* reply) {
        FakeDs* self = instance();
        if (msg == nullptr || self == nullptr) return COMMSERV_HANDLED;
        {
            std::unique_lock guard(self->lock_);
            ++self->arrived_;
            self->resumed_.wait(guard, [self] { return !self->stalled_; });
        }
        if (msg->msgClass == COMMSERV_CLASS_COMMAND) {
            {
                std::lock_guard guard(self->lock_);
                ++self->commands_;
            }
            if (reply != nullptr) CommServMsgCompose(reply, "c", "repl: client, connected");
            return COMMSERV_HANDLED;
        }
        switch (msg->code) {
            case LIBMSG_ONLINESRV_OPEN: self->OnOpen(msg); break;
            case LIBMSG_ONLINESRV_CLOSE: {
                uint32_t id = 0;
                if (CommServMsgParse(msg, "4", &id)) {
                    std::lock_guard guard(self->lock_);
                    self->closes_.push_back(id);
                }
                break;
            }
            case LIBMSG_ONLINESRV_SCHEME: {
                std::lock_guard guard(self->lock_);
                if (reply != nullptr && self->scheme_) self->scheme_(reply);
                break;
            }
            default: break;
        }
        return COMMSERV_HANDLED;
    }

    void OnOpen(CommServMsg* msg) {
        OpenRequest r;
        const char *table = nullptr, *fields = nullptr, *key = nullptr, *min = nullptr,
                   *max = nullptr, *order_by = nullptr;
        if (!CommServMsgParse(msg, "41ccccc4c", &r.id, &r.mode, &table, &fields, &key, &min, &max,
                              &r.option, &order_by)) {
            return;
        }
        r.table = table;
        r.fields = fields;
        r.key = key;
        r.min = min;
        r.max = max;
        r.order_by = order_by;
        r.sender = msg->address != nullptr ? msg->address : "";
        std::string refuse;
        uint32_t count;
        std::string format;
        std::vector<FakeRow> rows;
        {
            std::lock_guard guard(lock_);
            opens_.push_back(r);
            refuse = refuse_;
            count = count_;
            format = format_;
            rows = rows_;
        }
        CommServMsg answer;
        CommServConstructMsg(&answer);
        if (!refuse.empty()) CommServSetReplyError(&answer, refuse.c_str());
        endpoint_->reply(msg, &answer);
        CommServDestructMsg(&answer);
        if (!refuse.empty()) return;
        Post(r.sender, LIBMSG_ONLINESRV_BEGIN, [&](CommServMsg* m) {
            CommServMsgCompose(m, "44c", r.id, count, format.c_str());
        });
        for (const FakeRow& row : rows)
            PostRow(r.sender, LIBMSG_ONLINESRV_ADDROW, r.id, row);
        Post(r.sender, LIBMSG_ONLINESRV_SYNCHRONIZED,
             [&](CommServMsg* m) { CommServMsgCompose(m, "4", r.id); });
    }

    std::string login_;
    std::unique_ptr<carrow::Endpoint> endpoint_;
    bool ok_ = false;
    std::mutex lock_;
    std::condition_variable resumed_;
    bool stalled_ = false;
    uint32_t count_ = 0;
    std::string format_;
    std::vector<FakeRow> rows_;
    std::string refuse_;
    std::function<void(CommServMsg*)> scheme_;
    std::vector<OpenRequest> opens_;
    std::vector<uint32_t> closes_;
    int commands_ = 0;
    int arrived_ = 0;
};

}  // namespace vesk_testing
