/*
 * Checks that signals arrive at console handlers as Windows control events, and that keys are read
 * from standard input byte by byte. The fixture's handler records what it saw and then sets an
 * event object; a test raises a signal and waits for that object before it looks at the records,
 * because the handler runs on another thread. Cases that end the process run in a child.
 */
#include "platform/os/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/event.h"
#include "platform/os/tests/child.h"
#include "platform/os/wait.h"

namespace {

std::atomic<int> g_seen_event{-1};
std::atomic<os_handle> g_called{OS_INVALID_HANDLE};
std::string g_order;  // written by the signal thread before it sets g_called

int record_and_handle(unsigned event) {
    g_seen_event = static_cast<int>(event);
    g_order += "handles ";
    // Comes last: the test wakes on this and then reads g_seen_event and g_order.
    os_event_set(g_called);
    return 1;
}

// Returning 0 passes the event on to the handler added before this one.
int record_and_pass(unsigned) {
    g_order += "passes ";
    return 0;
}

class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        // Automatic reset lets each successful wait use up the set, so every signal in a loop
        // needs its own handler call.
        g_called = os_event_create(os_event_reset_mode::automatic, false, os_inheritance::none);
        g_order.clear();
        ASSERT_TRUE(os_console_add_handler(record_and_handle));
    }
    void TearDown() override {
        (void)os_console_remove_handler(record_and_pass);
        // Must come before the handle is closed, since this handler sets g_called.
        EXPECT_TRUE(os_console_remove_handler(record_and_handle));
        EXPECT_TRUE(os_close_handle(g_called));
    }
};

TEST_F(Console, SignalsBecomeControlEvents) {
    const struct {
        int signal;
        unsigned event;
    } cases[] = {
        {SIGINT, OS_CTRL_C_EVENT},
        {SIGQUIT, OS_CTRL_BREAK_EVENT},
        {SIGHUP, OS_CTRL_CLOSE_EVENT},
        {SIGTERM, OS_CTRL_CLOSE_EVENT},
    };
    for (const auto& c : cases) {
        // SIGHUP and SIGTERM expect the same event, so a value left from the round before could
        // hide a wrong one.
        g_seen_event = -1;
        ASSERT_EQ(0, raise(c.signal));
        ASSERT_EQ(OS_WAIT_OBJECT_0, os_wait_one(g_called, 30000))
            << "no handler call for signal " << c.signal;
        EXPECT_EQ(static_cast<int>(c.event), g_seen_event.load()) << "signal " << c.signal;
    }
}

TEST_F(Console, LatestHandlerFirstUntilOneHandles) {
    ASSERT_TRUE(os_console_add_handler(record_and_pass));
    ASSERT_TRUE(os_console_add_handler(record_and_pass)) << "adding twice keeps one";
    ASSERT_EQ(0, raise(SIGINT));
    ASSERT_EQ(OS_WAIT_OBJECT_0, os_wait_one(g_called, 30000));
    EXPECT_EQ("passes handles ", g_order);
    EXPECT_TRUE(os_console_remove_handler(record_and_pass));
    EXPECT_FALSE(os_console_remove_handler(record_and_pass));
}

TEST(ConsoleDefault, UnhandledEventEndsTheProcessBySignal) {
    // A child ended by a signal reports 128 plus its number: SIGTERM is 15, so 143.
    EXPECT_EQ(128u + SIGTERM, child_finish(child_start({"unhandled-ctrl"})));
}

// A signal that comes while the signals are held waits: for the first handler, which takes it,
// or for the release, after which it ends the process as without handlers.
TEST(ConsoleDefault, HeldSignalWaitsForTheHandlerOrTheRelease) {
    EXPECT_EQ(20u + OS_CTRL_CLOSE_EVENT, child_finish(child_start({"held-ctrl", "handler"})));
    EXPECT_EQ(128u + SIGTERM, child_finish(child_start({"held-ctrl", "release"})));
}

TEST(ConsoleKeys, ReadsKeysUntilEndOfInput) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The length is given because the text holds a zero byte, which must arrive as key 0 and not
    // as the end.
    ASSERT_EQ(4, write(fds[1], "a\0\r\n", 4));
    // With the last write end closed, the fifth read meets the end of input instead of blocking.
    close(fds[1]);
    const int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    int keys[5];
    for (int& k : keys)
        k = os_console_read_key();
    // Puts the real standard input back before any check, for the tests that follow.
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ('a', keys[0]);
    EXPECT_EQ(0, keys[1]);
    EXPECT_EQ('\r', keys[2]);
    EXPECT_EQ('\n', keys[3]);
    EXPECT_EQ(-1, keys[4]) << "end of input ends the reading";
}

}  // namespace
