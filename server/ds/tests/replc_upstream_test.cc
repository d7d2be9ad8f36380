// The replication client of a real data server fed by the upstream tool, both real processes on
// a real nats-server (testing/ds_node.h, testing/upstream.h); this test process is logged in as
// ROOT to give both of them commands. What the client does shows in its log, its registry and its
// checksums; what it asks and tells shows in the upstream tool's log (the replication server's
// traces of each request) and record (the notifications, sent to the tool, and the alerts).
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/carrow_recorder.h"
#include "testing/ds_node.h"
#include "testing/table_files.h"
#include "testing/text_file.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;

// Fails unless the node's checksum of each table equals the upstream tool's.
void expect_same_checksums(const DsNode& node, Upstream& up,
                           std::initializer_list<const char*> tables) {
    for (const char* table : tables) {
        const std::string crc = up.command(std::string("crc ") + table);
        ASSERT_EQ(crc.rfind("0x", 0), 0u) << crc;
        EXPECT_EQ(node.crc(table), crc) << table;
    }
}

// Waits until the node's checksum of table equals the upstream tool's.
bool converges(const DsNode& node, Upstream& up, const char* table) {
    return wait_until([&] { return node.crc(table) == up.command(std::string("crc ") + table); },
                      DsNode::kLimit);
}

// The lines of text that contain part, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find(part) != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// Fails unless text holds the parts in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        const size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << "'" << part << "' missing or out of order in\n"
                                            << text;
        at = found + part.size();
    }
}

std::string store_name(const ::testing::TestParamInfo<DsStore>& info) {
    switch (info.param) {
        case DsStore::memory:
            return "Memory";
        case DsStore::flat_file:
            return "FlatFile";
        case DsStore::sqlite:
            return "SQLite";
        case DsStore::pgsql:
            return "PostgreSQL";
    }
    return "";
}

class ReplUpstreamStores : public ::testing::TestWithParam<DsStore> {
  protected:
    void SetUp() override { Recorder::get().reset(); }
    void TearDown() override { CommServClose(); }

    Site site_;
};

INSTANTIATE_TEST_SUITE_P(Stores, ReplUpstreamStores,
                         ::testing::Values(DsStore::memory, DsStore::flat_file, DsStore::sqlite),
                         store_name);

TEST_P(ReplUpstreamStores, AClientReplicatesTheUpstreamTables) {
    Upstream up(site_, {"--issues", "3", "--quotes", "40", "--trades", "7", "--seed", "4"});
    login_recording(site_);
    ASSERT_TRUE(up.ready()) << up.log();
    DsNode node(site_, {.store = GetParam()});
    node.start();
    ASSERT_TRUE(node.wait_online()) << node.log() << "\n--- upstream:\n" << up.log();
    expect_same_checksums(node, up, {"Issue", "Quote", "Trade", "Firm"});
    EXPECT_NE(node.crc("Quote"), "0x00000000");
    EXPECT_EQ(node.stop(), 0);
}

// An upstream tool and a client whose notifications go to it.
class ReplUpstreamBase : public ::testing::Test {
  protected:
    void SetUp() override {
        Recorder::get().reset();
        login_recording(site_);
    }
    void TearDown() override {
        node_.reset();
        up_.reset();
        CommServClose();
    }

    // Starts the upstream tool (after stopping the one before, whose log and record go on).
    Upstream& upstream(const std::vector<std::string>& args, const std::string& extra_repl = "") {
        up_.reset();
        up_ = std::make_unique<Upstream>(site_, args, extra_repl);
        EXPECT_TRUE(up_->ready()) << up_->log();
        return *up_;
    }
    // Starts the client (after stopping the one before).
    DsNode& client(DsNodeSetup setup) {
        setup.repl = "notify=" + std::string(Upstream::kAddress) + "\n" + setup.repl;
        node_ = std::make_unique<DsNode>(site_, setup);
        node_->start();
        return *node_;
    }
    bool online() {
        const ::testing::AssertionResult done = node_->wait_online();
        EXPECT_TRUE(done) << node_->log() << "\n--- upstream:\n" << up_->log();
        return static_cast<bool>(done);
    }
    // The client's registry item, from an export of it.
    std::string registry(const char* table_name, const char* item_name) {
        const std::string file = node_->dir() + "/registry" + std::to_string(++exports_) + ".dat";
        node_->child().send("repl export " + file + " ReplReg");
        EXPECT_TRUE(node_->wait_log("ds: repl: DB exported to file '" + file + "'"));
        return TableFiles(site_.dir()).item(file, table_name, item_name);
    }
    // The upstream tool's record lines from the client, without the sender.
    std::vector<std::string> records_from_client() {
        std::vector<std::string> out;
        const std::string sender = " " + node_->address() + " ";
        for (const std::string& line : up_->records()) {
            const size_t at = line.find(sender);
            if (at != std::string::npos)
                out.push_back(line.substr(0, at) + " " + line.substr(at + sender.size()));
        }
        return out;
    }

    Site site_;
    std::unique_ptr<Upstream> up_;
    std::unique_ptr<DsNode> node_;
    int exports_ = 0;
};

// The wait for a node online fails within its bound, and says where the node stands, when the
// node stands still: a client whose server is not on the network, and one stopped (SIGSTOP),
// which answers nothing and uses no processor time.
TEST_F(ReplUpstreamBase, AWaitForANodeThatStandsStillFailsAndSaysWhereItStands) {
    struct Case {
        bool stopped;
        const char* stage;
    };
    for (const Case& c : {Case{false, "ms: replicating; Event; nextRev=1"},
                          Case{true, "ms: no answer: FAILED"}}) {
        SCOPED_TRACE(c.stage);
        DsNode& node = client({.server = "NOBODY.ds"});
        ASSERT_TRUE(node.wait_log("server 'NOBODY.ds' is not on the network")) << node.log();
        if (c.stopped) {
            ASSERT_EQ(::kill(node.child().pid(), SIGSTOP), 0);
        }
        const ::testing::AssertionResult online = node.wait_online(std::chrono::seconds(3));
        ASSERT_FALSE(online);
        const std::string message = online.message();
        EXPECT_NE(message.find("standing still for "), std::string::npos) << message;
        EXPECT_NE(message.find(c.stage), std::string::npos) << message;
    }
}

// One client per transaction mode.
class ReplUpstream : public ReplUpstreamBase, public ::testing::WithParamInterface<const char*> {
  protected:
    DsNode& client(DsNodeSetup setup = {}) {
        setup.trans_mode = GetParam();
        return ReplUpstreamBase::client(std::move(setup));
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, ReplUpstream, ::testing::Values("A", "B"));

// A first replication with one busy answer and a budget of 10 records per request, a message a
// record: the states in
// the log and the registry, each request with its version, life, retry number, next revisions,
// group dependencies and budget as the server traces it, and the notifications.
TEST_P(ReplUpstream, StatesRequestsBudgetsAndNotifications) {
    Upstream& up = upstream({"--issues", "2", "--quotes", "25", "--busy", "1"},
                            "max_records_to_post=10\nmsg_mode=0\n");
    DsNode& node = client();
    ASSERT_TRUE(online());
    expect_same_checksums(node, up, {"Issue", "Quote"});
    EXPECT_EQ(registry("repl", "state"), "online");
    expect_in_order(node.log(),
                    {"replc: client mode set to replicating",
                     "replc: server is busy, retrying replication later, after 1 sec",
                     "replc: client mode set to started", "replc: client mode set to online"});
    EXPECT_EQ(node.log_count("client mode set to"), 3u) << node.log();

    // The busy answer comes before the server; then three requests, the budget of 10 records
    // cutting Quote after 8 (Issue took 2) and after 10 more.
    const std::string log = up.log();
    expect_in_order(log, {"upstream: answered REPLS_START from 'A@FIRM.ds' with REPLC_SERVER_BUSY",
                          "REPLS_START - ver:80; life:0; retry 2"});
    EXPECT_EQ(
        lines_with(log, "REPLS_START -"),
        (std::vector<std::string>{"repls(A@FIRM.ds/): REPLS_START - ver:80; life:0; retry 2",
                                  "repls(A@FIRM.ds/): REPLS_START - ver:80; life:0; retry 3",
                                  "repls(A@FIRM.ds/): REPLS_START - ver:80; life:0; retry 4"}));
    const std::string output = "repls(A@FIRM.ds/): ReplicateOutput output:";
    EXPECT_EQ(lines_with(log, "output:Issue;"),
              std::vector<std::string>{
                  output + "Issue; nextRev:1; user_group_dependencies:; recordsToPost:10"});
    EXPECT_EQ(lines_with(log, "output:Quote;"),
              (std::vector<std::string>{
                  output + "Quote; nextRev:1; user_group_dependencies:; recordsToPost:8",
                  output + "Quote; nextRev:9; user_group_dependencies:; recordsToPost:10",
                  output + "Quote; nextRev:19; user_group_dependencies:; recordsToPost:10"}));
    EXPECT_EQ(lines_with(log, "posting REPLC_END_BLOCK").size(), 2u);

    const std::vector<std::string> records = records_from_client();
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(
        std::vector<std::string>(records.begin(), records.begin() + 3),
        (std::vector<std::string>{"notify 0x8702 0",
                                  "notify 0x8701 Replication: stage 1; waiting for data "
                                  "from server...",
                                  "notify 0x8701 Server is busy, retrying replication later"}));
    EXPECT_EQ(std::vector<std::string>(records.end() - 2, records.end()),
              (std::vector<std::string>{"notify 0x8702 ", "notify 0x8701 Replication completed"}));
    std::string quote;
    for (const std::string& r : records)
        if (r.ends_with(" Quote") || r.ends_with(" Quote received")) quote += r.substr(14) + "\n";
    EXPECT_EQ(quote,
              "Replication: stage 2; receiving Quote\nReplication: stage 3; receiving Quote\n"
              "Replication: stage 4; receiving Quote\nReplication: stage 4; Quote received\n");
    EXPECT_EQ(node.stop(), 0);
}

// A database version the server does not have: the state error, the notifications, and every
// later answer ignored until the client restarts.
TEST_P(ReplUpstream, AnotherDatabaseVersionStopsTheClient) {
    Upstream& up = upstream({"--quotes", "5", "--db-version", "81"});
    DsNode& node = client();
    ASSERT_TRUE(node.wait_log("replc: client mode set to error")) << node.log();
    EXPECT_TRUE(node.wait_log("incorrect client TBLCURVER 80 (correct 81)"));
    EXPECT_EQ(node.client_state(), "error");
    EXPECT_EQ(registry("repl", "state"), "error");
    EXPECT_EQ(up.wait_record("notify 0x8700"),
              "notify 0x8700 A@FIRM.ds Incorrect version of database structure: 80;\\nServer "
              "version: 81.\\nPlease wait for newer version of Data Server.");
    EXPECT_EQ(up.wait_record("notify 0x8701 A@FIRM.ds Incorrect"),
              "notify 0x8701 A@FIRM.ds Incorrect version of database structure: 80; server "
              "version: 81");

    EXPECT_EQ(node.command("repl start"), "replication started");
    ASSERT_TRUE(node.wait_log("replc: ignoring message msg 0x8231 from ROOT.master/"))
        << node.log();
    EXPECT_EQ(count_of(up.log(), "with REPLC_WRONG_VERSION"), 2u);
    EXPECT_EQ(node.log_count("REPLC_BEGIN: input:"), 0u);

    // The server changes its version; the client takes the answers again after a restart.
    EXPECT_EQ(up.command("version 80"), "*OK*");
    EXPECT_EQ(node.stop(), 0);
    node.start();
    ASSERT_TRUE(online());
    expect_same_checksums(node, up, {"Quote"});
}

// A life the server does not have empties the database and replicates every input from the first
// revision, also after the client was online with that server's rows and live changes.
TEST_P(ReplUpstream, AnotherLifeEmptiesTheDatabaseAndReplicatesItAgain) {
    Upstream& up = upstream({"--quotes", "12", "--life", "5"});
    DsNode& node = client();
    ASSERT_TRUE(online());
    EXPECT_TRUE(node.wait_log("synchronizing life with server_life=5"));
    EXPECT_EQ(registry("repl", "life"), "5");
    EXPECT_EQ(up.command("update Quote 3 qty=7"), "*OK* rev 13");
    ASSERT_TRUE(converges(node, up, "Quote"));

    EXPECT_EQ(up.command("life 6"), "*OK*");
    EXPECT_EQ(node.command("repl start"), "replication started");
    ASSERT_TRUE(node.wait_log("synchronizing life with server_life=6"));
    ASSERT_TRUE(node.wait_log_count("replc: client mode set to online", 2)) << node.log();
    ASSERT_TRUE(online());
    expect_same_checksums(node, up, {"Quote"});
    EXPECT_EQ(registry("repl", "life"), "6");
    EXPECT_EQ(node.log_count("replc: client mode set to error"), 0u);

    // The requests after a wrong life ask Quote from its first revision; the one before the
    // second asked it from where the client was.
    const std::string log = up.log();
    EXPECT_EQ(
        lines_with(log, "REPLS_START -"),
        (std::vector<std::string>{"repls(A@FIRM.ds/): REPLS_START - ver:80; life:0; retry 1",
                                  "repls(A@FIRM.ds/): REPLS_START - ver:80; life:5; retry 2",
                                  "repls(A@FIRM.ds/): REPLS_START - ver:80; life:5; retry 1",
                                  "repls(A@FIRM.ds/): REPLS_START - ver:80; life:6; retry 2"}));
    const std::string output = "repls(A@FIRM.ds/): ReplicateOutput output:";
    EXPECT_EQ(lines_with(log, "output:Quote;"),
              (std::vector<std::string>{
                  output + "Quote; nextRev:1; user_group_dependencies:; recordsToPost:16000",
                  output + "Quote; nextRev:1; user_group_dependencies:; recordsToPost:16000"}));
    EXPECT_EQ(node.stop(), 0);
}

// Two rows swap their unique keys while the client is away, through a third key, so that the
// replication brings the first row's new key while the second row still holds it: the client ends
// equal to the server with one replication, on the flat file and on SQLite.
TEST_P(ReplUpstream, RowsThatSwapUniqueKeysReplicateOnce) {
    Upstream& up = upstream({"--quotes", "3"});
    EXPECT_EQ(up.command("add Firm name=FA; add Firm name=FB").rfind("*OK* rev ", 0), 0u);
    for (const DsStore store : {DsStore::flat_file, DsStore::sqlite}) {
        SCOPED_TRACE(store == DsStore::flat_file ? "flat file" : "sqlite");
        DsNode& node = client({.store = store});
        ASSERT_TRUE(online());
        expect_same_checksums(node, up, {"Firm"});
        EXPECT_EQ(node.stop(), 0);

        for (const char* change :
             {"update Firm 1 name=FT", "update Firm 2 name=FA", "update Firm 1 name=FB"}) {
            EXPECT_EQ(up.command(change).rfind("*OK* rev ", 0), 0u) << change;
        }
        node.start();
        ASSERT_TRUE(online());
        expect_same_checksums(node, up, {"Firm", "Quote"});
        EXPECT_EQ(node.log_count("replc: client mode set to replicating"), 1u) << node.log();
        const std::string file = node.dir() + "/firms.dat";
        node.child().send("repl export " + file + " Firm");
        ASSERT_TRUE(node.wait_log("ds: repl: DB exported to file '" + file + "'"));
        std::vector<std::string> firms;
        TableRows rows = TableFiles(site_.dir()).read(file);
        for (const std::string& row : rows["Firm"])
            firms.push_back(row.substr(0, row.find(':')) + row.substr(row.rfind(':')));
        EXPECT_EQ(firms, (std::vector<std::string>{"1:FB", "2:FA"}));
        EXPECT_EQ(node.stop(), 0);
        // The keys swap back for the next store's client.
        for (const char* change :
             {"update Firm 1 name=FT", "update Firm 2 name=FB", "update Firm 1 name=FA"}) {
            EXPECT_EQ(up.command(change).rfind("*OK* rev ", 0), 0u) << change;
        }
    }
}

// Inputs the server does not offer are complete at once; the client turns online with them.
TEST_P(ReplUpstream, InputsUnknownOnTheServerCountAsComplete) {
    Upstream& up = upstream({"--issues", "2", "--quotes", "5"});
    DsNode& node = client({.inputs = "Quotes=Quote\nIssue=Issue\n"});
    ASSERT_TRUE(online());
    EXPECT_TRUE(node.wait_log("replc: input Quotes is unknown on server"));
    EXPECT_EQ(lines_with(up.log(), "unknown output"),
              std::vector<std::string>{"repls(A@FIRM.ds/): unknown output 'Quotes'"});
    expect_same_checksums(node, up, {"Issue"});
    EXPECT_EQ(node.crc("Quote"), "0x00000000");
    EXPECT_EQ(node.stop(), 0);
}

// The client holds other rows than a new server at the same revisions: the checksum at the end of
// the input differs. handlecrcerror 0 logs it, alerts and goes online; 1 ends the process.
TEST_P(ReplUpstream, ChecksumMismatchAtTheEndOfAnInput) {
    struct Case {
        const char* login;
        const char* replerror;
        int exit_code;  // -1: stays online
    } cases[] = {{"A@FIRM", "handlecrcerror=0\n", -1}, {"B@FIRM", "handlecrcerror=1\n", 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replerror);
        upstream({"--quotes", "10", "--seed", "1"});
        DsNode& node =
            client({.login = c.login, .extra = std::string("[replerror]\n") + c.replerror});
        ASSERT_TRUE(online());
        const std::string own = node.crc("Quote");
        Upstream& up = upstream({"--quotes", "10", "--seed", "2"});
        const std::string other = up.command("crc Quote");
        ASSERT_NE(own, other);
        EXPECT_EQ(node.command("repl start"), "replication started");
        ASSERT_TRUE(
            node.wait_log("replc: incorrect CRC for input Quote: " + own + ", correct:" + other))
            << node.log();
        EXPECT_EQ(up.wait_record("alert " + node.address()),
                  "alert " + node.address() +
                      " repl 255 incorrect CRC for input Quote in EndProc: " + own +
                      "; correct:" + other);
        if (c.exit_code >= 0) {
            EXPECT_EQ(node.wait_exit(), c.exit_code);
            continue;
        }
        ASSERT_TRUE(node.wait_log_count("replc: client mode set to online", 2));
        EXPECT_EQ(node.crc("Quote"), own);
        EXPECT_EQ(node.stop(), 0);
    }
}

// Live changes of every kind, alone, in one compound and as a group, applied as they come.
TEST_P(ReplUpstream, LiveChangesApplyAtOnceWhenOnline) {
    Upstream& up = upstream({"--quotes", "6"});
    DsNode& node = client();
    ASSERT_TRUE(online());
    struct Case {
        const char* publication;
        const char* table;
        const char* traced;
    } cases[] = {
        {"add Firm name=F1", "Firm", "REPLC_ONLINE_ADD: input:Firm; id:1; rev:1"},
        {"update Quote 3 qty=7", "Quote", "REPLC_ONLINE_UPDATE: input:Quote; id:3; baseRev:3;"},
        {"delete Quote 4", "Quote", "REPLC_ONLINE_DELETE: input:Quote; id:4; baseRev:4; rev:8"},
        {"remove Quote 5", "Quote", "REPLC_ONLINE_DELETE_EMPTY: input:Quote; id:5; baseRev:5;"},
        {"skip Quote", "Quote", "REPLC_ONLINE_SKIPPED: input:Quote;"},
        {"add Firm name=F2; update Firm 1 name=F3", "Firm",
         "REPLC_ONLINE_UPDATE: input:Firm; id:1; baseRev:1;"},
        {"group update Quote 1 qty=1; add Quote; delete Quote 2", "Quote",
         "REPLC_ONLINE_DELETE: input:Quote; id:2; baseRev:2; rev:13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.publication);
        EXPECT_EQ(up.command(c.publication).rfind("*OK* rev ", 0), 0u);
        EXPECT_TRUE(node.wait_log(c.traced)) << node.log();
        EXPECT_TRUE(converges(node, up, c.table));
    }
    expect_same_checksums(node, up, {"Quote", "Firm"});
    EXPECT_EQ(node.log_count("replc: cannot process"), 0u) << node.log();
    EXPECT_EQ(node.log_count("postponing"), 0u);
    EXPECT_EQ(node.stop(), 0);
}

// Random changes at a rate, as compounds and as groups, keep the client equal to the server.
TEST_P(ReplUpstream, RandomChangesAtARateKeepTheClientEqual) {
    struct Case {
        const char* login;
        std::vector<std::string> form;
    } cases[] = {{"A@FIRM", {}}, {"B@FIRM", {"--group"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        std::vector<std::string> args{"--issues", "5",  "--quotes",  "30", "--trades", "10",
                                      "--rate",   "50", "--changes", "3",  "--seed",   "7"};
        args.insert(args.end(), c.form.begin(), c.form.end());
        Upstream& up = upstream(args);
        DsNode& node = client({.login = c.login});
        ASSERT_TRUE(online());
        ASSERT_TRUE(node.wait_log_count("REPLC_ONLINE_", 30)) << node.log();
        EXPECT_EQ(up.command("rate 0"), "*OK*");
        for (const char* table : {"Issue", "Quote", "Trade"})
            EXPECT_TRUE(converges(node, up, table)) << table;
        EXPECT_EQ(node.log_count("replc: cannot process"), 0u) << node.log();
        EXPECT_EQ(node.stop(), 0);
    }
}

// The server's life changes in the middle of a replication (in mode B while the transaction over
// the whole replication is open): the client empties the database, asks every input again, also
// those it had complete, and ends equal to the server.
TEST_P(ReplUpstream, ANewLifeInTheMiddleOfAReplication) {
    Upstream& up =
        upstream({"--issues", "3", "--quotes", "1000", "--life", "5"}, "max_records_to_post=5\n");
    DsNode& node = client();
    ASSERT_TRUE(node.wait_log("REPLC_BEGIN: input:Quote")) << node.log();
    EXPECT_EQ(up.command("life 6"), "*OK*");
    ASSERT_TRUE(node.wait_log("synchronizing life with server_life=6")) << node.log();
    ASSERT_TRUE(online());
    expect_same_checksums(node, up, {"Issue", "Quote"});
    EXPECT_EQ(registry("repl", "life"), "6");
    if (std::string(GetParam()) == "B") {
        EXPECT_EQ(node.log_count("replc: rolling back the long transaction (REPLC_WRONG_LIFE)"),
                  1u);
    }
    const std::vector<std::string> issue = lines_with(up.log(), "output:Issue;");
    ASSERT_EQ(issue.size(), 2u) << up.log();
    EXPECT_NE(issue[1].find("Issue; nextRev:1;"), std::string::npos) << issue[1];
    EXPECT_EQ(node.stop(), 0);
}

// Live changes that come while the client waits for a busy server are kept and applied when it
// turns online. Beyond postponed_msg_max_count the compounds that a later request's answer holds
// make room and the others are kept: the client turns online without replicating again.
TEST_P(ReplUpstream, LiveChangesBeforeOnlineWaitWithinTheLimit) {
    struct Case {
        const char* login;
        const char* limit;
        bool beyond;
    } cases[] = {{"A@FIRM", "20", false}, {"B@FIRM", "1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Upstream& up = upstream({"--quotes", "6", "--busy", "1000000"});
        DsNode& node = client(
            {.login = c.login, .repl = std::string("postponed_msg_max_count=") + c.limit + "\n"});
        const std::string address = node.address();
        ASSERT_TRUE(wait_until(
            [&] {
                return up.log().find("from '" + address + "' with REPLC_SERVER_BUSY") !=
                       std::string::npos;
            },
            DsNode::kLimit));
        EXPECT_EQ(up.command("update Quote 1 qty=5"), "*OK* rev 7");
        EXPECT_EQ(up.command("group update Quote 2 qty=6; add Firm name=P"), "*OK* rev 1");
        // Over the limit of 1, the first compound is either held by the answer to a request sent
        // after it (the two came between two requests) or kept.
        const std::string kept = "replc: keeping REPLC_ONLINE from ROOT.master/ beyond "
                                 "postponed_msg_max_count: no answer holds it";
        const std::string held = "replc: dropping 1 postponed messages that the answers to later "
                                 "requests hold";
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string log = node.log();
                return c.beyond ? log.find(kept) != std::string::npos ||
                                      log.find(held) != std::string::npos
                                : log.find("replc: postponing REPLC_ONLINE from ROOT.master/ as "
                                           "#1") != std::string::npos;
            },
            DsNode::kLimit))
            << node.log();
        EXPECT_EQ(up.command("busy 0"), "*OK*");
        ASSERT_TRUE(online());
        expect_same_checksums(node, up, {"Quote", "Firm"});
        // Applied as the client turns online, before the new state is logged.
        expect_in_order(node.log(), {"replc: client mode set to started",
                                     "replc: using ",
                                     "replc: client mode set to online"});
        EXPECT_EQ(node.log_count("replc: client mode set to completed"), 0u);
        EXPECT_EQ(node.log_count("replc: too many postponed messages"), 0u);
        EXPECT_EQ(node.stop(), 0);
    }
}

// The base-revision and base-checksum rules of live changes, on a client that holds other rows
// than the server publishing to it: one server replicates it, another one (in its place, at the
// same revisions) publishes.
struct RuleCase {
    const char* name;
    std::vector<std::string> first;           // the first server's options
    std::vector<std::string> first_changes;   // its publications, applied by the client
    std::vector<std::string> second;          // the second server's options
    std::vector<std::string> second_changes;  // its publications before the one under test
    const char* change;                       // the publication under test
    const char* replerror;                    // [replerror] lines
    const char* logged;                       // the client's log line
    const char* alert;                        // the alert's start ("" for none)
    bool applied;
    // The change is refused as a gap in the revisions: the client asks for the input again and
    // ends with the server's table instead of keeping its own.
    bool asks_again = false;
};

class ReplUpstreamRules : public ReplUpstreamBase,
                          public ::testing::WithParamInterface<RuleCase> {};

const RuleCase kRules[] = {
    {"RevisionNotTheBase",
     {},
     {"update Quote 2 qty=7"},
     {},
     {"skip Quote"},
     "update Quote 2 qty=8",
     "",
     "modifications not applicable: oldRev=11; baseRev=2; rev=12",
     "",
     false},
    {"NothingToModify",
     {},
     {"skip Quote"},
     {"--quotes", "11"},
     {},
     "update Quote 11 qty=1",
     "",
     "nothing to modify: baseRev=11; rev=12",
     "",
     false},
    {"ChecksumNotTheBaseApplied",
     {},
     {},
     {"--seed", "2"},
     {},
     "update Quote 2 qty=8",
     "handlecrcerror=0\n",
     "incorrect CRC: oldCRC:0x",
     "repl 255 incorrect CRC for input Quote in OnlineUpdateProc: oldCRC:0x",
     true},
    {"ChecksumNotTheBaseRefused",
     {},
     {},
     {"--seed", "2"},
     {},
     "update Quote 2 qty=8",
     "handlecrcerror=1\n",
     "incorrect CRC: oldCRC:0x",
     "repl 255 incorrect CRC for input Quote in OnlineUpdateProc: oldCRC:0x",
     false},
    {"BigRevision",
     {},
     {},
     {"--quotes", "12"},
     {},
     "update Quote 12 qty=1",
     "",
     "replc: big revision for input Quote: newRev=13 > nextRev=11",
     "repl 192 big revision for input Quote in CheckRules: newRev=13 > nextRev=11",
     false,
     true},
    {"GroupRolledBackAsOne",
     {},
     {"skip Quote"},
     {"--quotes", "11"},
     {},
     "group update Quote 1 qty=5; update Quote 11 qty=1",
     "",
     "nothing to modify: baseRev=11; rev=13",
     "",
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReplUpstreamRules, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(ReplUpstreamRules, LiveChangesFollowTheBaseRules) {
    const RuleCase& c = GetParam();
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.begin(), {"--quotes", "10", "--seed", "1"});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    upstream(with({}, c.first));
    DsNode& node = client({.extra = std::string("[replerror]\n") + c.replerror});
    ASSERT_TRUE(online());
    for (const std::string& change : c.first_changes)
        EXPECT_EQ(up_->command(change).rfind("*OK*", 0), 0u) << change;
    ASSERT_TRUE(converges(node, *up_, "Quote"));

    Upstream& up = upstream(with({"--to", node.address()}, c.second));
    for (const std::string& change : c.second_changes)
        EXPECT_EQ(up.command(change).rfind("*OK*", 0), 0u) << change;
    const std::string before = node.crc("Quote");
    EXPECT_EQ(up.command(c.change).rfind("*OK*", 0), 0u);
    ASSERT_TRUE(node.wait_log(c.logged)) << node.log();
    if (c.applied) {
        EXPECT_TRUE(wait_until([&] { return node.crc("Quote") != before; }, DsNode::kLimit));
    } else if (c.asks_again) {
        ASSERT_TRUE(
            node.wait_log("replc: live changes of input Quote are missing from revision 11"))
            << node.log();
        EXPECT_TRUE(converges(node, up, "Quote")) << node.log();
        EXPECT_TRUE(node.wait_online()) << node.log();
    } else {
        ASSERT_TRUE(node.wait_log("DoOnline: at exit")) << node.log();
        EXPECT_EQ(node.crc("Quote"), before);
    }
    if (c.alert[0] != '\0') {
        const std::string alert = up.wait_record("alert");
        EXPECT_EQ(alert.rfind("alert " + node.address() + " " + c.alert, 0), 0u) << alert;
    }
    EXPECT_EQ(node.client_state(), "online");
    EXPECT_EQ(node.stop(), 0);
}

}  // namespace
