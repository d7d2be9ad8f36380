/*
 * Checks waiting on events and processes: which index is returned, when a wait times out, who gets
 * an auto-reset event and which arguments are refused. The fixture supplies three manual-reset
 * events that start unset and stay set once set, so a result does not depend on whether the event
 * was set before or during the wait.
 */
#include "platform/os/wait.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/event.h"
#include "platform/os/tests/child.h"

namespace {

class Wait : public ::testing::Test {
  protected:
    void SetUp() override {
        for (os_handle& e : events_) {
            e = os_event_create(os_event_reset_mode::manual, false, os_inheritance::none);
            ASSERT_NE(OS_INVALID_HANDLE, e);
        }
    }
    void TearDown() override {
        for (os_handle e : events_)
            EXPECT_TRUE(os_close_handle(e));
    }

    os_handle events_[3] = {};
};

TEST_F(Wait, ReturnsTheLowestSignalledIndex) {
    ASSERT_TRUE(os_event_set(events_[2]));
    EXPECT_EQ(OS_WAIT_OBJECT_0 + 2, os_wait_any(events_, 3, 0));
    // Event 2 is still set, so two handles are signalled now and the lower index must win.
    ASSERT_TRUE(os_event_set(events_[1]));
    EXPECT_EQ(OS_WAIT_OBJECT_0 + 1, os_wait_any(events_, 3, OS_INFINITE));
}

TEST_F(Wait, TimesOutWhenNothingIsSignalled) {
    EXPECT_EQ(OS_WAIT_TIMEOUT, os_wait_any(events_, 3, 0));
    EXPECT_EQ(OS_WAIT_TIMEOUT, os_wait_any(events_, 3, 50));
}

TEST_F(Wait, WakesWhenAnotherThreadSetsAnEvent) {
    std::thread setter([this] { (void)os_event_set(events_[1]); });
    EXPECT_EQ(OS_WAIT_OBJECT_0 + 1, os_wait_any(events_, 3, 30000));
    setter.join();
}

TEST_F(Wait, AutoResetEventReleasesOneOfTwoWaiters) {
    const os_handle automatic =
        os_event_create(os_event_reset_mode::automatic, false, os_inheritance::none);
    uint32_t results[2] = {};
    std::thread waiters[2];
    for (int i = 0; i < 2; ++i) {
        // i is captured by value because the loop changes it while the threads are running.
        waiters[i] = std::thread([&, i] { results[i] = os_wait_one(automatic, 2000); });
    }
    ASSERT_TRUE(os_event_set(automatic));
    for (std::thread& t : waiters)
        t.join();
    // One success and one time-out add up to 0 + 0x102. Two successes would give 0 and two
    // time-outs 0x204, so the sum holds whichever waiter wins.
    EXPECT_EQ(OS_WAIT_OBJECT_0 + OS_WAIT_TIMEOUT, results[0] + results[1])
        << "one waiter got the event, the other timed out";
    EXPECT_TRUE(os_close_handle(automatic));
}

TEST_F(Wait, ProcessHandleIsSignalledByItsEnd) {
    const os_handle sleeper = child_start({"sleep"});
    ASSERT_NE(OS_INVALID_HANDLE, sleeper);
    // events_[0] is never set here, so index 1 can only come from the process.
    const os_handle handles[] = {events_[0], sleeper};
    EXPECT_EQ(OS_WAIT_TIMEOUT, os_wait_any(handles, 2, 20));
    ASSERT_TRUE(os_process_terminate(sleeper, 1));
    EXPECT_EQ(OS_WAIT_OBJECT_0 + 1, os_wait_any(handles, 2, 30000));
    EXPECT_EQ(OS_WAIT_OBJECT_0 + 1, os_wait_any(handles, 2, 0))
        << "an ended process stays signalled";
    EXPECT_TRUE(os_close_handle(sleeper));

    const os_handle quick = child_start({"exit", "0"});
    const os_handle both[] = {events_[0], quick};
    EXPECT_EQ(OS_WAIT_OBJECT_0 + 1, os_wait_any(both, 2, 30000)) << "the child never ended";
    EXPECT_EQ(0u, child_finish(quick));
}

TEST_F(Wait, FailsOnBadArguments) {
    errno = 0;
    EXPECT_EQ(OS_WAIT_FAILED, os_wait_any(events_, 0, 0));
    EXPECT_EQ(EINVAL, errno);
    os_handle many[OS_MAXIMUM_WAIT_OBJECTS + 1];
    // The same handle may appear several times, and each entry counts: 64 are accepted and merely
    // time out, 65 are refused.
    for (os_handle& h : many)
        h = events_[0];
    EXPECT_EQ(OS_WAIT_TIMEOUT, os_wait_any(many, OS_MAXIMUM_WAIT_OBJECTS, 0));
    EXPECT_EQ(OS_WAIT_FAILED, os_wait_any(many, OS_MAXIMUM_WAIT_OBJECTS + 1, 0));
    const os_handle unknown[] = {events_[0], 1};  // standard output is no handle of ours
    errno = 0;
    EXPECT_EQ(OS_WAIT_FAILED, os_wait_any(unknown, 2, 0));
    EXPECT_EQ(EBADF, errno);
}

}  // namespace
