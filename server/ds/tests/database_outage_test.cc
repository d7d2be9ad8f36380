// Client data servers whose PostgreSQL database goes away for a while, real processes on a real
// site fed by the upstream tool: the database restarted at once or stopped for a few seconds
// while the client replicates (each transaction mode), while it is online with live changes and
// while it is idle, and a start while the database is down. The server rides the outage out or
// ends with the exit code of a lost database (75), which its supervisor (here the test, as the
// shipped unit does) starts again; a start while the database is down waits for it. Once the
// database is back the server ends equal to the upstream, which was never faulted: the same
// checksums and next revisions of every table, no checksum error on the way. A database that
// answers and refuses the login is not waited for.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/leak_check_off.h"
#include "testing/pg_cluster.h"
#include "testing/text_file.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;

constexpr std::chrono::milliseconds kReplication = std::chrono::minutes(3);
const std::vector<std::string> kTables = {"Issue", "Quote", "Trade"};
constexpr const char* kWaitsForDatabase = "QService: the database cannot be reached yet (";

enum class Moment { replicating, live, idle };
enum class Outage { restart, stop };

struct Case {
    const char* name;
    const char* trans_mode;
    Moment moment;
    Outage outage;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const Case kCases[] = {
    {"RestartReplicatingA", "A", Moment::replicating, Outage::restart},
    {"StopReplicatingA", "A", Moment::replicating, Outage::stop},
    {"RestartReplicatingB", "B", Moment::replicating, Outage::restart},
    {"StopReplicatingB", "B", Moment::replicating, Outage::stop},
    {"RestartLiveB", "B", Moment::live, Outage::restart},
    {"StopLiveA", "A", Moment::live, Outage::stop},
    {"RestartIdleA", "A", Moment::idle, Outage::restart},
    {"StopIdleB", "B", Moment::idle, Outage::stop},
};

class DatabaseOutage : public ::testing::Test {
  protected:
    void TearDown() override {
        node_.reset();
        up_.reset();
        CommServClose();
        if (down_) (void)cluster().resume();  // for the next tests, after a failed assertion
    }
    bool halt() { return down_ = cluster().halt(); }
    bool resume() {
        down_ = !cluster().resume();
        return !down_;
    }

    // The upstream with rows enough for a replication of many small requests, a message a row,
    // each request answered 100 ms late, and its options besides; a client of the cluster in
    // trans_mode on a new schema that asks a lost answer again after 2 s of silence.
    void start_site(const std::string& trans_mode, const std::string& schema,
                    const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(cluster().ok());
        std::vector<std::string> args{"--issues", "10", "--quotes", "120", "--delay", "100"};
        args.insert(args.end(), options.begin(), options.end());
        up_ = std::make_unique<Upstream>(site_, args, "max_records_to_post=8\nmsg_mode=0\n");
        login_recording(site_);
        ASSERT_TRUE(up_->ready()) << up_->log();
        DsNodeSetup setup;
        setup.store = DsStore::pgsql;
        setup.trans_mode = trans_mode;
        setup.database = cluster().new_schema(schema);
        setup.repl = "request_timeout=2\n";
        node_ = std::make_unique<DsNode>(site_, setup);
    }
    // Starts the node again, as its supervisor would; its log is the new run's.
    void start_again() {
        std::filesystem::remove(node_->log_path());
        node_->start();
        exit_code_ = -1;
    }
    // Whether the node has ended (its exit code in exit_code_), waiting a moment for it.
    bool ended() {
        if (exit_code_ == -1) exit_code_ = node_->wait_exit(std::chrono::milliseconds(200));
        return exit_code_ != -1;
    }
    // Waits until the node has met a restarted database: it connected again, or it ended.
    void wait_met_restart() {
        EXPECT_TRUE(wait_until(
            [&] {
                return ended() ||
                       node_->log().find("nttbl: reconnected to the database") != std::string::npos;
            },
            kReplication))
            << node_->log();
    }
    // Waits until the node is online and holds the upstream's tables. A node that ends on the
    // way must end with the exit code of a lost database, and is started again.
    void expect_equal_in_the_end() {
        for (int starts = 0; starts < 3; ++starts) {
            ASSERT_TRUE(wait_until([&] { return ended() || node_->client_state() == "online"; },
                                   kReplication))
                << node_->log();
            if (!ended()) {
                EXPECT_TRUE(wait_until(
                    [&] { return !ended() && up_->difference(*node_, kTables).empty(); },
                    kReplication))
                    << up_->difference(*node_, kTables) << "\n"
                    << node_->log();
                EXPECT_EQ(node_->log_count("incorrect CRC"), 0u) << node_->log();
                return;
            }
            EXPECT_EQ(exit_code_, kDatabaseLostExitCode) << node_->log();
            start_again();
        }
        FAIL() << "the node ended at each of 3 starts:\n" << node_->log();
    }
    // The database stays down until the node has ended by itself with the exit code of a lost
    // database, saying why, and its next start waits for the database.
    void expect_end_and_wait_while_down() {
        EXPECT_EQ(node_->wait_exit(kReplication), kDatabaseLostExitCode) << node_->log();
        EXPECT_EQ(node_->log_count("): exit code 75, a new start goes on from its last commit"), 1u)
            << node_->log();
        start_again();
        EXPECT_TRUE(node_->wait_log(kWaitsForDatabase)) << node_->log();
        ASSERT_TRUE(resume());
    }

    Site site_;
    std::unique_ptr<Upstream> up_;
    std::unique_ptr<DsNode> node_;
    int exit_code_ = -1;  // the node's exit code once ended() saw it end
    bool down_ = false;  // the cluster was halted and not resumed
};

class DatabaseOutageAt : public DatabaseOutage, public ::testing::WithParamInterface<Case> {};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DatabaseOutageAt, ::testing::ValuesIn(kCases), case_name);

// The database goes away at the case's moment; the node ends equal to the upstream without an
// operator.
TEST_P(DatabaseOutageAt, TheServerEndsEqualToTheUpstream) {
    const Case& c = GetParam();
    std::string schema = c.name;
    for (char& ch : schema)
        ch = static_cast<char>(tolower(ch));
    // While replicating: the upstream answers three requests, then only "busy" until the outage
    // has begun, so the replication is under way when it comes.
    std::vector<std::string> options;
    if (c.moment == Moment::replicating) options = {"--busy-after", "3", "--busy", "1000000"};
    ASSERT_NO_FATAL_FAILURE(start_site(c.trans_mode, schema, options));
    const LeakCheckOff leak_check_off;  // a stop of the process holds its buffers
    node_->start();
    if (c.moment == Moment::replicating) {
        ASSERT_TRUE(wait_until(
            [&] { return up_->log().find("with REPLC_SERVER_BUSY") != std::string::npos; },
            kReplication))
            << node_->log();
    } else {
        ASSERT_TRUE(node_->wait_online(kReplication)) << node_->log();
    }
    if (c.moment == Moment::live) {
        EXPECT_EQ(up_->command("rate 50"), "*OK*");
        up_->let_changes_flow("Quote", 5);
    }

    ASSERT_TRUE(c.outage == Outage::restart ? cluster().restart() : halt());
    if (c.moment == Moment::replicating) {
        EXPECT_EQ(up_->command("busy 0"), "*OK*");
    }
    if (c.moment == Moment::live) {
        up_->let_changes_flow("Quote", 10);
        EXPECT_EQ(up_->command("rate 0"), "*OK*");
    }
    if (c.outage == Outage::stop) {
        expect_end_and_wait_while_down();
    } else {
        wait_met_restart();
    }
    expect_equal_in_the_end();
    EXPECT_EQ(node_->stop(), 0) << node_->log();
    node_.reset();
    cluster().run({"drop schema " + schema + " cascade"});
}

// A start while the database is down waits for it, saying so, and stops with 0 on SIGTERM
// meanwhile; once the database answers the waiting start goes on and ends equal to the upstream.
TEST_F(DatabaseOutage, AStartWaitsForTheDatabase) {
    ASSERT_NO_FATAL_FAILURE(start_site("A", "start_down"));
    node_->start();  // the first start makes the tables
    ASSERT_TRUE(node_->wait_online(kReplication)) << node_->log();
    ASSERT_EQ(node_->stop(), 0) << node_->log();
    ASSERT_TRUE(halt());
    EXPECT_EQ(up_->command("rate 50"), "*OK*");
    up_->let_changes_flow("Quote", 5);
    EXPECT_EQ(up_->command("rate 0"), "*OK*");

    start_again();
    ASSERT_TRUE(node_->wait_log(kWaitsForDatabase)) << node_->log();
    ::kill(node_->child().pid(), SIGTERM);
    EXPECT_EQ(node_->wait_exit(), 0) << node_->log();
    EXPECT_EQ(node_->log_count("QService: stopped while waiting for the database"), 1u)
        << node_->log();

    start_again();
    ASSERT_TRUE(node_->wait_log(kWaitsForDatabase)) << node_->log();
    ASSERT_TRUE(resume());
    EXPECT_TRUE(node_->wait_log("QService: the database answers")) << node_->log();
    EXPECT_EQ(node_->log_count(kWaitsForDatabase), 1u) << node_->log();
    expect_equal_in_the_end();
    EXPECT_EQ(node_->stop(), 0) << node_->log();
    node_.reset();
    cluster().run({"drop schema start_down cascade"});
}

// A database that answers and refuses the login is the operator's fault, which a new try meets
// again: a start ends with 13 at once saying which refusal, the service and a batch job alike,
// where the database that cannot be reached is waited for (the service) or ends a batch job with
// 75. A start after a 75 that waited for the database ends with 13 once the database answers with
// a refusal. The node logs in as a role of its own that the cluster asks for its password.
TEST_F(DatabaseOutage, ALoginTheDatabaseRefusesEndsWith13) {
    ASSERT_NO_FATAL_FAILURE(start_site("A", "refused"));
    cluster().run({"create role refused_login login password 'right' in role password_login",
                   "grant all on schema refused to refused_login"});
    std::string ini = read_file(node_->ini());
    const std::string meridel = "UID=meridel";
    ASSERT_NE(ini.find(meridel), std::string::npos) << ini;
    ini.replace(ini.find(meridel), meridel.size(), "UID=refused_login;PWD=right");
    std::ofstream(node_->ini()) << ini;
    const LeakCheckOff leak_check_off;  // a fatal stop holds the process's buffers
    node_->start();
    ASSERT_TRUE(node_->wait_online(kReplication)) << node_->log();
    ASSERT_EQ(node_->stop(), 0) << node_->log();

    // Runs a batch export in the node's folder; its exit code.
    const auto export_job = [&] {
        std::filesystem::remove(node_->log_path());
        Child job({DsNode::program(), "/exportfile=tables.exp", "ds.ini"}, node_->dir());
        return job.wait_exit(kReplication);
    };
    const struct {
        const char* from;
        const char* to;
        const char* refusal;
    } cases[] = {
        {"PWD=right", "PWD=wrong", "authentication refused"},
        {"Database=postgres", "Database=no_such_database", "no such database"},
        {"UID=refused_login", "UID=no_such_role", "no such role"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        std::string changed = ini;
        ASSERT_NE(changed.find(c.from), std::string::npos) << changed;
        changed.replace(changed.find(c.from), strlen(c.from), c.to);
        std::ofstream(node_->ini()) << changed;
        const std::string stop =
            std::string("meridel stops: the database refuses the login: ") + c.refusal + " (";
        start_again();
        EXPECT_EQ(node_->wait_exit(kReplication), kFatalExitCode) << node_->log();
        EXPECT_EQ(node_->log_count(stop), 1u) << node_->log();
        EXPECT_EQ(node_->log_count(kWaitsForDatabase), 0u) << node_->log();
        EXPECT_EQ(export_job(), kFatalExitCode) << node_->log();
        EXPECT_EQ(node_->log_count(stop), 1u) << node_->log();
    }

    // The password changes while the node runs; the database goes away and the node ends with 75,
    // as does a batch job meanwhile; the next start waits for the database, which then refuses
    // the login.
    std::ofstream(node_->ini()) << ini;
    start_again();
    ASSERT_TRUE(node_->wait_online(kReplication)) << node_->log();
    cluster().run({"alter role refused_login password 'changed'"});
    ASSERT_TRUE(halt());
    EXPECT_EQ(node_->wait_exit(kReplication), kDatabaseLostExitCode) << node_->log();
    EXPECT_EQ(export_job(), kDatabaseLostExitCode) << node_->log();
    EXPECT_EQ(node_->log_count("meridel stops: the database cannot be reached ("), 1u)
        << node_->log();
    start_again();
    ASSERT_TRUE(node_->wait_log(kWaitsForDatabase)) << node_->log();
    ASSERT_TRUE(resume());
    EXPECT_EQ(node_->wait_exit(kReplication), kFatalExitCode) << node_->log();
    EXPECT_EQ(
        node_->log_count("meridel stops: the database refuses the login: authentication refused ("),
        1u)
        << node_->log();
    node_.reset();
    // A session the halt cut may leave its temporary tables behind, owned by the role until the
    // database clears them; they go with the role.
    cluster().run({"drop schema refused cascade", "drop owned by refused_login",
                   "drop role refused_login"});
}

}  // namespace
