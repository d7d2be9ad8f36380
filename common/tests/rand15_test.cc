// The 15-bit generator: its known sequence from the default seed and its bound (the stored
// passwords' key stream, common/service/tests, is fixed by the same values).
#include <gtest/gtest.h>

#include "common/rand15.h"

TEST(Rand15, KnownSequenceAndBound) {
    Rand15 rand;
    for (uint32_t expected : {41u, 18467u, 6334u, 26500u, 19169u, 15724u, 11478u, 29358u})
        EXPECT_EQ(expected, rand.Next());
    rand.Seed(0xFFFFFFFFu);
    for (int i = 0; i < 1000; ++i)
        EXPECT_LE(rand.Next(), Rand15::kMax);
}
