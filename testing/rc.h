// GoogleTest helpers for result codes: on failure they print the code and its text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/result.h"

inline std::string rc_describe(core_result rc) {
    char text[256];
    err_text(text, sizeof text, rc);
    char line[300];
    snprintf(line, sizeof line, "0x%08X \"%s\"", rc, text);
    return line;
}

#define EXPECT_RC(expected, expr) EXPECT_EQ(rc_describe(expected), rc_describe(expr))
#define ASSERT_RC(expected, expr) ASSERT_EQ(rc_describe(expected), rc_describe(expr))
#define EXPECT_RC_OK(expr) EXPECT_RC(CORE_OK, expr)
#define ASSERT_RC_OK(expr) ASSERT_RC(CORE_OK, expr)
