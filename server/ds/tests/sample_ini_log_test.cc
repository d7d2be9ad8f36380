// The sample INI files of the demo site log a bounded number of lines per replication block, not
// a line per row: an intermediate and a client data server with the samples' [trace] and [inputs]
// sections replicate ten thousand rows from the upstream tool, and each log stays within a few
// lines per thousand rows (a trace per row or per transaction writes several lines per row). The
// client keeps its tables in memory, or in a database set up by the store samples' sections
// (config/sqlite.ini, config/pgsql.ini), whose per-row traces the demo samples switch off too.
// Then a thousand live changes pass from the upstream tool (with its sample's [trace]) through
// both, and each of the three logs stays within as few lines per thousand changes. An idle
// upstream writes no line at all.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/carrow_recorder.h"
#include "testing/child.h"
#include "testing/ds_node.h"
#include "testing/pg_cluster.h"
#include "testing/store_env.h"
#include "testing/text_file.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;

class SampleIni : public ::testing::TestWithParam<DsStore> {};

// The lines of a log that its text commands did not write: from "External command: " to the
// service's "Reply:  '" line, which the upstream tool prints after its own commands, the lines
// between being the command's work (a service runs its commands and its idle work on one
// thread). A data server prints no reply line for the commands it passes on ("repl info"): there
// the first command ends the count, and the test sends its first one once the upstream has
// published every change.
size_t lines_outside_commands(const std::string& log) {
    size_t lines = 0;
    bool in_command = false;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("External command: ", 0) == 0) in_command = true;
        if (!in_command) ++lines;
        if (line.rfind("Reply:  '", 0) == 0) in_command = false;
    }
    return lines;
}

INSTANTIATE_TEST_SUITE_P(ClientStores, SampleIni,
                         ::testing::Values(DsStore::memory, DsStore::sqlite, DsStore::pgsql),
                         [](const ::testing::TestParamInfo<DsStore>& info) -> std::string {
                             return info.param == DsStore::memory   ? "Memory"
                                    : info.param == DsStore::sqlite ? "SQLite"
                                                                    : "PostgreSQL";
                         });

TEST_P(SampleIni, LogLinesPerThousandReplicatedRowsAreBounded) {
    constexpr int kQuotes = 9000, kTrades = 900, kIssues = 20;
    constexpr int kRows = kQuotes + kTrades + kIssues;
    // Lines a log may hold per thousand rows: its start and stop, and a few per block.
    constexpr size_t kMaxLinesPerThousand = 100;

    Site site;
    site.add_to_group("InfoSrc", {"A@FIRM"});
    login_recording(site);
    // The upstream answers in blocks of 1,000 rows: a block is composed into one growing message,
    // which the sanitizers' allocator copies at every step of its growth, so that one block of
    // every row would take the tool a minute to compose on a loaded machine.
    Upstream up(site,
                {"--issues", std::to_string(kIssues), "--quotes", std::to_string(kQuotes),
                 "--trades", std::to_string(kTrades)},
                "max_records_to_post=1000\n",
                ini_section(test_config_text("demo-upstream.ini"), "trace"));
    ASSERT_TRUE(up.ready()) << up.log();

    auto node = [&](const char* login, const char* mode, const char* server, const char* children,
                    const char* sample, DsStore store) {
        DsNodeSetup s;
        s.store = store;
        if (store == DsStore::pgsql) s.database = cluster().new_schema("sample_log");
        s.login = login;
        s.mode = mode;
        s.server = server;
        s.children = children;
        const std::string ini = test_config_text(sample);
        s.extra = ini_section(ini, "trace");
        EXPECT_NE(s.extra, "") << sample << " has a [trace] section";
        // The sample's inputs, without their section line (the node writes it).
        s.inputs = ini_section(ini, "inputs");
        s.inputs.erase(0, s.inputs.find('\n') + 1);
        // Every table the client programs of the README and docs/ open comes.
        for (const char* table : {"Quote", "Trade", "Asset", "Firm"})
            EXPECT_NE(s.inputs.find(std::string("\n") + table + "=" + table + "\n"),
                      std::string::npos)
                << sample << ": " << table;
        return std::make_unique<DsNode>(site, s);
    };
    if (GetParam() == DsStore::pgsql) {
        ASSERT_TRUE(cluster().ok());
    }
    auto inter =
        node("A@FIRM", "inter", Upstream::kAddress, "B@FIRM.ds", "demo-inter.ini", DsStore::memory);
    auto client = node("B@FIRM", "client", "A@FIRM.ds", "", "demo-client.ini", GetParam());
    // Nothing asks the nodes anything until both are online: the log holds only what the start
    // and the replication wrote (every command and its answer would be logged too).
    // A client whose store is a database writes each row with statements of its own: under the
    // sanitizers on a loaded machine, its ten blocks take minutes.
    const std::string online = "replc: client mode set to online\n";
    constexpr auto kOnline = std::chrono::minutes(5);
    inter->start();
    ASSERT_TRUE(inter->wait_log(online, kOnline)) << inter->log() << "\nthe upstream:\n"
                                                  << up.log();
    // The client starts once its server is online: before, the server answers "busy" and the
    // client asks again every few seconds, a few lines each time, as often as a loaded machine
    // makes the server's own replication long.
    client->start();
    ASSERT_TRUE(client->wait_log(online, kOnline)) << client->log() << "\nthe intermediate:\n"
                                                   << inter->log();
    std::string logs[2];
    for (int i = 0; i < 2; ++i) {
        logs[i] = (i == 0 ? inter : client)->log();
        logs[i].resize(logs[i].find(online) + online.size());
    }
    ASSERT_EQ(up.difference(*client, {"Issue", "Quote", "Trade", "Firm", "Asset"}), "");

    for (int i = 0; i < 2; ++i) {
        const DsNode* n = i == 0 ? inter.get() : client.get();
        const std::string& log = logs[i];
        const size_t lines = count_of(log, "\n");
        const size_t per_thousand = lines * 1000 / kRows;
        printf("%s: %zu log lines, %zu bytes for %d rows: %zu lines per 1,000 rows\n",
               n->setup().mode.c_str(), lines, log.size(), kRows, per_thousand);
        EXPECT_LE(per_thousand, kMaxLinesPerThousand) << n->setup().mode << ":\n" << log;
    }

    // Then live changes pass all three, one a publication (a compound of one change, as the
    // upstream sends them at a rate): a line per change, per compound or per transaction would
    // write a thousand lines or more.
    const std::vector<std::string> tables{"Issue", "Quote", "Trade"};
    auto revisions = [&] {
        int sum = 0;
        for (const std::string& t : tables)
            sum += std::stoi("0" + client->next_rev(t));
        return sum;
    };
    const int revisions_before = revisions();
    const size_t from[3] = {up.log().size(), inter->log().size(), client->log().size()};
    ASSERT_EQ("*OK*", up.command("rate 200").substr(0, 4));
    // About four changes in five are Quote's.
    up.let_changes_flow("Quote", 800);
    ASSERT_EQ("*OK*", up.command("rate 0").substr(0, 4));
    for (const DsNode* n : {inter.get(), client.get()}) {
        std::string differs;
        EXPECT_TRUE(wait_until([&] { return (differs = up.difference(*n, tables)).empty(); },
                               DsNode::kLimit))
            << differs;
    }
    const int changes = revisions() - revisions_before;
    ASSERT_GT(changes, 0);
    const std::string live[3] = {up.log().substr(from[0]), inter->log().substr(from[1]),
                                 client->log().substr(from[2])};
    for (int i = 0; i < 3; ++i) {
        const char* who = i == 0 ? "upstream" : i == 1 ? "inter" : "client";
        const size_t lines = lines_outside_commands(live[i]);
        const size_t per_thousand = lines * 1000 / changes;
        printf("%s: %zu log lines for %d live changes: %zu lines per 1,000 changes\n", who, lines,
               changes, per_thousand);
        EXPECT_LE(per_thousand, kMaxLinesPerThousand) << who << ":\n" << live[i];
    }
}

// An idle site writes no log lines by the second: the upstream tool with its sample's [trace],
// holding a few rows and publishing nothing, feeds a client data server and writes no line while
// that data server, idle too, logs five ticks of its one-second timer (whose trace is on there).
TEST(SampleIniIdle, UpstreamLogsNothingWhileTheSiteIdles) {
    Site site;
    site.add_to_group("InfoSrc", {"A@FIRM"});
    login_recording(site);
    Upstream up(site, {"--issues", "2", "--quotes", "5", "--trades", "2"}, "",
                ini_section(test_config_text("demo-upstream.ini"), "trace"));
    ASSERT_TRUE(up.ready()) << up.log();
    DsNode client(site, {});
    client.start();
    ASSERT_TRUE(client.wait_online()) << client.log() << "\nthe upstream:\n" << up.log();
    const size_t from = up.log().size();
    const size_t ticks = client.log_count("qs: timer");
    ASSERT_TRUE(client.wait_log_count("qs: timer", ticks + 5)) << client.log();
    EXPECT_EQ(up.log().substr(from), "");
}

}  // namespace
