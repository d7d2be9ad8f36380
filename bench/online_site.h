// The site of the online benchmarks (online_bench, vesk_bench): a nats-server, the upstream tool
// with generated Quote rows, and a data server with the client role that replicates them into
// its cache (the flat-file configuration: mode 3, memory only). The data server logs in as ROOT,
// like this process: it serves subscriptions of its own firm only, and the upstream tool takes
// text commands from the admin group (ROOT) only, so one login lets this process subscribe and
// make live changes.
//
// Live changes are new Quote rows in a range of their own (issue "BENCH", firm "MC9999": the
// generator makes neither), each with its number in ext_id, made by a text command to the upstream
// tool; the command returns after the tool has published the change. A change is timed from just
// before its command is sent, so its path is three hops (the command, the publication, the row)
// with the upstream tool's and the data server's work between them.
//
// RawSubscriber is the raw subscriber of the online protocol in this process: its requests are the
// hand-written byte layouts of testing/online_subscriber.h, and its callback only reads the
// connection id and the record id of each row (the rows are counted, not decoded). Every wait is
// bounded (kLimit); a wait that runs out reports failure.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/carrow/carrow.h"
#include "platform/carrow/record_holder.h"
#include "schema/tables.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/online_subscriber.h"
#include "testing/poll.h"
#include "testing/upstream.h"

namespace online_bench {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kLimit = std::chrono::minutes(5);
inline constexpr const char* kLogin = "ROOT";
inline constexpr const char* kDs = "ROOT.ds";
// The live changes' range on the index Q_Issue_name_Firm_name_D (bounds: values joined by 0x01).
inline constexpr const char* kChangeIndex = "issue_name;firm_name";
inline constexpr const char* kChangeKey = "BENCH\x01MC9999";

// The trace lines written per row, per message or per transaction, off in both processes as on a
// production site (each would be a line in the log on the measured path), the store's among them
// (a data server on a database writes them for every statement and row it stores).
inline constexpr const char* kQuietTraces =
    "[trace]\n"
    "repl: begintrans(%s,%s) >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>=0\n"
    "repl: commit(%s,%s) <<<<<<<<<<=0\n"
    "repl: commit(%s,%s) <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<=0\n"
    "repl: add_rec(%s,%d) successfull=0\n"
    "repls(%s/%s): posting REPLC_ROW(%s,id %d,rev %d)=0\n"
    "REPLC_ROW: input:%s; id:%d; rev:%d=0\n"
    "REPLC_ONLINE=0\n"
    "REPLC_ONLINE_ADD: input:%s; id:%d; rev:%d=0\n"
    "replc: crc for input %s after %s is 0x%08X=0\n"
    "ds: dx_input_on_add(%s)=0\n"
    "online(%s): send %s(%d, %d)=0\n"
    "CommServCallback: 0x%02X (%d) from '%s', %d:'%.*Z'=0\n"
    "qs: core_msg 0x%04x=0\n"
    "queue_put: 0x%02X (%d) to '%s', %d:'%.*Z'=0\n"
    "_callbackReply for COREMSG->sendId 0x%X made=0\n"
    "reply for CommServMsg->sendId 0x%X made=0\n"
    "XDB: executing '%s'=0\n"
    "nttbl: add_rec(%s)=0\n"
    "nttbl: update_rec(%s, %s)=0\n"
    "nttbl: delete_rec(%s, %s)=0\n";

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

inline double seconds_between(int64_t from_ns, int64_t to_ns) {
    return static_cast<double>(to_ns - from_ns) / 1e9;
}

// Every column of Quote but id and rev, joined by ",": the whole row as a subscriber sees it.
inline std::string quote_columns() {
    std::string list;
    for (const field_desc* f = Quote_desc.fields; f->name != nullptr; ++f) {
        if (strcmp(f->name, "id") == 0 || strcmp(f->name, "rev") == 0) continue;
        list += (list.empty() ? "" : ",") + std::string(f->name);
    }
    return list;
}

// Opens Carrow on the site's INI file and logs this process in as ROOT with the service "bench"
// (its callback, until a subscriber takes it over, lets everything pass): the data server answers
// a text command with a record to the sender's address, so the sender needs a service.
inline bool login_bench_process(carrow_testing::Site& site) {
    return CommServOpenPath(site.ini().c_str()) &&
           CommServIdentify(kLogin, carrow_testing::Site::password(kLogin).c_str(), "") &&
           CommServRegisterCallback("bench", [](CommServMsg*, CommServMsg*) -> uint32_t {
               return COMMSERV_HANDLED;
           }) != 0;
}

class OnlineSite {
  public:
    // Starts everything and waits until the data server (on store) holds every row; see ok() and
    // error().
    explicit OnlineSite(uint32_t quotes,
                        carrow_testing::DsStore store = carrow_testing::DsStore::flat_file) {
        // The messaging layer's own timings instead of the tests' quick ones, and a presence
        // limit of a minute: the data server ends the subscriptions of an address it takes for
        // gone, without a word to it, and a subscriber process that a machine busy with a hundred
        // of them holds off for seconds would wait for every later change in vain.
        site_.write_ini(
            "timeout = 30000\nheartbeat = 1000\npresence_misses = 60\nping = 1000\n"
            "reconnect_wait = 1000\n");
        if (!login_bench_process(site_)) {
            error_ = std::string("cannot log in: ") + CommServGetLastError();
            return;
        }
        upstream_ = std::make_unique<carrow_testing::Upstream>(
            site_, std::vector<std::string>{"--quotes", std::to_string(quotes)}, "", kQuietTraces);
        // The tool answers once it has generated its rows.
        if (!wait_until([&] { return upstream_->ready(); }, kLimit)) {
            error_ = "the upstream tool did not answer; its log:\n" + upstream_->log();
            return;
        }
        carrow_testing::DsNodeSetup setup;
        setup.login = kLogin;
        setup.extra = kQuietTraces;
        // By default the tables in the cache (mode 3, memory only), as a data server that serves
        // subscriptions holds them.
        setup.store = store;
        ds_ = std::make_unique<carrow_testing::DsNode>(site_, setup);
        ds_->start();
        if (!ds_->wait_online(kLimit)) {
            error_ = "the data server did not replicate the tables; its log:\n" + ds_->log() +
                     "\nthe upstream tool's log:\n" + upstream_->log();
            return;
        }
        ok_ = true;
    }
    ~OnlineSite() {
        if (ds_ != nullptr && ok_) (void)ds_->stop();
        CommServClose();
    }

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    carrow_testing::Site& site() { return site_; }
    carrow_testing::DsNode& ds() { return *ds_; }

    // Publishes live change n (see the header); false when the tool refused it or did not
    // answer, with its answer or the failure in *answer when given.
    bool change(uint32_t n, std::string* answer = nullptr) {
        const std::string said = carrow_testing::send_text(
            COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, carrow_testing::Upstream::kAddress,
            "add Quote issue_name=BENCH firm_name=MC9999 ext_id=" + std::to_string(n));
        if (answer != nullptr) *answer = said;
        return said.rfind("*OK*", 0) == 0;
    }

  private:
    carrow_testing::Site site_;
    std::unique_ptr<carrow_testing::Upstream> upstream_;
    std::unique_ptr<carrow_testing::DsNode> ds_;
    bool ok_ = false;
    std::string error_;
};

// The program's one site, made at the first call; close_site() ends it before the program's exit
// (not in a static destructor: the messaging layer's own statics may be gone by then).
inline std::unique_ptr<OnlineSite>& site_holder() {
    static std::unique_ptr<OnlineSite> site;
    return site;
}
inline OnlineSite& shared_site(uint32_t quotes,
                               carrow_testing::DsStore store = carrow_testing::DsStore::flat_file) {
    if (site_holder() == nullptr) site_holder() = std::make_unique<OnlineSite>(quotes, store);
    return *site_holder();
}
inline void close_site() {
    site_holder().reset();
}

// Runs the program's benchmarks, then ends the site.
inline int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close_site();
    return 0;
}

// Holds a subscriber's callback at the begin of a snapshot until every row of it waits in this
// process, so that the subscriber's rate is measured on rows already there: its own cost per row,
// not the data server's sending rate. The rows are all in once the data server has logged the
// snapshot as posted and has answered a text command sent after that (its answer travels behind
// them).
class Backlog {
  public:
    // The next begin holds; posted_before is the data server's count of snapshots posted.
    void arm(size_t posted_before) {
        std::lock_guard lock(mu_);
        armed_ = true;
        open_ = false;
        posted_before_ = posted_before;
    }
    // Called by the callback at the begin: waits while armed.
    void at_begin() {
        std::unique_lock lock(mu_);
        if (!armed_) return;
        armed_ = false;
        cv_.wait(lock, [this] { return open_; });
    }
    // Waits until the snapshot is in, then lets the callback go on; the time it did so, or 0 when
    // the snapshot did not come (the callback goes on all the same).
    int64_t release(OnlineSite& site) {
        const bool in =
            site.ds().wait_log_count("records posted", posted_before_ + 1, kLimit) &&
            carrow_testing::send_text(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, kDs, "repl info")
                    .rfind("FAILED", 0) != 0;
        const int64_t at = now_ns();
        {
            std::lock_guard lock(mu_);
            open_ = true;
            armed_ = false;
        }
        cv_.notify_all();
        return in ? at : 0;
    }
    static size_t posted(OnlineSite& site) { return site.ds().log_count("records posted"); }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool open_ = true;
    size_t posted_before_ = 0;
};

// The raw subscriber (see the header), registered as this process's service. One connection at a
// time; its rows are counted, and the arrival of each row after the snapshot is stamped.
class RawSubscriber {
  public:
    explicit RawSubscriber(const char* service) : service_(service) {}

    // Registers the callback (replacing whatever this process registered before).
    bool attach() {
        current() = this;
        return CommServRegisterCallback(service_, on_record) != 0;
    }

    // The backlog that holds the callback at the next begin (none: null).
    void set_backlog(Backlog* backlog) { backlog_ = backlog; }

    // Sends the open request of connection id; the snapshot's rows follow.
    bool open(uint32_t id, const std::string& fields, const std::string& index,
              const std::string& lower, const std::string& upper) {
        id_ = id;
        rows_ = 0;
        bytes_ = 0;
        synchronized_ns_ = 0;
        failed_ = false;
        {
            std::lock_guard lock(mu_);
            changes_.clear();
        }
        opened_ns_ = now_ns();
        CarrowRecord request;
        request.msg.code = online_testing::OPEN;
        CommServSetMsgToAddress(&request.msg, kDs);
        const online_testing::Bytes body =
            online_testing::open_body(id, 0, "Quote", fields, index, lower, upper, 0);
        CommServSetMsgBody(&request.msg, body.data(), static_cast<uint32_t>(body.size()));
        return CommServAsynchSendMsg(&request.msg, on_answer, this) != 0;
    }
    void close() {
        CarrowRecord request;
        request.msg.code = online_testing::CLOSE;
        CommServSetMsgToAddress(&request.msg, kDs);
        const online_testing::Bytes body = online_testing::id_body(id_);
        CommServSetMsgBody(&request.msg, body.data(), static_cast<uint32_t>(body.size()));
        (void)CommServPostMsg(&request.msg);
    }

    // Waits for the end of the snapshot; false on time-out or refusal.
    bool wait_synchronized() {
        return wait_until([&] { return synchronized_ns_.load() != 0 || failed_.load(); }, kLimit) &&
               !failed_;
    }
    // Waits until n rows arrived after the snapshot.
    bool wait_changes(size_t n) {
        return wait_until(
                   [&] {
                       std::lock_guard lock(mu_);
                       return changes_.size() >= n || failed_;
                   },
                   kLimit) &&
               !failed_;
    }

    long rows() const { return rows_.load(); }
    int64_t opened_ns() const { return opened_ns_; }
    int64_t synchronized_ns() const { return synchronized_ns_.load(); }
    // The arrival of the i-th row after the snapshot.
    int64_t change_ns(size_t i) {
        std::lock_guard lock(mu_);
        return i < changes_.size() ? changes_[i] : 0;
    }
    // The mean body size of the snapshot's rows.
    double mean_row_size() const {
        return rows_.load() > 0 ? static_cast<double>(bytes_.load()) / rows_.load() : 0;
    }

  private:
    static RawSubscriber*& current() {
        static RawSubscriber* s = nullptr;
        return s;
    }

    static void on_answer(CommServMsg* reply, void* context) {
        if (CommServGetReplyError(reply) != nullptr)
            static_cast<RawSubscriber*>(context)->failed_ = true;
    }

    static uint32_t on_record(CommServMsg* msg, CommServMsg*) {
        RawSubscriber* s = current();
        if (msg == nullptr || s == nullptr || msg->msgClass == COMMSERV_CLASS_SYSTEM)
            return COMMSERV_HANDLED;
        uint32_t id = 0, record = 0;
        switch (msg->code) {
            case online_testing::BEGIN:
                if (Backlog* backlog = s->backlog_.load()) backlog->at_begin();
                break;
            case online_testing::ADDROW:
            case online_testing::UPDATEROW:
                if (!CommServMsgParse(msg, "44", &id, &record) || id != s->id_) break;
                if (s->synchronized_ns_.load() == 0) {
                    ++s->rows_;
                    s->bytes_ += msg->bodyLength;
                } else {
                    std::lock_guard lock(s->mu_);
                    s->changes_.push_back(now_ns());
                }
                break;
            case online_testing::SYNCHRONIZED:
                if (CommServMsgParse(msg, "4", &id) && id == s->id_) s->synchronized_ns_ = now_ns();
                break;
            case online_testing::ERROR:
                if (CommServMsgParse(msg, "4", &id) && id == s->id_) s->failed_ = true;
                break;
            default:
                break;
        }
        return COMMSERV_HANDLED;
    }

    const char* service_;
    std::atomic<Backlog*> backlog_{nullptr};
    std::atomic<uint32_t> id_{0};
    std::atomic<long> rows_{0};
    std::atomic<long> bytes_{0};
    std::atomic<int64_t> synchronized_ns_{0};
    std::atomic<bool> failed_{false};
    int64_t opened_ns_ = 0;
    std::mutex mu_;
    std::vector<int64_t> changes_;
};

}  // namespace online_bench
