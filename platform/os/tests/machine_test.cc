/*
 * Checks facts about the machine against each other and against the system, since their values
 * differ from host to host.
 */
#include "platform/os/machine.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/os/tests/child.h"

namespace {

TEST(Machine, MemoryStatusIsConsistent) {
    os_memory_info info{};
    ASSERT_TRUE(os_memory_status(&info));
    EXPECT_GT(info.total_physical, 0u);
    EXPECT_LE(info.available_physical, info.total_physical);
    EXPECT_GE(info.total_page_file, info.total_physical);
    EXPECT_LE(info.load_percent, 100u);
}

TEST(Machine, IdentityFactsAreStable) {
    EXPECT_GE(os_processor_count(), 1u);
    EXPECT_EQ(8664u, os_processor_type());
    char id[64];
    ASSERT_TRUE(os_machine_id(id, sizeof id));
    // The file holds 32 hexadecimal digits and a line end; substr drops the line end before the
    // comparison.
    EXPECT_EQ(read_whole_file("/etc/machine-id").substr(0, 32), std::string(id));
    char tiny[8];
    EXPECT_FALSE(os_machine_id(tiny, sizeof tiny)) << "an identity that does not fit is refused";
    // The two start out different, so calls that return true without storing anything fail the
    // comparison below.
    uint32_t first = 0;
    uint32_t second = 1;
    ASSERT_TRUE(os_root_volume_serial(&first));
    ASSERT_TRUE(os_root_volume_serial(&second));
    EXPECT_EQ(first, second);
}

}  // namespace
