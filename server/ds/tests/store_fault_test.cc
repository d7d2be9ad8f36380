// Data servers under faults of their store and of their start, real processes on a real site fed
// by the upstream tool: a disk that fills up while a client replicates and stays full until it
// stops (each store, both transaction modes), a disk that fills up later (online with live
// changes, at a start, in a later replication; flat file and SQLite), its PostgreSQL server
// restarted in the middle of a replication and under an idle server, and a stop signal in the
// first moment of the start. Each ends, with no operator's command (a supervisor starts again a
// server that ended with 13 here, or with 75 for a lost database), with the server's checksums and
// next revisions equal to the upstream's.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/leak_check_off.h"
#include "testing/pg_cluster.h"
#include "testing/small_disk.h"
#include "testing/store_env.h"
#include "testing/temp_dir.h"
#include "testing/text_file.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;

// How long one replication may take: on a database under the sanitizers on a busy machine a
// while.
constexpr std::chrono::milliseconds kReplication = std::chrono::minutes(3);
constexpr const char* kTables[] = {"Issue", "Quote", "Trade"};

// The upstream's next revision of table ("status": "Quote next_id=.. next_rev=N ...").
std::string upstream_next_rev(Upstream& up, const std::string& table) {
    const std::string status = up.command("status"), key = table + " next_id=";
    const size_t at = status.find(key);
    if (at == std::string::npos) return "1";
    const size_t from = status.find("next_rev=", at) + 9;
    return status.substr(from, status.find_first_of(" \n", from) - from);
}

class StoreFault : public ::testing::Test {
  protected:
    void TearDown() override {
        node_.reset();
        up_.reset();
        CommServClose();
    }

    // The upstream with rows enough for a replication of many small requests, a message a row,
    // each request answered 100 ms late (a fault made after the first rows comes before the
    // end), and its options besides.
    void start_upstream(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{"--issues", "10", "--quotes", "120", "--delay", "100"};
        args.insert(args.end(), options.begin(), options.end());
        up_ = std::make_unique<Upstream>(site_, args, "max_records_to_post=8\nmsg_mode=0\n");
    }
    // A client of the cluster in mode, on a new schema, that asks a lost answer again after 2 s
    // of silence.
    void pgsql_node(const std::string& mode, const std::string& schema) {
        DsNodeSetup setup;
        setup.login = mode + "@FIRM";
        setup.store = DsStore::pgsql;
        setup.trans_mode = mode;
        setup.database = cluster().new_schema(schema);
        setup.repl = "request_timeout=2\n";
        node_ = std::make_unique<DsNode>(site_, setup);
    }
    void expect_equal() {
        for (const char* t : kTables) {
            EXPECT_EQ(node_->crc(t), up_->command(std::string("crc ") + t)) << t;
            EXPECT_EQ(node_->next_rev(t), upstream_next_rev(*up_, t)) << t;
        }
    }
    // Waits until the node ends by itself (its exit code) or its log holds one of texts; then a
    // node that logged one gets a few seconds to end by itself (-1 when it did not).
    int wait_exit_or_log(const std::vector<std::string>& texts) {
        int code = -1;
        const bool seen = wait_until(
            [&] {
                code = node_->wait_exit(std::chrono::milliseconds(0));
                if (code != -1) return true;
                const std::string log = node_->log();
                for (const std::string& text : texts)
                    if (log.find(text) != std::string::npos) return true;
                return false;
            },
            kReplication);
        EXPECT_TRUE(seen) << node_->log();
        return code != -1 ? code : node_->wait_exit(std::chrono::seconds(3));
    }
    // A node that ended by itself with 13 said once that it stops, why, and with which code.
    void expect_stop_said(int code) {
        if (code != kFatalExitCode) return;
        EXPECT_EQ(node_->log_count("meridel stops: "), 1u) << node_->log();
        EXPECT_EQ(node_->log_count(": exit code 13\n"), 1u) << node_->log();
    }
    // Starts the node again; its log is the new run's from the start on.
    void start_again() {
        std::filesystem::remove(node_->log_path());
        node_->start();
    }
    // Starts the node and waits until it is online with the upstream's checksums and next
    // revisions.
    void expect_online_and_equal() {
        start_again();
        ASSERT_TRUE(node_->wait_online(kReplication)) << node_->log();
        expect_equal();
        EXPECT_EQ(node_->log_count("incorrect CRC"), 0u) << node_->log();
    }

    Site site_;
    std::unique_ptr<Upstream> up_;
    std::unique_ptr<DsNode> node_;
};

struct DiskCase {
    const char* name;
    DsStore store;
    const char* trans_mode;
    const char* evidence;  // what the faulted run logs of the full disk
};

void PrintTo(const DiskCase& c, std::ostream* out) {
    *out << c.name;
}

// A node of the case whose store lives on disk (a memory store keeps its save file there).
DsNodeSetup disk_setup(const DiskCase& c, const SmallDisk& disk) {
    DsNodeSetup setup;
    setup.store = c.store;
    setup.trans_mode = c.trans_mode;
    setup.store_dir = disk.dir();
    if (c.store == DsStore::memory) setup.extra = "[ds]\nsave_file=" + disk.dir() + "/ds.save\n";
    return setup;
}

const DiskCase kDiskCases[] = {
    {"MemoryA", DsStore::memory, "A", "export failed"},
    {"MemoryB", DsStore::memory, "B", "export failed"},
    {"FlatFileA", DsStore::flat_file, "A", "No space left on device"},
    {"FlatFileB", DsStore::flat_file, "B", "No space left on device"},
    {"SqliteA", DsStore::sqlite, "A", "disk is full"},
    {"SqliteB", DsStore::sqlite, "B", "disk is full"},
    {"PgsqlA", DsStore::pgsql, "A", "No space left on device"},
    {"PgsqlB", DsStore::pgsql, "B", "No space left on device"},
};

class FullDisk : public StoreFault, public ::testing::WithParamInterface<DiskCase> {
  protected:
    // The names of the case's database and tablespace end in its mode, in lower case (the
    // server folds unquoted names).
    static std::string name_of(const char* prefix) {
        return prefix + std::string(std::string(GetParam().trans_mode) == "A" ? "a" : "b");
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, FullDisk, ::testing::ValuesIn(kDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The store's disk fills up while the client replicates and stays full until the server ends (by
// itself with 13, or stopped): whatever the server wrote there holds the last state it committed,
// and the next start, on a free disk, asks from there and ends equal to the upstream.
TEST_P(FullDisk, TheNextStartHoldsTheLastCommittedStateAndEndsEqual) {
    const DiskCase& c = GetParam();
    SmallDisk disk(site_.dir(), 48);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    DsNodeSetup setup = disk_setup(c, disk);
    if (c.store == DsStore::pgsql) {
        ASSERT_TRUE(cluster().ok());
        // The server's own user must reach and own a tablespace's folder.
        ASSERT_EQ(chmod(site_.dir().c_str(), 0711), 0);
        const passwd* server_user = getpwnam("nobody");
        if (getuid() == 0 && server_user != nullptr) {
            ASSERT_EQ(chown(disk.dir().c_str(), server_user->pw_uid, server_user->pw_gid), 0);
        }
        const std::string tablespace = name_of("disk_");
        cluster().run({"create tablespace " + tablespace + " location '" + disk.dir() + "'"});
        setup.database = cluster().new_database(name_of("full_"), tablespace);
    }
    start_upstream();
    node_ = std::make_unique<DsNode>(site_, setup);
    login_recording(site_);
    ASSERT_TRUE(up_->ready()) << up_->log();

    // The disk fills up in the middle of the first replication. A fatal stop ends the program in
    // the middle of its work: the leak check would take the buffers it holds then for leaks.
    const LeakCheckOff leak_check_off;
    node_->start();
    ASSERT_TRUE(node_->wait_log_count("REPLC_ROW: input:Quote;", 10)) << node_->log();
    disk.fill();
    int code = wait_exit_or_log({"client mode set to online", c.evidence});
    if (code == -1) code = node_->stop();
    EXPECT_TRUE(code == 0 || code == 13) << code << "\n" << node_->log();
    EXPECT_GT(node_->log_count(c.evidence), 0u) << node_->log();
    expect_stop_said(code);

    // On a free disk again the next start goes on from there.
    disk.free();
    expect_online_and_equal();
    EXPECT_EQ(node_->stop(), 0) << node_->log();
    if (c.store == DsStore::pgsql) {
        node_.reset();
        cluster().run({"drop database " + name_of("full_"), "drop tablespace " + name_of("disk_")});
    }
}

// The stages after the first replication at which the disk fills up.
enum class Stage {
    online,       // online, with live changes flowing
    start_up,     // before a start that has changes to take
    replication,  // in the middle of a later replication
};

struct StageCase {
    const char* name;
    DiskCase disk;
    Stage stage;
    // What the faulted run logs of the full disk, where it differs from the disk case's: SQLite in
    // WAL mode makes its shared-memory index (the -shm file) as it opens the database and reports
    // that it cannot grow it as an I/O error.
    const char* evidence = nullptr;
};

void PrintTo(const StageCase& c, std::ostream* out) {
    *out << c.name;
}

const StageCase kStageCases[] = {
    {"FlatFileOnline", kDiskCases[3], Stage::online},
    {"FlatFileStartUp", kDiskCases[3], Stage::start_up},
    {"FlatFileReplication", kDiskCases[3], Stage::replication},
    {"SqliteOnline", kDiskCases[5], Stage::online},
    {"SqliteStartUp", kDiskCases[5], Stage::start_up, "disk I/O error"},
    {"SqliteReplication", kDiskCases[5], Stage::replication},
};

class FullDiskLater : public StoreFault, public ::testing::WithParamInterface<StageCase> {};

INSTANTIATE_TEST_SUITE_P(Stages, FullDiskLater, ::testing::ValuesIn(kStageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk fills up after the first replication: while the client is online and live changes
// come, before a start with changes to take, or in the middle of a later replication. The server
// ends (by itself with 13, or stopped) holding its last committed state, and the next start on a
// free disk ends equal to the upstream.
TEST_P(FullDiskLater, TheNextStartHoldsTheLastCommittedStateAndEndsEqual) {
    const StageCase& c = GetParam();
    const char* evidence = c.evidence != nullptr ? c.evidence : c.disk.evidence;
    SmallDisk disk(site_.dir(), 48);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    start_upstream();
    node_ = std::make_unique<DsNode>(site_, disk_setup(c.disk, disk));
    login_recording(site_);
    ASSERT_TRUE(up_->ready()) << up_->log();
    node_->start();
    ASSERT_TRUE(node_->wait_online(kReplication)) << node_->log();

    const LeakCheckOff leak_check_off;
    int code = -1;
    switch (c.stage) {
        case Stage::online: {
            // A store that writes only at the stop (the flat file) meets the full disk there.
            // SQLite meets it, and ends with 13, once its log or its database must grow, which
            // may take more than 20 changes: a log copied into the database is written again
            // from its start, into space the file holds already.
            const bool meets_it_at_stop = c.disk.store == DsStore::flat_file;
            EXPECT_EQ(up_->command("rate 50"), "*OK*");
            ASSERT_TRUE(node_->wait_log_count("REPLC_ONLINE_", 10)) << node_->log();
            const size_t before = node_->log_count("REPLC_ONLINE_");
            disk.fill();
            EXPECT_TRUE(wait_until(
                [&] {
                    code = node_->wait_exit(std::chrono::milliseconds(0));
                    return code != -1 || (meets_it_at_stop &&
                                          node_->log_count("REPLC_ONLINE_") >= before + 20);
                },
                kReplication))
                << node_->log();
            EXPECT_EQ(up_->command("rate 0"), "*OK*");
            break;
        }
        case Stage::start_up:
            EXPECT_EQ(node_->stop(), 0) << node_->log();
            EXPECT_EQ(up_->command("rate 200"), "*OK*");
            up_->let_changes_flow("Quote", 100);
            EXPECT_EQ(up_->command("rate 0"), "*OK*");
            disk.fill();
            start_again();
            code = wait_exit_or_log({evidence, "client mode set to online"});
            break;
        case Stage::replication:
            EXPECT_EQ(node_->stop(), 0) << node_->log();
            EXPECT_EQ(up_->command("rate 200"), "*OK*");
            up_->let_changes_flow("Quote", 300);
            EXPECT_EQ(up_->command("rate 0"), "*OK*");
            start_again();
            ASSERT_TRUE(node_->wait_log_count("REPLC_ROW: input:Quote;", 10)) << node_->log();
            disk.fill();
            code = wait_exit_or_log({evidence, "client mode set to online"});
            break;
    }
    if (code == -1) code = node_->stop();
    EXPECT_TRUE(code == 0 || code == 13) << code << "\n" << node_->log();
    EXPECT_GT(node_->log_count(evidence), 0u) << node_->log();
    expect_stop_said(code);

    disk.free();
    expect_online_and_equal();
    EXPECT_EQ(node_->stop(), 0) << node_->log();
}

// The PostgreSQL server restarts while a client replicates into it, in each transaction mode:
// the upstream answers three requests and then only "busy" until the restart is over, so the
// replication is under way when it comes. The client reconnects with its log line, or ends with
// the exit code of a lost database and its supervisor starts it again; never a silent loop.
TEST_F(StoreFault, APostgresqlRestartIsReconnectedOrEndsTheClient) {
    ASSERT_TRUE(cluster().ok());
    login_recording(site_);
    for (const std::string mode : {"A", "B"}) {
        SCOPED_TRACE("mode " + mode);
        start_upstream({"--busy-after", "3", "--busy", "1000000"});
        ASSERT_TRUE(up_->ready()) << up_->log();
        const std::string schema = mode == "A" ? "restart_a" : "restart_b";
        pgsql_node(mode, schema);
        const LeakCheckOff leak_check_off;
        node_->start();
        ASSERT_TRUE(wait_until(
            [&] { return up_->log().find("with REPLC_SERVER_BUSY") != std::string::npos; },
            kReplication))
            << node_->log();
        ASSERT_TRUE(cluster().restart());
        EXPECT_EQ(up_->command("busy 0"), "*OK*");

        const int code = wait_exit_or_log({"nttbl: reconnected to the database"});
        if (code == -1) {
            ASSERT_TRUE(node_->wait_online(kReplication)) << node_->log();
            expect_equal();
        } else {
            EXPECT_EQ(code, kDatabaseLostExitCode) << node_->log();
            expect_online_and_equal();
        }
        EXPECT_EQ(node_->stop(), 0) << node_->log();
        node_.reset();
        up_.reset();
        cluster().run({"drop schema " + schema + " cascade"});
    }
}

// The PostgreSQL server restarts under a client that is online and idle: the client notices the
// lost connection by itself and says so once, then connects again, or, when the server is still
// starting at that moment, ends with the exit code of a lost database for its supervisor to start
// it again; either way it stores the next changes.
TEST_F(StoreFault, AnIdleClientNoticesAPostgresqlRestartByItself) {
    ASSERT_TRUE(cluster().ok());
    start_upstream();
    login_recording(site_);
    ASSERT_TRUE(up_->ready()) << up_->log();
    pgsql_node("A", "restart_idle");
    const LeakCheckOff leak_check_off;  // the PostgreSQL driver keeps bytes per connection
    node_->start();
    ASSERT_TRUE(node_->wait_online(kReplication)) << node_->log();
    const size_t reconnected = node_->log_count("nttbl: reconnected to the database");
    ASSERT_TRUE(cluster().restart());
    int code = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            code = node_->wait_exit(std::chrono::milliseconds(0));
            return code != -1 ||
                   node_->log_count("nttbl: reconnected to the database") > reconnected;
        },
        kReplication))
        << node_->log();
    EXPECT_EQ(node_->log_count("nttbl: the database connection is lost"), 1u) << node_->log();
    if (code != -1) {
        EXPECT_EQ(code, kDatabaseLostExitCode) << node_->log();
        EXPECT_EQ(node_->log_count("QService: the database cannot be reached"), 1u)
            << node_->log();
        expect_online_and_equal();
    }

    EXPECT_EQ(up_->command("rate 50"), "*OK*");
    up_->let_changes_flow("Quote", 10);
    EXPECT_EQ(up_->command("rate 0"), "*OK*");
    const std::vector<std::string> tables(std::begin(kTables), std::end(kTables));
    EXPECT_TRUE(wait_until([&] { return up_->difference(*node_, tables).empty(); }, kReplication))
        << up_->difference(*node_, tables) << "\n"
        << node_->log();
    EXPECT_EQ(node_->log_count("nttbl: the database connection is lost"), code == -1 ? 1u : 0u)
        << node_->log();
    // The probe of every second writes nothing while the database answers.
    EXPECT_EQ(node_->log_count("from nttbl_trans"), 0u) << node_->log();
    EXPECT_EQ(node_->stop(), 0) << node_->log();
    node_.reset();
    cluster().run({"drop schema restart_idle cascade"});
}
struct RemovalCase {
    const char* name;
    const char* trans_mode;
    bool with_log_files;  // the -wal and -shm files go with the database
};

void PrintTo(const RemovalCase& c, std::ostream* out) {
    *out << c.name;
}

const RemovalCase kRemovalCases[] = {
    {"DatabaseAloneA", "A", false},
    {"WithItsLogFilesB", "B", true},
};

class DatabaseFileRemoved : public StoreFault, public ::testing::WithParamInterface<RemovalCase> {};

INSTANTIATE_TEST_SUITE_P(Files, DatabaseFileRemoved, ::testing::ValuesIn(kRemovalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The SQLite database's file is removed under a client that is online with live changes: SQLite
// would go on committing into the open file, which nothing names any more. The server stops with
// 13, saying that the database file was removed.
TEST_P(DatabaseFileRemoved, TheServerStopsWith13SayingSo) {
    const RemovalCase& c = GetParam();
    start_upstream();
    DsNodeSetup setup;
    setup.store = DsStore::sqlite;
    setup.trans_mode = c.trans_mode;
    node_ = std::make_unique<DsNode>(site_, setup);
    login_recording(site_);
    ASSERT_TRUE(up_->ready()) << up_->log();
    const LeakCheckOff leak_check_off;
    node_->start();
    ASSERT_TRUE(node_->wait_online(kReplication)) << node_->log();
    EXPECT_EQ(up_->command("rate 50"), "*OK*");
    ASSERT_TRUE(node_->wait_log_count("REPLC_ONLINE_", 5)) << node_->log();

    const std::string database = node_->dir() + "/meridel.db";
    ASSERT_TRUE(std::filesystem::remove(database));
    if (c.with_log_files) {
        for (const char* suffix : {"-wal", "-shm"})
            EXPECT_TRUE(std::filesystem::remove(database + suffix)) << suffix;
    }
    EXPECT_EQ(node_->wait_exit(kReplication), kFatalExitCode) << node_->log();
    EXPECT_EQ(up_->command("rate 0"), "*OK*");
    EXPECT_EQ(node_->log_count("meridel stops: the database file " + database +
                               " was removed: exit code 13\n"),
              1u)
        << node_->log();
}


// A stop signal that comes as soon as the data server's program runs, long before its handler is
// in place, stops it in order once it is: exit code 0, the stop in its log.
TEST_F(StoreFault, AStopSignalInTheFirstMomentStopsTheServerInOrder) {
    start_upstream();
    node_ = std::make_unique<DsNode>(site_, DsNodeSetup{});
    login_recording(site_);
    ASSERT_TRUE(up_->ready()) << up_->log();
    node_->start();
    // The program holds the stop signals from its first line on (/proc shows them blocked).
    const std::string status = "/proc/" + std::to_string(node_->child().pid()) + "/status";
    ASSERT_TRUE(wait_until([&] {
        const std::string text = read_file(status);
        const size_t at = text.find("SigBlk:");
        return at != std::string::npos &&
               (std::stoull(text.substr(at + 7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    })) << "the stop signal is never held";
    ::kill(node_->child().pid(), SIGTERM);
    EXPECT_EQ(node_->wait_exit(), 0) << node_->log();
    EXPECT_GT(node_->log_count("CTRL Event: CLOSE"), 0u) << node_->log();

    // The next start goes online with the upstream's tables.
    expect_online_and_equal();
    EXPECT_EQ(node_->stop(), 0) << node_->log();
}

}  // namespace
