// A small tree of data servers under faults, every party a real process on a real nats-server:
// the upstream tool (ROOT.master) publishing live changes, an intermediate data server (A@FIRM)
// under it, a client data server (B@FIRM) under that one, whose requests the intermediate node
// forwards to the tool, and subscriber processes of the client's Quote table. After each fault (a
// request whose answer cannot be sent, posts the network refuses, a short network outage, an
// outage at a high change rate, live changes lost on the way) the tree recovers with no operator
// command: every data server's checksums and next revisions equal the tool's, and every
// subscriber's copy equals its data server's table. The outage tests print the time from the
// network's return to every data server online.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/convergence.h"
#include "testing/ds_node.h"
#include "testing/online_subscriber.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;
using namespace online_testing;
using Clock = std::chrono::steady_clock;

// The tables the tool generates and changes.
const std::vector<std::string> kTables = {"Issue", "Quote", "Trade"};
// The bound of the waits for recovery on a busy machine.
constexpr std::chrono::milliseconds kHeavy = std::chrono::minutes(2);
// A request time-out far beyond every wait of these tests: a data server that recovers only
// after its request time-out does not recover in them.
constexpr const char* kNoTimeOut = "request_timeout=600\n";

// The record ids whose values differ between two copies (or that only one holds).
std::string differing(const Copy& a, const Copy& b) {
    std::string out;
    for (const auto& [id, values] : a) {
        auto it = b.find(id);
        if (it == b.end() || it->second != values) out += " " + std::to_string(id);
    }
    for (const auto& [id, values] : b) {
        if (!a.contains(id)) out += " " + std::to_string(id) + "(missing)";
    }
    return out;
}

class ReplFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        // The intermediate node's start orders to its child and the requests it forwards (their
        // origins) count only from the group.
        site_.add_to_group("InfoSrc", {"A@FIRM"});
        login_recording(site_);
        std::filesystem::create_directories(exports_);
    }
    void TearDown() override {
        subs_.clear();
        client_.reset();
        inter_.reset();
        up_.reset();
        CommServClose();
    }

    struct Tree {
        std::vector<std::string> upstream{};  // the tool's options
        std::string upstream_repl{};          // more [repl] lines of the tool
        std::string node_repl{};              // more [repl] lines of both data servers
        int subscribers = 2;                  // processes with one subscription each
        DsStore client_store = DsStore::sqlite;
        std::string before_client{};  // a command to the tool once the intermediate node is online
    };
    // Starts the tool, the intermediate node (flat file) and the client (mode B), waits
    // until both are online and opens the subscriptions of every Quote row.
    void grow(const Tree& tree) {
        up_ = std::make_unique<Upstream>(site_, tree.upstream, tree.upstream_repl);
        ASSERT_TRUE(up_->ready()) << up_->log();
        const std::string extra = "[ds]\nexport_folder=" + exports_ + "\n";
        inter_ = std::make_unique<DsNode>(
            site_, DsNodeSetup{.login = "A@FIRM", .mode = "inter", .server = Upstream::kAddress,
                               .children = "B@FIRM.ds", .store = DsStore::flat_file,
                               .repl = tree.node_repl, .extra = extra});
        client_ = std::make_unique<DsNode>(
            site_, DsNodeSetup{.login = "B@FIRM", .mode = "client", .server = "A@FIRM.ds",
                               .trans_mode = "B", .store = tree.client_store,
                               .repl = tree.node_repl, .extra = extra});
        inter_->start();
        if (!tree.before_client.empty()) {
            ASSERT_TRUE(inter_->wait_online(kHeavy)) << inter_->log();
            ASSERT_EQ(up_->command(tree.before_client), "*OK*");
        }
        client_->start();
        for (DsNode* n : nodes())
            ASSERT_TRUE(n->wait_online(kHeavy)) << n->setup().login << ":\n" << n->log();
        for (int i = 0; i < tree.subscribers; ++i) {
            subs_.push_back(std::make_unique<Subscriber>(site_, "B@FIRM", "s" + std::to_string(i)));
        }
        for (auto& s : subs_) {
            ASSERT_TRUE(s->ready());
            subscribe(*s);
        }
    }
    std::vector<DsNode*> nodes() const { return {inter_.get(), client_.get()}; }

    // Opens connection 1 of s: every Quote row of the client.
    void subscribe(Subscriber& s) {
        s.request(client_->address(), OPEN,
                  open_body(1, 0, "Quote", kQuoteFields, kQuoteIndex, "", "", 0));
    }

    // Stops the network until every data server noticed, runs meanwhile, and starts it again;
    // returns the moment it was back.
    Clock::time_point outage(const std::function<void()>& meanwhile = [] {}) {
        const std::vector<size_t> before = {inter_->log_count("replc_on_disconnected"),
                                            client_->log_count("replc_on_disconnected")};
        site_.stop_server();
        for (size_t i = 0; i < nodes().size(); ++i)
            EXPECT_TRUE(nodes()[i]->wait_log_count("replc_on_disconnected", before[i] + 1))
                << nodes()[i]->setup().login;
        meanwhile();
        site_.start_server();
        return Clock::now();
    }
    // Waits until every data server is online again and prints how long that took from back.
    void expect_online_after(Clock::time_point back, const char* what) {
        for (DsNode* n : nodes())
            ASSERT_TRUE(n->wait_online(kHeavy)) << n->setup().login << " not online:\n"
                                                << n->command("repl info") << "\n" << n->log();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
        printf("%s: every data server online %lld ms after the network's return\n", what,
               static_cast<long long>(ms));
    }
    // The subscriptions were dropped with the network: each subscriber opens its own again, as
    // the client library does.
    void resubscribe() {
        for (auto& s : subs_)
            subscribe(*s);
    }

    // Stops the live changes and waits until every data server holds what the tool holds and
    // every subscriber's copy equals the client's Quote table.
    void expect_converged() {
        ASSERT_EQ(up_->command("rate 0"), "*OK*");
        for (DsNode* n : nodes()) {
            ASSERT_TRUE(n->wait_online(kHeavy)) << n->setup().login << " not online:\n"
                                                << n->command("repl info");
            std::string diff;
            EXPECT_TRUE(wait_until([&] { return (diff = up_->difference(*n, kTables)).empty(); },
                                   kHeavy))
                << diff;
        }
        Copy table;
        for (const Quote_rec& r : quote_table(*client_, exports_))
            table[r.id] = quote_values(r);
        ASSERT_FALSE(table.empty());
        for (auto& s : subs_) {
            ASSERT_TRUE(settle(*s, client_->address(), kHeavy)) << s->address();
            const Copy held = copies(*s)[1];
            EXPECT_TRUE(held == table) << s->address() << " differs in " << differing(held, table);
        }
    }

    // Waits until the tool has used at least n revisions of Quote more than now.
    void let_changes_flow(int n) { up_->let_changes_flow("Quote", n, kHeavy); }

    // The inputs and next revisions of every request of a data server (the client by default)
    // that reached the tool, in order (" Issue@1 Quote@1 Trade@1").
    std::vector<std::string> client_requests(const DsNode* from = nullptr) const {
        std::vector<std::string> out;
        const std::string log = up_->log();
        const std::string mark =
            "upstream: REPLS_START from '" + (from ? from : client_.get())->address() + "' retry ";
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            const size_t colon = log.find(':', at + mark.size());
            out.push_back(log.substr(colon + 1, log.find('\n', colon) - colon - 1));
        }
        return out;
    }

    Site site_;
    std::string exports_ = site_.dir() + "/exports";
    std::unique_ptr<Upstream> up_;
    std::unique_ptr<DsNode> inter_, client_;
    std::vector<std::unique_ptr<Subscriber>> subs_;
};

// The bytes of a Carrow record as the network carries it (prefix: version 1, no flags, class
// 0xFF, priority 4, code, no send id), then body, in hexadecimal.
std::string record_hex(uint16_t code, const Bytes& body) {
    Bytes payload = Body().u8(1).u8(0).u8(0xFF).u8(4).u16(code).u32(0);
    payload.insert(payload.end(), body.begin(), body.end());
    return hex(payload);
}

TEST_F(ReplFaults, ARequestWhoseAnswerCannotBeSentIsDroppedAndTheServerGoesOn) {
    grow({.upstream = {"--issues", "20", "--quotes", "300", "--life", "7", "--rate", "5", "--changes", "2"}});
    // A login outside "InfoSrc", with no service of its own ("C@FIRM.~", an address nobody can
    // post to), asks the intermediate node for nothing with the right version and life: the
    // node's answer cannot be sent.
    auto raw = site_.raw("C@FIRM", {"cmd"});
    ASSERT_EQ(raw->line(), "READY");
    const std::string request =
        record_hex(0x8101, Body().u32(80).u32(7).u32(1));  // REPLS_START: version, life, retry
    raw->send("repeat 12 cw.A@FIRM.ds.C@FIRM.~ " + request);
    ASSERT_EQ(raw->line(), "DONE");
    EXPECT_TRUE(inter_->wait_log_count("queue_put: cannot send 0x8222 to 'C@FIRM.~': ", 12))
        << inter_->log();
    EXPECT_GE(inter_->log_count("repl_commit: a message could not be sent and is lost"), 12u);
    let_changes_flow(10);
    expect_converged();
    for (DsNode* n : nodes())
        EXPECT_EQ(n->stop(), 0) << n->setup().login;
}

TEST_F(ReplFaults, PostsTheNetworkRefusesAtACommitAreLostMessages) {
    // Every notification of both data servers goes to an address the network refuses: each
    // commit of a replication step holds a post that fails. Then a network outage during live
    // changes, whose first requests may be lost as well.
    grow({.upstream = {"--issues", "20", "--quotes", "300", "--rate", "5", "--changes", "2"},
          .node_repl = std::string(kNoTimeOut) + "notify=NOBODY.~\n"});
    for (DsNode* n : nodes())
        EXPECT_GT(n->log_count("queue_put: cannot send 0x87"), 0u) << n->log();
    const Clock::time_point back = outage();
    expect_online_after(back, "after an outage with refused posts");
    resubscribe();
    let_changes_flow(10);
    expect_converged();
    for (DsNode* n : nodes())
        EXPECT_EQ(n->stop(), 0) << n->setup().login;
}

TEST_F(ReplFaults, AOneSecondOutageEndsAsSoonAsTheServersAreBack) {
    grow({.upstream = {"--issues", "20", "--quotes", "300", "--rate", "5", "--changes", "2"},
          .node_repl = kNoTimeOut});
    for (int round = 0; round < 3; ++round) {
        // The network is away for about a second.
        const auto stop = Clock::now();
        const Clock::time_point back = outage([&] {
            wait_until([&] { return Clock::now() - stop >= std::chrono::seconds(1); });
        });
        expect_online_after(back, "one-second outage");
        resubscribe();
        let_changes_flow(5);
    }
    expect_converged();
}

TEST_F(ReplFaults, AClientCatchesUpAfterAnOutageAtAHighChangeRate) {
    // The rate scaled down to what a client on SQLite under the sanitizers applies on a busy
    // machine, and the postponed compounds with it: a hundred changes a second in twenty
    // compounds against one postponed compound (3,700 changes a second against twenty). The
    // outage lasts three seconds. The tool answers in blocks of 50 rows, each request 100 ms
    // late, so that a catch-up takes several requests and the tables it completes first change
    // again before it ends: the compounds that follow their last block must be kept. Dropping
    // them made every run of the replication start over, and the client never caught up.
    grow({.upstream = {"--issues", "20", "--quotes", "300", "--changes", "5"},
          .upstream_repl = "max_records_to_post=50\n",
          .node_repl = std::string(kNoTimeOut) + "postponed_msg_max_count=1\n"});
    ASSERT_EQ(up_->command("rate 20"), "*OK*");
    let_changes_flow(50);
    // A catch-up on a fast machine may end before a second compound comes. So the tool answers
    // the first request after the outage "busy": the data server that asked waits a second
    // before it asks again, a request forwarded through it waits with it, and the live changes
    // that keep coming meanwhile have to wait behind the replication.
    ASSERT_EQ(up_->command("busy 1"), "*OK*");
    ASSERT_EQ(up_->command("delay 100"), "*OK*");
    const auto stop = Clock::now();
    const Clock::time_point back = outage([&] {
        wait_until([&] { return Clock::now() - stop >= std::chrono::seconds(3); });
    });
    expect_online_after(back, "three-second outage at 100 changes/s");
    EXPECT_NE(up_->log().find("with REPLC_SERVER_BUSY"), std::string::npos) << up_->log();
    size_t kept = 0;
    for (DsNode* n : nodes()) {
        kept += n->log_count("beyond postponed_msg_max_count: no answer holds it");
        EXPECT_EQ(n->log_count("replc: restarting replication"), 0u) << n->setup().login;
        EXPECT_EQ(n->log_count("replc: too many postponed messages"), 0u) << n->setup().login;
    }
    EXPECT_GT(kept, 0u) << "no live change had to wait: the fault did not show";
    resubscribe();
    let_changes_flow(50);
    expect_converged();
}

// A request whose answer is slow is sent again after a silence, and both requests are answered.
// Each answer's end used to ask for the next block, so the rest of the replication travelled
// twice (three times after a second silence): now every block is asked for once, and once more
// for each time the request was sent again.
TEST_F(ReplFaults, ASlowAnswerIsAskedForAgainAndEveryBlockTravelsOnce) {
    // The tool holds the client's first request until the client asks again (after its request
    // time-out: a request that reached its server is not sent again before).
    grow({.upstream = {"--issues", "20", "--quotes", "300", "--trades", "100"},
          .upstream_repl = "max_records_to_post=60\n",
          .node_repl = "request_timeout=2\n",
          .subscribers = 1,
          .before_client = "hold 1"});
    const size_t repeats = client_->log_count("requesting again");
    EXPECT_GE(repeats, 1u) << client_->log();
    EXPECT_NE(up_->log().find("upstream: answering the REPLS_START from '" + client_->address() +
                              "' held"),
              std::string::npos);
    const std::vector<std::string> requests = client_requests();
    std::map<std::string, int> asked;
    for (const std::string& r : requests)
        ++asked[r];
    // 420 rows in blocks of 60: 8 requests, one more per request sent again.
    EXPECT_EQ(requests.size(), asked.size() + repeats);
    EXPECT_GE(asked.size(), 8u);
    EXPECT_EQ(client_->log_count("replc: an answer to a request already replaced ended"), repeats);
    expect_converged();
}

// A tool that answers late, and an intermediate node started with its client: each data server's
// requests reach the tool once each. The node used to ask again after 1, 2, 4 s while its request
// waited for the tool, and the client's retry after the node's busy answer and the start the node
// ordered once online both went up to the tool: each such block travelled twice.
TEST_F(ReplFaults, ALateToolGetsEveryRequestOnce) {
    grow({.upstream = {"--issues", "20", "--quotes", "300", "--trades", "100", "--delay", "1200"},
          .upstream_repl = "max_records_to_post=150\n",
          .subscribers = 0});
    for (const DsNode* n : nodes()) {
        const std::vector<std::string> requests = client_requests(n);
        const std::set<std::string> distinct(requests.begin(), requests.end());
        EXPECT_EQ(requests.size(), distinct.size()) << n->setup().login << "\n" << up_->log();
        EXPECT_GE(distinct.size(), 3u) << n->setup().login;
    }
    expect_converged();
}

TEST_F(ReplFaults, AGapInTheLiveChangesMakesTheDataServerAskAgain) {
    // The tool claims a fixed life and generates the same rows on every start: a second tool
    // started in its place holds what the first one held.
    const std::vector<std::string> args = {"--issues", "20", "--quotes", "200", "--life", "7", "--seed", "3"};
    grow({.upstream = args, .node_repl = kNoTimeOut});
    // The revision a publication answered with ("*OK* rev N"), and the tables of "status".
    auto rev = [&](const std::string& publication) {
        const std::string answer = up_->command(publication);
        EXPECT_EQ(answer.rfind("*OK* rev ", 0), 0u) << answer;
        return std::stoi("0" + answer.substr(std::min(answer.size(), sizeof "*OK* rev " - 1)));
    };
    auto tables = [&] {
        const std::string status = up_->command("status");
        return status.substr(0, status.find("; targets="));
    };
    const int first = rev("update Quote 5 price=1.5");
    const std::string held = tables();
    for (DsNode* n : nodes()) {
        std::string diff;
        ASSERT_TRUE(wait_until([&] { return (diff = up_->difference(*n, kTables)).empty(); },
                               kHeavy))
            << diff;
    }

    // The tool dies and another takes its place. It does not know the data servers yet: its
    // first changes reach none of them, as if lost on the way; then it publishes to both.
    up_.reset();
    up_ = std::make_unique<Upstream>(site_, args);
    ASSERT_TRUE(up_->ready()) << up_->log();
    ASSERT_EQ(rev("update Quote 5 price=1.5"), first);
    ASSERT_EQ(tables(), held);
    for (int i = 0; i < 5; ++i)
        rev("update Quote 7 price=" + std::to_string(i));
    for (DsNode* n : nodes())
        ASSERT_EQ(up_->command("to " + n->address()), "*OK*");
    const int after_gap = rev("update Quote 9 price=9.5");

    // Both see the gap, raise the alert, ask again, and are online only after the answer.
    for (DsNode* n : nodes()) {
        EXPECT_TRUE(n->wait_log("replc: big revision for input Quote: newRev=" +
                                std::to_string(after_gap) +
                                " > nextRev=" + std::to_string(first + 1)))
            << n->log();
        EXPECT_TRUE(n->wait_log("replc: live changes of input Quote are missing from revision " +
                                std::to_string(first + 1) + " on"));
        EXPECT_FALSE(up_->wait_record("alert " + n->address()).empty());
        ASSERT_TRUE(n->wait_online(kHeavy)) << n->log();
        const std::string log = n->log();
        const size_t gap = log.find("live changes of input Quote are missing");
        const size_t replicating = log.find("replc: client mode set to replicating", gap);
        const size_t online = log.find("replc: client mode set to online", gap);
        EXPECT_LT(replicating, online) << log.substr(gap);
    }
    expect_converged();
}

}  // namespace
