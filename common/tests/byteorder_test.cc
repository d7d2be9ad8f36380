/*
 * Pins down the byte swaps by value, by the order of the swapped bytes in memory, and by the exact
 * bytes that the little-endian conversions leave there.
 */
#include "common/byteorder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ByteOrder, SwapsReverseTheBytes) {
    EXPECT_EQ(0x3412, swap16(0x1234));
    EXPECT_EQ(0x00FF, swap16(0xFF00));
    EXPECT_EQ(0x44332211u, swap32(0x11223344));
    EXPECT_EQ(0x000000FFu, swap32(0xFF000000));
    EXPECT_EQ(0x80000001u, swap32(0x01000080));
}

// Index keys hold integers big-endian so that their bytes compare like the values.
TEST(ByteOrder, SwappedIntegersCompareAsBytes) {
    const uint32_t values[] = {0, 1, 0xFF, 0x100, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (uint32_t a : values) {
        for (uint32_t b : values) {
            // The swap gives big-endian bytes only on a little-endian host. There 1 and 0x100 lie
            // as 01 00 00 00 and 00 01 00 00, which memcmp puts the wrong way round; swapped they
            // are 00 00 00 01 and 00 00 01 00.
            const uint32_t ka = swap32(a), kb = swap32(b);
            const int bytes = memcmp(&ka, &kb, 4);
            EXPECT_EQ(a < b, bytes < 0) << a << " " << b;
            EXPECT_EQ(a == b, bytes == 0) << a << " " << b;
        }
    }
}

TEST(ByteOrder, LittleEndianConversionsKeepTheBytes) {
    const uint32_t v32 = host_to_le32(0x11223344);
    const uint16_t v16 = host_to_le16(0x1122);
    const uint8_t b32[] = {0x44, 0x33, 0x22, 0x11}, b16[] = {0x22, 0x11};
    EXPECT_EQ(0, memcmp(&v32, b32, 4));
    EXPECT_EQ(0, memcmp(&v16, b16, 2));
    EXPECT_EQ(0x11223344u, le32_to_host(v32));
    EXPECT_EQ(0x1122, le16_to_host(v16));
}

}  // namespace
