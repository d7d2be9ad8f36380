// The replication client of a real data server fed by the upstream tool, both real processes on
// a real nats-server (testing/ds_node.h, testing/upstream.h); this test process is logged in as
// ROOT to give both of them commands.
#include <string>

#include <gtest/gtest.h>

#include "testing/carrow_recorder.h"
#include "testing/ds_node.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;

class ReplUpstream : public ::testing::TestWithParam<DsStore> {
  protected:
    void SetUp() override { Recorder::get().reset(); }
    void TearDown() override { CommServClose(); }

    // Fails unless the node's checksum of each table equals the upstream tool's.
    static void expect_same_checksums(const DsNode& node, Upstream& up,
                                      std::initializer_list<const char*> tables) {
        for (const char* table : tables) {
            const std::string crc = up.command(std::string("crc ") + table);
            ASSERT_EQ(crc.rfind("0x", 0), 0u) << crc;
            EXPECT_EQ(node.crc(table), crc) << table;
        }
    }

    Site site_;
};

std::string store_name(const ::testing::TestParamInfo<DsStore>& info) {
    switch (info.param) {
        case DsStore::memory:
            return "Memory";
        case DsStore::flat_file:
            return "FlatFile";
        case DsStore::sqlite:
            return "SQLite";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Stores, ReplUpstream,
                         ::testing::Values(DsStore::memory, DsStore::flat_file, DsStore::sqlite),
                         store_name);

TEST_P(ReplUpstream, AClientReplicatesTheUpstreamTables) {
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

}  // namespace
