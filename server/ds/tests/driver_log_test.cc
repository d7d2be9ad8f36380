// A data server on PostgreSQL whose system driver settings turn the driver's communication log
// on (CommLog=1, as the packaged odbcinst.ini has it): a start, a replication and a stop leave
// no driver log in the temporary folder, where the driver writes it.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/pg_cluster.h"
#include "testing/temp_dir.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;

// The driver's log files of process pid: /tmp/psqlodbc_<program>_<user><pid>.log.
int driver_logs_of(pid_t pid) {
    const std::string tail = std::to_string(pid) + ".log";
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("psqlodbc_", 0) == 0 && name.size() > tail.size() &&
            name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
            !isdigit(static_cast<unsigned char>(name[name.size() - tail.size() - 1])))
            ++n;
    }
    return n;
}

// ODBCSYSINI names a folder of the test's own for the test's lifetime.
class SystemDriverSettings {
  public:
    explicit SystemDriverSettings(const std::string& text) {
        dir_.write("odbcinst.ini", text);
        setenv("ODBCSYSINI", dir_.dir().c_str(), 1);
    }
    ~SystemDriverSettings() { unsetenv("ODBCSYSINI"); }

  private:
    TempDir dir_;
};

TEST(DriverLogs, APostgresqlDataServerLeavesNoneInTheTemporaryFolder) {
    ASSERT_TRUE(cluster().ok());
    const SystemDriverSettings settings(
        "[PostgreSQL ANSI]\nDriver=psqlodbca.so\nDebug=0\nCommLog=1\n");
    Site site;
    Upstream up(site, {"--issues", "5", "--quotes", "20"});
    login_recording(site);
    ASSERT_TRUE(up.ready()) << up.log();
    DsNodeSetup setup;
    setup.store = DsStore::pgsql;
    setup.database = cluster().new_schema("driver_logs");
    DsNode node(site, setup);
    node.start();
    const pid_t pid = node.child().pid();
    ASSERT_TRUE(node.wait_online(DsNode::kLimit)) << node.log();
    EXPECT_EQ(node.stop(), 0) << node.log();
    EXPECT_EQ(driver_logs_of(pid), 0) << "the driver logged into /tmp";
    cluster().run({"drop schema driver_logs cascade"});
}

}  // namespace
