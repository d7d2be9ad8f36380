#include <gtest/gtest.h>

#include "testing/run_command.h"

namespace {

// A program that works past its bound, itself or through a child it waits for (an ending process
// under the sanitizers waits for its leak checker), is waited for while it works; one that stands
// still past it is killed at the bound, and one that works without end at the last of kRunRounds
// bounds.
TEST(RunCommand, AProgramIsWaitedForWhileItWorks) {
    struct Case {
        const char* what;
        const char* script;
        int code;
    } cases[] = {
        {"working for four bounds",
         "end=$((${EPOCHREALTIME/./} + 2000000)); "
         "while ((${EPOCHREALTIME/./} < end)); do :; done; exit 3",
         3},
        {"waiting for a child that works for four bounds",
         "(end=$((${EPOCHREALTIME/./} + 2000000)); "
         "while ((${EPOCHREALTIME/./} < end)); do :; done); exit 4",
         4},
        {"standing still", "exec sleep 30", -1},
        {"working without end", "while :; do :; done", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandOptions options;
        options.limit = std::chrono::milliseconds(500);
        EXPECT_EQ(c.code, run_command({"/bin/bash", "-c", c.script}, options).code);
    }
}

}  // namespace
