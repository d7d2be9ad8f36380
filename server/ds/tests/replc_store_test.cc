// A client data server replicating from the upstream tool into a database store (SQLite, and
// PostgreSQL on a cluster of the test program's own), in each transaction mode: the rows it adds
// reach the database many to an INSERT, and a row the database refuses ends the run with nothing
// of its transaction stored, so that the next start asks for those rows again.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/leak_check_off.h"
#include "testing/pg_cluster.h"
#include "testing/store_env.h"
#include "testing/text_file.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;

constexpr int kQuotes = 300;

struct Case {
    const char* name;
    DsStore store;
    const char* trans_mode;
    // How the database says it refused the test's row (refuse_sql below).
    const char* refusal;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const Case kCases[] = {
    {"SqliteA", DsStore::sqlite, "A", "refused by the test"},
    {"SqliteB", DsStore::sqlite, "B", "refused by the test"},
    {"PgsqlA", DsStore::pgsql, "A", "refuse_one"},
    {"PgsqlB", DsStore::pgsql, "B", "refuse_one"},
};
const Case kModeB[] = {kCases[1], kCases[3]};

// The SQL that makes the database refuse the Quote row id, and the SQL that takes it back.
std::vector<std::string> refuse_sql(DsStore store, uint32_t id) {
    if (store == DsStore::sqlite)
        return {"create trigger refuse_one before insert on \"Quote\" when new.\"id\" = " +
                std::to_string(id) + " begin select raise(abort, 'refused by the test'); end"};
    return {"alter table \"Quote\" add constraint refuse_one check (\"id\" <> " +
            std::to_string(id) + ")"};
}
std::vector<std::string> accept_sql(DsStore store) {
    if (store == DsStore::sqlite) return {"drop trigger refuse_one"};
    return {"alter table \"Quote\" drop constraint refuse_one"};
}

// The executions of INSERTs into the Quote table that log shows (the statement trace).
size_t quote_inserts(const std::string& log) {
    std::istringstream lines(log);
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find("XDB: executing '") != std::string::npos &&
            line.find(" into \"Quote\" (") != std::string::npos)
            ++n;
    return n;
}

class ReplStore : public ::testing::TestWithParam<Case> {
  protected:
    void TearDown() override {
        node_.reset();
        up_.reset();
        CommServClose();
    }

    // The upstream with kQuotes Quote rows and a client of the case on a new database.
    void start_site(const std::string& schema) {
        up_ = std::make_unique<Upstream>(
            site_, std::vector<std::string>{"--issues", "3", "--quotes", std::to_string(kQuotes)});
        DsNodeSetup setup;
        setup.store = GetParam().store;
        setup.trans_mode = GetParam().trans_mode;
        if (setup.store == DsStore::pgsql) {
            ASSERT_TRUE(cluster().ok());
            setup.database = cluster().new_schema(schema);
        }
        node_ = std::make_unique<DsNode>(site_, setup);
        login_recording(site_);
        ASSERT_TRUE(up_->ready()) << up_->log();
    }
    // Starts the node on a new log and waits until it is online with the upstream's Quote rows.
    void replicate() {
        std::filesystem::remove(node_->log_path());
        node_->start();
        ASSERT_TRUE(node_->wait_online(std::chrono::minutes(3))) << node_->log();
        EXPECT_EQ(node_->crc("Quote"), up_->command("crc Quote"));
    }
    // The node's own database connection.
    std::string connect() const { return ini_value(read_file(node_->ini()), "connect"); }

    Site site_;
    std::unique_ptr<Upstream> up_;
    std::unique_ptr<DsNode> node_;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Stores, ReplStore, ::testing::ValuesIn(kCases), case_name);

// Mode B's long transaction.
class ReplStoreModeB : public ReplStore {};

INSTANTIATE_TEST_SUITE_P(Stores, ReplStoreModeB, ::testing::ValuesIn(kModeB), case_name);

// The rows of a replication go to the database many to an INSERT in either mode (a composite
// answer's transactions in mode A, the long transaction in mode B), and all of them are stored:
// the next start holds them and asks for none again.
TEST_P(ReplStore, AddedRowsGoToTheDatabaseManyToAnInsert) {
    start_site(std::string("inserts_") + (GetParam().trans_mode[0] == 'A' ? "a" : "b"));
    replicate();
    ASSERT_EQ(node_->stop(), 0) << node_->log();
    const size_t inserts = quote_inserts(node_->log());
    EXPECT_GT(inserts, 0u) << node_->log();
    EXPECT_LE(inserts, kQuotes / 16u) << "INSERTs for " << kQuotes << " rows";

    replicate();
    EXPECT_EQ(node_->log_count("REPLC_ROW: input:Quote;"), 0u) << node_->log();
    EXPECT_EQ(node_->stop(), 0);
}

// A row the database refuses in the middle of a replication's rows (inside an INSERT of many rows)
// ends the data server with 13, naming the database's reason, and nothing of the transaction is
// stored: once the database takes the row, the next start asks for every row of that replication
// again and ends equal to the upstream.
TEST_P(ReplStoreModeB, ARowTheDatabaseRefusesStoresNothingOfItsTransaction) {
    const Case& c = GetParam();
    start_site("refused");
    replicate();
    ASSERT_EQ(node_->stop(), 0) << node_->log();

    // 200 rows more, the 100th of them refused by the database.
    constexpr int kAdded = 200;
    const std::string status = up_->command("status"), key = "Quote next_id=";
    ASSERT_NE(status.find(key), std::string::npos) << status;
    const auto first =
        static_cast<uint32_t>(std::stoul(status.substr(status.find(key) + key.size())));
    for (int n = 0; n < kAdded; n += 50) {
        std::string publication;
        for (int i = n; i < n + 50; ++i)
            publication += (publication.empty() ? "" : "; ") + std::string("add Quote qty=") +
                           std::to_string(i % 89 + 1);
        ASSERT_EQ(up_->command(publication).rfind("*OK* rev ", 0), 0u);
    }
    test_sql_run(connect(), refuse_sql(c.store, first + 99));

    // The fatal stop ends the program in the middle of its work, holding buffers.
    const LeakCheckOff leak_check_off;
    std::filesystem::remove(node_->log_path());
    node_->start();
    EXPECT_EQ(node_->wait_exit(std::chrono::minutes(3)), 13) << node_->log();
    const std::string refused = node_->log();
    EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    EXPECT_EQ(count_of(refused, "REPLC_ROW: input:Quote;"), static_cast<size_t>(kAdded));

    test_sql_run(connect(), accept_sql(c.store));
    replicate();
    EXPECT_EQ(node_->log_count("REPLC_ROW: input:Quote;"), static_cast<size_t>(kAdded))
        << node_->log();
    EXPECT_EQ(node_->stop(), 0);
}

}  // namespace
