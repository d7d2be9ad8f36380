// A tree of data servers, each a meridel process of its own on a real nats-server, fed by the
// upstream tool (ROOT.master): a root (A@FIRM) and an intermediate node (B@FIRM) under the tool,
// two clients (C@FIRM, D@FIRM) under the intermediate node, whose requests it forwards to the
// tool and whose answers come straight from the tool, and a child (E@FIRM) under the root, which
// offers no outputs. The tool publishes random live changes to every data server. Each client of
// the tool's data must end with the tool's checksum and next revision in every table: after the
// first replication, after kill -9 and restart of the intermediate node and of a client while
// live changes flow, and after the nats-server was stopped and started again during a
// replication and during live changes.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/convergence.h"
#include "testing/ds_node.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;

// The tables the tool generates and changes.
const std::vector<std::string> kTables = {"Issue", "Quote", "Trade"};

class ReplTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root's answers to its child, the intermediate node's start orders to its child and
        // the requests it forwards (their origins) count only from the group.
        site_.add_to_group("InfoSrc", {"A@FIRM", "B@FIRM"});
        login_recording(site_);
    }
    void TearDown() override { CommServClose(); }

    // Starts the tool with rows (quotes, a tenth as many trades, 20 issues) publishing two random
    // changes ten times a second, then the five nodes; upstream_repl and node_repl are more
    // [repl] lines of the tool and of every node.
    void grow(int quotes, const std::string& upstream_repl, const std::string& node_repl) {
        up_ = std::make_unique<Upstream>(
            site_,
            std::vector<std::string>{"--issues", "20", "--quotes", std::to_string(quotes),
                                     "--trades", std::to_string(quotes / 10), "--rate", "10",
                                     "--changes", "2", "--to", "E@FIRM.ds"},
            upstream_repl);
        ASSERT_TRUE(up_->ready()) << up_->log();
        auto node = [&](const char* login, const char* mode, const char* server,
                        const char* children, const char* trans_mode, DsStore store) {
            DsNodeSetup s;
            s.login = login;
            s.mode = mode;
            s.server = server;
            s.children = children;
            s.trans_mode = trans_mode;
            s.store = store;
            s.repl = node_repl;
            return std::make_unique<DsNode>(site_, s);
        };
        root_ = node("A@FIRM", "root", Upstream::kAddress, "E@FIRM.ds", "A", DsStore::memory);
        inter_ = node("B@FIRM", "inter", Upstream::kAddress, "C@FIRM.ds", "A", DsStore::flat_file);
        c1_ = node("C@FIRM", "client", "B@FIRM.ds", "", "A", DsStore::memory);
        c2_ = node("D@FIRM", "client", "B@FIRM.ds", "", "B", DsStore::sqlite);
        kid_ = node("E@FIRM", "client", "A@FIRM.ds", "", "A", DsStore::memory);
        for (DsNode* n : all())
            n->start();
    }

    std::vector<DsNode*> all() const {
        return {root_.get(), inter_.get(), c1_.get(), c2_.get(), kid_.get()};
    }
    // The nodes that get the tool's tables.
    std::vector<DsNode*> fed() const { return {root_.get(), inter_.get(), c1_.get(), c2_.get()}; }

    // The last lines of a node's log from the replication client (at most 80).
    static std::string replc_lines(const std::string& log) {
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find("replc") != std::string::npos) lines.push_back(line);
        std::string out;
        for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
            out += lines[i] + "\n";
        return out;
    }

    // Stops the live changes and waits until every fed node is online and holds what the tool
    // holds, and the child under the root is online with nothing.
    void expect_converged() {
        ASSERT_EQ(up_->command("rate 0"), "*OK*");
        for (DsNode* n : all())
            ASSERT_TRUE(n->wait_online())
                << n->setup().login << " not online:\n"
                << n->command("repl info") << "\nits last replication lines:\n"
                << replc_lines(n->log());
        for (DsNode* n : fed()) {
            std::string diff;
            EXPECT_TRUE(wait_until([&] { return (diff = up_->difference(*n, kTables)).empty(); },
                                   DsNode::kLimit))
                << diff << "its last replication lines:\n"
                << replc_lines(n->log());
        }
        // Every input is unknown on the root: the child's tables stay empty, and the live changes
        // it is sent are refused (their revisions are far above its next revision).
        for (const std::string& t : kTables) {
            EXPECT_EQ(kid_->crc(t), "0x00000000") << t;
            EXPECT_EQ(kid_->next_rev(t), "1") << t;
        }
    }

    void let_changes_flow(int n) { up_->let_changes_flow("Quote", n); }

    // Waits until the node's Quote checksum is no longer crc (live changes reached it).
    static void expect_quote_changes(const DsNode& node, const std::string& crc) {
        EXPECT_TRUE(wait_until([&] { return node.crc("Quote") != crc; }, DsNode::kLimit))
            << node.setup().login << " took no live change";
    }

    Site site_;
    std::unique_ptr<Upstream> up_;
    std::unique_ptr<DsNode> root_, inter_, c1_, c2_, kid_;
};

TEST_F(ReplTree, EveryClientConvergesAlsoAfterTheIntermediateNodeAndAClientWereKilled) {
    // A budget of 150 rows makes the clients ask several times, each request forwarded.
    grow(900, "max_records_to_post=150\n", "");
    expect_converged();
    // The clients' requests went up through the intermediate node, the tool answered them
    // directly, and the root answered its child's inputs as unknown.
    for (const char* client : {"C@FIRM", "D@FIRM"}) {
        EXPECT_GE(inter_->log_count(std::string("repls(") + client +
                                    ".ds/): forwarding replication request to parent: "
                                    "'ROOT.master'"),
                  2u)
            << client;
    }
    for (DsNode* c : {c1_.get(), c2_.get()})
        EXPECT_GT(c->log_count("; server:ROOT.master/;"), 0u) << c->setup().login;
    EXPECT_GT(root_->log_count("repls(E@FIRM.ds/): unknown output 'Quote'"), 0u);
    EXPECT_GT(kid_->log_count("replc: input Quote is unknown on server"), 0u);

    // Live changes reach every data server; the second client gets nothing else from now on.
    const std::string c2_crc = c2_->crc("Quote");
    ASSERT_EQ(up_->command("rate 10"), "*OK*");
    expect_quote_changes(*c2_, c2_crc);
    EXPECT_TRUE(kid_->wait_log("replc: big revision for input"));

    // kill -9 of the intermediate node while the changes flow: its clients keep taking them.
    const size_t orders = c1_->log_count("REPLC_START_REPL");
    inter_->kill();
    expect_quote_changes(*c1_, c1_->crc("Quote"));
    inter_->start();
    ASSERT_TRUE(inter_->wait_online()) << inter_->log();
    // Online again, it orders its child to replicate.
    EXPECT_TRUE(c1_->wait_log_count("REPLC_START_REPL", orders + 1));

    // kill -9 of a client on its database while the changes flow; it resumes from what it holds.
    c2_->kill();
    let_changes_flow(10);
    c2_->start();
    ASSERT_TRUE(c2_->wait_online()) << c2_->log();
    let_changes_flow(10);
    expect_converged();
}

TEST_F(ReplTree, TheTreeConvergesAfterTheNetworkWasStoppedDuringReplicationAndLiveChanges) {
    // Requests lost while the network comes back are sent again after two seconds.
    grow(1500, "max_records_to_post=100\n", "request_timeout=2\n");
    auto bounce_network = [&](size_t round) {
        site_.stop_server();
        for (DsNode* n : all())
            EXPECT_TRUE(n->wait_log_count("replc_on_disconnected", round)) << n->setup().login;
        site_.start_server();
    };
    // During the replication of the second client (a hundred rows a request).
    ASSERT_TRUE(c2_->wait_log("replc: client mode set to started")) << c2_->log();
    bounce_network(1);
    expect_converged();

    // During live changes.
    const std::string c2_crc = c2_->crc("Quote");
    ASSERT_EQ(up_->command("rate 10"), "*OK*");
    expect_quote_changes(*c2_, c2_crc);
    bounce_network(2);
    let_changes_flow(10);
    expect_converged();
}

}  // namespace
