/*
 * Checks that a NAME=VALUE text sets an environment variable, that an empty value removes it, and
 * that malformed texts are refused.
 */
#include "platform/os/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(Env, PutSetsAndAnEmptyValueRemoves) {
    // Only the first '=' separates, so the value is "a=b".
    ASSERT_TRUE(os_env_put("OS_TEST_ENV=a=b"));
    ASSERT_NE(nullptr, getenv("OS_TEST_ENV"));
    EXPECT_STREQ("a=b", getenv("OS_TEST_ENV"));
    ASSERT_TRUE(os_env_put("OS_TEST_ENV="));
    EXPECT_EQ(nullptr, getenv("OS_TEST_ENV"));
    EXPECT_TRUE(os_env_put("OS_TEST_ENV=")) << "removing what is missing succeeds";
    for (const char* bad : {"OS_TEST_ENV", "=x", ""})
        EXPECT_FALSE(os_env_put(bad)) << bad;
    EXPECT_FALSE(os_env_put(nullptr));
}

}  // namespace
