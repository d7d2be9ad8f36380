// The library against the data server's own online service on a real nats-server: this test
// process plays the data server (the replication engine over the in-memory store, and the online
// service as A@FIRM.ds), and the host program subscribes through libvesk.so loaded with dlopen.
// Rows change through the engine's operations, as replication applies them.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/vesk/tests/host_process.h"
#include "common/ini.h"
#include "testing/loopback.h"
#include "testing/online_env.h"

namespace vesk_testing {
namespace {

// The row text the host prints for a Quote of the fields below.
std::string row_text(const Quote_rec& r, const char* price) {
    return std::to_string(r.id) + " " + r.issue_name + "|" + r.firm_name + "|" + price;
}

constexpr const char* kOpen = "conn 0 Quote issue_name,firm_name,price issue_name;firm_name - - 0";

class OnlineServer : public OnlineEnv {
  protected:
    void SetUp() override {
        OnlineEnv::SetUp();
        command_answer_ = "repl: client";  // the probe's "repl info"
    }
    void serve(const char* mode = "client", const std::string& extra = "") {
        OnlineEnv::serve({&Quote_desc, &Firm_desc}, extra, mode);
    }
    // The library's INI file: the site's [Carrow] section and [Online].
    std::string vesk_ini() {
        std::ifstream in(site_.ini());
        std::stringstream text;
        text << in.rdbuf() << "[Online]\nServiceName=online\n";
        std::string path = site_.dir() + "/vesk.ini";
        std::ofstream(path) << text.str();
        return path;
    }
    REPLTBL* quotes() const { return table(Quote_desc); }
    // Posts a time message to the host, as the watchdog relays it.
    static void post_time() {
        CommServMsg m;
        CommServConstructMsg(&m);
        m.code = 0x8324;
        CommServSetMsgToAddress(&m, "A@FIRM.online");
        CommServMsgCompose(&m, "211111", 2026, 12, 14, 9, 8, 7);
        EXPECT_TRUE(CommServPostMsg(&m));
        CommServDestructMsg(&m);
    }
};

TEST_F(OnlineServer, EveryEventOfASubscriptionAndOfTheLibrary) {
    serve("client", "[online]\nsend_txn_events=1\n");
    Quote_rec a = quote(1, "AAA", "A", "1.5"), b = quote(2, "BBB", "B", "2");
    add(a);
    add(b);
    Host host;
    host.Start(vesk_ini());
    const std::string h = host.Run(kOpen).substr(5);
    ASSERT_TRUE(host.Wait("ev 26 " + h)) << host.Dump();
    EXPECT_TRUE(host.Wait("ev 27 " + h));
    EXPECT_TRUE(host.Wait("ev 21 " + h));
    EXPECT_TRUE(host.Wait("ev 22 " + h + " 3 c7,c7,d16.5")) << host.Dump();
    EXPECT_TRUE(host.Wait("ev 23 " + h + " " + row_text(a, "1.50000")));
    EXPECT_TRUE(host.Wait("ev 23 " + h + " " + row_text(b, "2.00000")));

    // Changes as replication applies them, each in a transaction of its own.
    Quote_rec c = quote(3, "CCC", "C", "3.25");
    add(c);
    Quote_rec a2 = quote(1, "AAA", "A", "1.75");
    a2.rev = a.rev + 10;
    change([&] { ASSERT_RC_OK(real_update_rec_ex(quotes(), 0, &a, &a2)); });
    change([&] { ASSERT_RC_OK(repli_delete_rec(quotes(), 0, &b, 40)); });
    {
        std::lock_guard lock(ReplEnv::engine_lock());
        repl_glue_hooks()->on_replbegin(quotes());
        repl_glue_hooks()->on_replend(quotes());
    }
    post_time();
    ASSERT_TRUE(host.Wait("ev 37 2026-12-14 09:08:07 dow=0 ms=0")) << host.Dump();
    EXPECT_TRUE(host.Wait("ev 23 " + h + " " + row_text(c, "3.25000")));
    EXPECT_TRUE(host.Wait("ev 24 " + h + " " + row_text(a2, "1.75000")));
    EXPECT_TRUE(host.Wait("ev 25 " + h + " " + row_text(b, "2.00000")));
    EXPECT_TRUE(host.Wait("ev 29 " + h));
    EXPECT_TRUE(host.Wait("ev 30 " + h));
    EXPECT_TRUE(host.Wait("ev 40 0 0"));
    EXPECT_TRUE(host.Wait("ev 41 0 0"));
    change([&] {});
    {
        std::lock_guard lock(ReplEnv::engine_lock());
        repl_begintrans(REPL_TBL);
        repl_rollback(REPL_TBL);
    }
    EXPECT_TRUE(host.Wait("ev 42 0 0"));
    // The library's own events: idle, login, network and data server.
    for (const char* line : {"ev 8 0 0", "ev 35 A@FIRM", "ev 14 A@FIRM", "ev 16 0"}) {
        EXPECT_TRUE(host.Wait(line)) << line << "\n" << host.Dump();
    }
    EXPECT_EQ("closeconn " + h, host.Run("closeconn " + h));
    EXPECT_TRUE(host.Wait("ev 28 " + h));
    ASSERT_TRUE(wait_until([] { return connections() == 0; }))
        << "the data server still holds the connection";
}

TEST_F(OnlineServer, SchemeWithAndWithoutTheClientRole) {
    for (const char* mode : {"client", "master"}) {
        SCOPED_TRACE(mode);
        serve(mode);
        Host host;
        host.Start(vesk_ini());
        const std::string scheme = host.Run("scheme");
        if (std::string(mode) == "client") {
            EXPECT_EQ(0u, scheme.rfind("scheme 80 Firm(id:u4,rev:u4,", 0)) << scheme;
            EXPECT_NE(std::string::npos, scheme.find(" Quote(id:u4,rev:u4,moment:t,type:a,")) << scheme;
            EXPECT_NE(std::string::npos, scheme.find("issue_name:c7,")) << scheme;
        } else {
            EXPECT_EQ("scheme 80", scheme);
        }
        host.Run("quit");
        leave();
    }
}

TEST_F(OnlineServer, DataServerRestartInTheMiddleOfASubscription) {
    serve();
    Quote_rec a = quote(1, "AAA", "A", "1"), b = quote(2, "BBB", "B", "2");
    add(a);
    add(b);
    Host host;
    host.Start(vesk_ini());
    const std::string h = host.Run(kOpen).substr(5);
    ASSERT_TRUE(host.Wait("ev 26 " + h)) << host.Dump();

    // The data server leaves the network; its table changes meanwhile.
    CommServClose();
    ASSERT_TRUE(host.Wait("ev 28 " + h)) << host.Dump();
    ASSERT_TRUE(host.Wait("ev 17 0")) << host.Dump();
    Quote_rec c = quote(3, "CCC", "C", "3");
    add(c);
    change([&] { ASSERT_RC_OK(repli_delete_rec(quotes(), 0, &a, 40)); });
    go_online();
    ASSERT_TRUE(host.WaitFor([&](const std::string&) { return host.Count("ev 16 0") == 2; }))
        << host.Dump();
    // The subscription asks again once the data server answers and gets the table as it is now.
    ASSERT_TRUE(host.WaitFor([&](const std::string&) { return host.Count("ev 26 " + h) == 2; }))
        << host.Dump();
    EXPECT_EQ(2u, host.Count("ev 27 " + h));
    EXPECT_EQ(2u, host.Count("ev 21 " + h));
    // The second snapshot's rows are the table's rows.
    std::vector<std::string> second;
    bool after = false;
    for (const std::string& l : host.Lines()) {
        if (l == "ev 21 " + h) second.clear(), after = true;
        if (after && l.rfind("ev 23 " + h + " ", 0) == 0) second.push_back(l.substr(7 + h.size()));
    }
    EXPECT_EQ((std::vector<std::string>{row_text(b, "2.00000"), row_text(c, "3.00000")}), second);
    host.Run("quit");
}

// A subscriber stopped while its data server sends changes is cut by the messaging server (here
// because it answers no ping: the server pings every second when it has nothing else to send).
// Running again, it hears of the loss and asks for a new snapshot once the data server answers;
// between the loss and that snapshot's beginning nothing of the old subscription reaches the
// host (the data server still sends its changes, onto a table the host no longer has whole), and
// once synchronized the host's table is the data server's.
TEST_F(OnlineServer, ASubscriberCutByTheServerGetsNoRowUntilItsNewSnapshot) {
    const std::string server_log = site_.dir() + "/server.log";
    // Pings far enough apart that a process that is merely slow (connecting, or this one on a busy
    // machine) keeps its connection.
    site_.set_server_lines("ping_interval: \"1s\"\nping_max: 2\ndebug: true\nlog_file: \"" +
                           server_log + "\"");
    // The data server does not take the stopped host for gone before the server cuts it.
    site_.write_ini("heartbeat = 2000\npresence_misses = 100\n");
    serve();
    // The rows sent are not traced, one line each.
    ASSERT_RC_OK(ini_write_int("trace", "online(%s): send %s(%d, %d)", 0));
    constexpr uint32_t kRows = 50;
    std::vector<Quote_rec> rows;  // the data server's table
    for (uint32_t id = 1; id <= kRows; ++id) {
        const std::string issue = "I" + std::to_string(id);
        rows.push_back(quote(id, issue.c_str(), "F", "1"));
        add(rows.back());
    }
    uint32_t rounds = 1;
    // A round of changes gives every row the round's number as its price.
    auto change_all = [&] {
        ++rounds;
        change([&] {
            for (Quote_rec& old : rows) {
                Quote_rec next =
                    quote(old.id, old.issue_name, old.firm_name, std::to_string(rounds).c_str());
                next.rev = rounds * kRows + old.id;  // revisions are unique in the table
                ASSERT_RC_OK(real_update_rec_ex(quotes(), 0, &old, &next));
                old = next;
            }
        });
    };
    Host host;
    host.Start(vesk_ini());
    const std::string h = host.Run(kOpen).substr(5);
    ASSERT_TRUE(host.Wait("ev 26 " + h)) << host.Dump();

    // Stopped, the host misses changes; then, with nothing to send it for a while, the server
    // pings it and cuts it for want of an answer. The server's log names the host's connection by
    // its port.
    const std::vector<int> ports = loopback_connection_ports(host.Pid(), site_.port());
    ASSERT_FALSE(ports.empty()) << "no connection of the host to the server";
    ASSERT_EQ(::kill(host.Pid(), SIGSTOP), 0);
    for (int i = 0; i < 20; ++i)
        change_all();
    // What the server's log says of the host's connections.
    auto host_lines = [&] {
        std::string said;
        std::ifstream in(server_log);
        for (std::string line; std::getline(in, line);) {
            for (int port : ports) {
                if (line.find("127.0.0.1:" + std::to_string(port) + " - ") != std::string::npos)
                    said += line + "\n";
            }
        }
        return said;
    };
    ASSERT_TRUE(wait_until([&] {
        return host_lines().find("Client connection closed: Stale Connection") != std::string::npos;
    })) << "the server did not cut the stopped host; of its connections it logged:\n"
        << host_lines();
    // The changes go on while the host comes back, is told of the loss and subscribes again.
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        while (changing) {
            change_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_EQ(::kill(host.Pid(), SIGCONT), 0);
    // (The host prints every change it takes: the wait is bounded in all.)
    const bool again =
        host.WaitWithin([&] { return host.Count("ev 26 " + h) == 2; }, kTestWait);
    changing = false;
    changer.join();
    ASSERT_TRUE(again) << host.Dump();

    // Nothing of the subscription between the loss and the new snapshot.
    const std::vector<std::string>& lines = host.Lines();
    const auto lost = std::find(lines.begin(), lines.end(), "ev 28 " + h);
    ASSERT_NE(lost, lines.end()) << host.Dump();
    const auto begins = std::find(lost, lines.end(), "ev 21 " + h);
    ASSERT_NE(begins, lines.end()) << host.Dump();
    size_t between = 0;
    for (auto l = lost; l != begins; ++l) {
        for (const char* event : {"ev 23 ", "ev 24 ", "ev 25 ", "ev 26 ", "ev 29 ", "ev 30 "})
            between += l->rfind(event + h + " ", 0) == 0 || *l == event + h;
    }
    EXPECT_EQ(0u, between) << "events of the old subscription after the loss";
    // The new snapshot comes whole: between its beginning and its end only its format and rows
    // reach the host, never a change made after it.
    const auto ends = std::find(begins, lines.end(), "ev 26 " + h);
    ASSERT_NE(ends, lines.end()) << host.Dump();
    std::string inside;
    for (auto l = begins + 1; l != ends; ++l) {
        std::istringstream words(*l);
        std::string ev, event, handle;
        words >> ev >> event >> handle;
        if (handle == h && event != "22" && event != "23") inside += *l + "\n";
    }
    EXPECT_EQ("", inside) << "events of the subscription inside its new snapshot";

    // The host's table once the last change has reached it (a new row, last): the server's.
    Quote_rec last = quote(kRows + 1, "LAST", "F", "1");
    last.rev = (rounds + 2) * kRows;
    add(last);
    ASSERT_TRUE(host.Wait("ev 23 " + h + " " + row_text(last, "1.00000"))) << host.Dump();
    std::map<std::string, std::string> seen;  // the host's rows by record id
    for (auto l = std::find(lines.rbegin(), lines.rend(), "ev 21 " + h).base(); l != lines.end();
         ++l) {
        const std::string prefix = l->substr(0, 7 + h.size());
        const std::string row = l->substr(std::min(l->size(), prefix.size()));
        const std::string id = row.substr(0, row.find(' '));
        if (prefix == "ev 23 " + h + " " || prefix == "ev 24 " + h + " ") seen[id] = row;
        if (prefix == "ev 25 " + h + " ") seen.erase(id);
    }
    std::map<std::string, std::string> expected{
        {std::to_string(last.id), row_text(last, "1.00000")}};
    for (const Quote_rec& r : rows)
        expected[std::to_string(r.id)] = row_text(r, (std::to_string(rounds) + ".00000").c_str());
    EXPECT_EQ(expected, seen) << rounds << " rounds of changes";
    host.Run("quit");
}

}  // namespace
}  // namespace vesk_testing
