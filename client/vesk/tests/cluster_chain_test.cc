// The whole chain on a cluster of three nats-server nodes: the upstream tool (ROOT.master) on the
// first node, an intermediate data server (B@FIRM) replicating from it on the second, a client
// data server (C@FIRM) under that one on the third. While the tool publishes live changes, each
// node in turn is ended with kill -9 and started again, and frozen with SIGSTOP and thawed, while a
// library host on the other data server's node holds a subscription to each data server's Quote
// table open all along. Afterwards, with no command to any data server nor to any host, every data
// server holds the tool's checksum and next revision in every table, and every host's rows are
// its data server's table.
#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/vesk/tests/host_process.h"
#include "client/vesk/tests/host_rows.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/text_file.h"
#include "testing/upstream.h"

namespace vesk_testing {
namespace {

using namespace carrow_testing;

// The tables the tool generates and changes.
const std::vector<std::string> kTables = {"Issue", "Quote", "Trade"};

// Reads the hosts' output while the test waits for other things: a host whose output pipe is full
// would stop in its callback and stop taking records.
class Reading {
  public:
    explicit Reading(const std::vector<Host*>& hosts) {
        for (Host* host : hosts) {
            threads_.emplace_back([this, host] {
                while (!stop_)
                    host->WaitWithin([this] { return stop_.load(); }, std::chrono::milliseconds(200));
            });
        }
    }
    ~Reading() {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The events of connection h other than rows, one a line.
std::string connection_events(const Host& host, const std::string& h) {
    std::string out;
    for (const std::string& l : host.Lines()) {
        if (l.rfind("ev 2", 0) == 0 && l.rfind("ev 23 ", 0) != 0 && l.rfind("ev 24 ", 0) != 0 &&
            l.rfind("ev 25 ", 0) != 0 && l.find(" " + h) == 5)
            out += l + "\n";
    }
    return out;
}

// Whether connection h's last opening or closing event is an opening.
bool is_open(const Host& host, const std::string& h) {
    const std::vector<std::string>& lines = host.Lines();
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
        if (*l == "ev 27 " + h) return true;
        if (*l == "ev 28 " + h) return false;
    }
    return false;
}

class ClusterChain : public ::testing::Test {
  protected:
    void SetUp() override {
        // The intermediate node's start orders to its child count only from the group.
        site_.add_to_group("InfoSrc", {"B@FIRM"});
        login_recording(site_);
    }
    void TearDown() override { CommServClose(); }

    // A data server of login on node.
    std::unique_ptr<DsNode> data_server(const char* login, const char* mode, const char* server,
                                        const char* children, int node) {
        DsNodeSetup s;
        s.login = login;
        s.mode = mode;
        s.server = server;
        s.children = children;
        s.carrow = "url = " + site_.url_on(node) + "\n";
        s.repl = "request_timeout=2\n";
        s.extra = "[ds]\nexport_folder=" + site_.dir() + "\n";
        return std::make_unique<DsNode>(site_, s);
    }

    // A host logged in as login on node, subscribed to Quote; its connection's handle.
    std::string subscribe(Host& host, const std::string& login, int node) {
        const std::string ini = site_.dir() + "/vesk-" + login + ".ini";
        std::ofstream(ini) << read_file(site_.ini_on(node)) << "[Online]\nServiceName=online\n";
        host.Start(ini, login);
        const std::string h = host.Run("conn 0 Quote rev firm_name - - 0").substr(5);
        EXPECT_NE("0", h);
        EXPECT_TRUE(host.Wait("ev 26 " + h)) << host.Dump();
        return h;
    }

    Site site_{Cluster{3}};
    std::unique_ptr<Upstream> up_;
};

TEST_F(ClusterChain, EveryCopyConvergesAfterEachNodeWasKilledAndFrozen) {
    up_ = std::make_unique<Upstream>(
        site_, std::vector<std::string>{"--issues", "20", "--quotes", "300", "--trades", "30",
                                        "--rate", "10", "--changes", "2"});
    ASSERT_TRUE(up_->ready()) << up_->log();
    auto inter = data_server("B@FIRM", "inter", Upstream::kAddress, "C@FIRM.ds", 1);
    auto client = data_server("C@FIRM", "client", "B@FIRM.ds", "", 2);
    const std::vector<DsNode*> servers{inter.get(), client.get()};
    for (DsNode* ds : servers)
        ds->start();
    for (DsNode* ds : servers)
        ASSERT_TRUE(ds->wait_online()) << ds->log();

    Host inter_host, client_host;
    struct Subscriber {
        Host* host;
        DsNode* ds;
        std::string handle;
    } subscribers[] = {{&inter_host, inter.get(), subscribe(inter_host, "B@FIRM", 2)},
                       {&client_host, client.get(), subscribe(client_host, "C@FIRM", 1)}};
    {
        Reading reading({&inter_host, &client_host});
        for (int node = 0; node < site_.nodes(); ++node) {
            SCOPED_TRACE("node N" + std::to_string(node + 1));
            site_.kill_node(node);
            up_->let_changes_flow("Quote", 10);
            site_.start_node(node);
            up_->let_changes_flow("Quote", 10);
            site_.freeze_node(node);
            up_->let_changes_flow("Quote", 30);
            site_.thaw_node(node);
            up_->let_changes_flow("Quote", 10);
        }
        up_->let_changes_flow("Quote", 20);
    }

    ASSERT_EQ(up_->command("rate 0"), "*OK*");
    for (DsNode* ds : servers) {
        std::string diff;
        EXPECT_TRUE(wait_until([&] { return (diff = up_->difference(*ds, kTables)).empty(); },
                               DsNode::kLimit))
            << diff << "\n"
            << ds->command("repl info");
        EXPECT_TRUE(ds->wait_online()) << ds->command("repl info");
    }
    for (const Subscriber& s : subscribers) {
        const std::vector<std::string> table = exported_rows(*s.ds, site_.dir(), "Quote");
        // The connection is open again (a lost one asks again after a while) and holds the table.
        EXPECT_TRUE(s.host->WaitWithin(
            [&] { return is_open(*s.host, s.handle) && held_rows(*s.host, s.handle) == table; },
            DsNode::kLimit))
            << s.ds->setup().login << "'s subscriber holds " << held_rows(*s.host, s.handle).size()
            << " rows, the table " << table.size() << "; its connection's events:\n"
            << connection_events(*s.host, s.handle);
    }
}

}  // namespace
}  // namespace vesk_testing
