// The whole chain on a real nats-server: the upstream tool publishes, a real data server in the
// client role replicates from it and serves its tables online, and the host program subscribes
// through libvesk.so loaded with dlopen. The test process (ROOT) gives the upstream tool and the
// data server their text commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/vesk/tests/host_process.h"
#include "client/vesk/tests/host_rows.h"
#include "testing/chain_site.h"

namespace vesk_testing {
namespace {

using namespace carrow_testing;

// The subscription of the tests: Firm rows as "record id, rev|name".
constexpr const char* kOpenFirms = "conn 0 Firm rev,name name - - 0";

class Chain : public ::testing::Test, protected ChainSite {
  protected:
    void TearDown() override { CommServClose(); }

    // The library's INI file: the site's [Carrow] section and [Online].
    std::string vesk_ini() {
        std::ifstream in(site_.ini());
        std::stringstream text;
        text << in.rdbuf() << "[Online]\nServiceName=online\n";
        const std::string path = site_.dir() + "/vesk.ini";
        std::ofstream(path) << text.str();
        return path;
    }
};

// The transaction events nearest before and after line among the host's lines from position
// from on, as "BEFORE|AFTER" ("" for none).
std::string transaction_around(const Host& host, const std::string& line, size_t from) {
    const auto& lines = host.Lines();
    const auto at = std::find(lines.begin() + static_cast<ptrdiff_t>(from), lines.end(), line);
    if (at == lines.end()) return "(no " + line + ")";
    auto transaction = [](const std::string& l) {
        return l.rfind("ev 4", 0) == 0 && l.size() > 5 && l[5] == ' ';
    };
    const auto before = std::find_if(std::make_reverse_iterator(at), lines.rend(), transaction);
    const auto after = std::find_if(at, lines.end(), transaction);
    return (before != lines.rend() ? *before : "") + "|" + (after != lines.end() ? *after : "");
}

TEST_F(Chain, UpstreamToDataServerToHost) {
    ASSERT_NO_FATAL_FAILURE(start_upstream(5, {"--issues", "200", "--quotes", "3000"}));
    ASSERT_NO_FATAL_FAILURE(start_ds(DsStore::memory));
    Host host;
    host.Start(vesk_ini());

    // The snapshot as texts; the table's replication had ended before the connection opened.
    const std::string h = host.Run(kOpenFirms).substr(5);
    ASSERT_NE("0", h);
    ASSERT_TRUE(host.Wait("ev 26 " + h)) << host.Dump();
    EXPECT_TRUE(host.Wait("ev 30 " + h)) << host.Dump();
    EXPECT_TRUE(host.Wait("ev 27 " + h));
    EXPECT_TRUE(host.Wait("ev 22 " + h + " 2 u4,c7")) << host.Dump();
    EXPECT_EQ(held_rows(host, h),
              (std::vector<std::string>{"1 1|F1", "2 2|F2", "3 3|F3", "4 4|F4", "5 5|F5"}));
    EXPECT_EQ(held_rows(host, h), ds_firms());

    // Live changes, each in a transaction of the data server's.
    const size_t before = host.Lines().size();
    ASSERT_EQ("*OK* rev 6", publish("add Firm name=F6"));
    ASSERT_TRUE(host.Wait("ev 23 " + h + " 6 6|F6")) << host.Dump();
    ASSERT_EQ("*OK* rev 7", publish("update Firm 2 name=G2"));
    ASSERT_TRUE(host.Wait("ev 24 " + h + " 2 7|G2")) << host.Dump();
    ASSERT_EQ("*OK* rev 8", publish("delete Firm 3"));
    // The deleted row with its last values.
    ASSERT_TRUE(host.Wait("ev 25 " + h + " 3 3|F3")) << host.Dump();
    for (const std::string& row :
         {"ev 23 " + h + " 6 6|F6", "ev 24 " + h + " 2 7|G2", "ev 25 " + h + " 3 3|F3"}) {
        EXPECT_TRUE(host.WaitFor([&](const std::string&) {
            return transaction_around(host, row, before) == "ev 40 0 0|ev 41 0 0";
        })) << row
            << " " << transaction_around(host, row, before) << "\n"
            << host.Dump();
    }
    EXPECT_EQ(held_rows(host, h),
              (std::vector<std::string>{"1 1|F1", "2 7|G2", "4 4|F4", "5 5|F5", "6 6|F6"}));
    EXPECT_EQ(held_rows(host, h), ds_firms());

    // A replication started again: its begin and end reach the open connection.
    EXPECT_EQ("replication started", ds_->command("repl start"));
    ASSERT_TRUE(host.Wait("ev 29 " + h)) << host.Dump();
    ASSERT_TRUE(host.WaitFor([&](const std::string&) { return host.Count("ev 30 " + h) == 2; }))
        << host.Dump();
    ASSERT_TRUE(ds_online()) << ds_->log();

    // A table the data server does not have: accepted, then the error.
    const std::string bad = host.Run("conn 0 Nothing a a - - 0").substr(5);
    ASSERT_TRUE(host.WaitFor([&](const std::string& l) {
        return l.rfind("ev 20 " + bad + " ", 0) == 0;
    })) << host.Dump();

    // The library's own events: idle, login, network, data server, time.
    CarrowRecord time;
    time.msg.code = 0x8324;
    CommServSetMsgToAddress(&time.msg, "A@FIRM.online");
    CommServMsgCompose(&time.msg, "211111", 2026, 12, 14, 9, 8, 7);
    ASSERT_EQ(1, CommServPostMsg(&time.msg)) << CommServGetLastError();
    for (const char* line : {"ev 37 2026-12-14 09:08:07 dow=0 ms=0", "ev 8 0 0", "ev 35 A@FIRM",
                             "ev 14 A@FIRM", "ev 16 0"}) {
        EXPECT_TRUE(host.Wait(line)) << line << "\n" << host.Dump();
    }
    EXPECT_EQ("closeconn " + h, host.Run("closeconn " + h));
    EXPECT_TRUE(host.Wait("ev 28 " + h));
    EXPECT_EQ("quit 1", host.Run("quit"));
}

TEST_F(Chain, DataServerRestartInTheMiddleOfASubscription) {
    ASSERT_NO_FATAL_FAILURE(start_upstream(4, {"--issues", "50", "--quotes", "500"}));
    ASSERT_NO_FATAL_FAILURE(start_ds(DsStore::flat_file));
    Host host;
    host.Start(vesk_ini());
    const std::string h = host.Run(kOpenFirms).substr(5);
    ASSERT_TRUE(host.Wait("ev 26 " + h)) << host.Dump();
    ASSERT_EQ("*OK* rev 5", publish("add Firm name=F5"));
    ASSERT_TRUE(host.Wait("ev 23 " + h + " 5 5|F5")) << host.Dump();

    // The data server dies; the table changes upstream meanwhile.
    ds_->kill();
    ASSERT_TRUE(host.Wait("ev 28 " + h)) << host.Dump();
    ASSERT_TRUE(host.Wait("ev 17 0")) << host.Dump();
    ASSERT_EQ("*OK* rev 6", publish("delete Firm 1"));
    ASSERT_EQ("*OK* rev 7", publish("update Firm 2 name=H2"));
    ASSERT_EQ("*OK* rev 8", publish("add Firm name=F6"));

    // It starts again on its files and replicates what it missed; the library finds it again
    // and the connection asks again within ten seconds: a new snapshot of the table as it is.
    ds_->start();
    ASSERT_TRUE(ds_online()) << ds_->log();
    ASSERT_TRUE(host.WaitFor([&](const std::string&) { return host.Count("ev 16 0") == 2; }))
        << host.Dump();
    ASSERT_TRUE(host.WaitFor([&](const std::string&) { return host.Count("ev 26 " + h) == 2; }))
        << host.Dump();
    EXPECT_EQ(2u, host.Count("ev 27 " + h));
    EXPECT_EQ(2u, host.Count("ev 21 " + h));
    EXPECT_EQ(1u, host.Count("ev 28 " + h));

    // Live changes go on; the connection's rows are the data server's table.
    ASSERT_EQ("*OK* rev 9", publish("update Firm 4 name=H4"));
    ASSERT_TRUE(host.Wait("ev 24 " + h + " 4 9|H4")) << host.Dump();
    EXPECT_EQ(held_rows(host, h),
              (std::vector<std::string>{"2 7|H2", "3 3|F3", "4 9|H4", "5 5|F5", "6 8|F6"}));
    EXPECT_EQ(held_rows(host, h), ds_firms());
    EXPECT_EQ(up_->command("crc Firm"), ds_->crc("Firm"));
    EXPECT_EQ("quit 1", host.Run("quit"));
}

}  // namespace
}  // namespace vesk_testing
