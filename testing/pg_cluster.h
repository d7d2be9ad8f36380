// A PostgreSQL cluster of the test program's own (testing/pgsql-cluster), for process tests
// whose data servers keep their tables in PostgreSQL: started on first use of cluster(), stopped
// after the program's last test; a test may restart it under the data servers that use it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/store_env.h"
#include "testing/temp_dir.h"
#include "testing/text_file.h"

namespace carrow_testing {

class PgCluster {
  public:
    PgCluster() : state_(dir_.path("state")) { ok_ = script("start") == 0; }
    ~PgCluster() { (void)script("stop"); }
    bool ok() const { return ok_; }
    // Every connection is cut at once (an immediate stop); the cluster takes new ones on the same
    // port when this returns.
    bool restart() { return script("restart") == 0; }
    // Every connection is cut at once and the cluster stays down (connections are refused) until
    // resume.
    bool halt() { return script("halt") == 0; }
    bool resume() { return script("resume") == 0; }
    // The cluster's connection attributes.
    std::string attributes() const {
        std::string text = read_file(state_ + "/connect");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // Runs SQL texts on the maintenance database, outside a transaction.
    void run(const std::vector<std::string>& texts) const { test_sql_run(attributes(), texts); }
    // A new schema and a data server's connection string to it.
    std::string new_schema(const std::string& name) const {
        run({"create schema " + name});
        return test_pgsql_connect_to(attributes(), "set search_path to " + name);
    }
    // A new database whose tables live in tablespace, and a data server's connection string to
    // it.
    std::string new_database(const std::string& name, const std::string& tablespace) const {
        run({"create database " + name + " tablespace " + tablespace});
        std::string connect = test_pgsql_connect_to(attributes(), "");
        const std::string maintenance = "Database=postgres";
        connect.replace(connect.find(maintenance), maintenance.size(), "Database=" + name);
        return connect;
    }

  private:
    int script(const std::string& command) {
        const std::string source = getenv("MERIDEL_SOURCE_DIR") ? getenv("MERIDEL_SOURCE_DIR") : "";
        Child run({source + "/testing/pgsql-cluster", command, state_});
        return run.wait_exit(std::chrono::minutes(2));
    }

    TempDir dir_;
    std::string state_;
    bool ok_ = false;
};

// One cluster for every PostgreSQL case of the program, started on first use and stopped after
// the last test.
inline std::unique_ptr<PgCluster>& cluster_slot() {
    static std::unique_ptr<PgCluster> slot;
    return slot;
}
inline PgCluster& cluster() {
    if (!cluster_slot()) cluster_slot() = std::make_unique<PgCluster>();
    return *cluster_slot();
}
class ClusterStop : public ::testing::Environment {
  public:
    void TearDown() override { cluster_slot().reset(); }
};
[[maybe_unused]] inline const auto* const g_cluster_stop =
    ::testing::AddGlobalTestEnvironment(new ClusterStop);

}  // namespace carrow_testing
