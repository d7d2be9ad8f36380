/*
 * Checks event objects within one process and across a process start. Handles travel as
 * hexadecimal text in an environment variable, and the receiving side adopts the descriptor of
 * that number after checking it. Some tests start a real child and judge by its exit code or by an
 * event it sets; the InheritedValue tests call the adopting function in this process with prepared
 * descriptors. The rest cover reset modes, closed handles and the numbers that handles may take.
 */
#include "platform/os/event.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/tests/child.h"
#include "platform/os/wait.h"

namespace {

// Builds the text a child parses: name "KVXExitEvent" and handle 26 give "KVXExitEvent=1A",
// without a 0x prefix.
std::string handle_entry(const char* name, os_handle h) {
    char entry[64];
    snprintf(entry, sizeof entry, "%s=%X", name, h);
    return entry;
}

TEST(Event, ChildSetsInheritedEventFoundInItsEnvironment) {
    const os_handle event =
        os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
    ASSERT_NE(OS_INVALID_HANDLE, event);
    const std::string entry = handle_entry("KVXExitEvent", event);
    const char* edits[] = {entry.c_str(), nullptr};
    os_start_options options;
    options.env_edits = edits;
    options.inherit_handles = true;
    const os_handle child = child_start({"set-event", "KVXExitEvent"}, options);
    ASSERT_NE(OS_INVALID_HANDLE, child);

    // Waits on the parent's own handle first: success shows that both processes share one event
    // object, not merely that the child ended well.
    EXPECT_EQ(OS_WAIT_OBJECT_0, os_wait_one(event, 30000)) << "the child never set the event";
    EXPECT_EQ(0u, child_finish(child));
    EXPECT_TRUE(os_close_handle(event));
}

// A descriptor reaches a child only when the event is inheritable and the child inherits handles.
TEST(Event, OnlyInheritableEventsReachChildren) {
    struct Case {
        os_inheritance inheritance;
        bool inherit_handles;
        bool listed;  // the start names the handles the child may keep: this one, or another
        uint32_t child_result;  // 0 adopted, 3 refused
    };
    // The variable is passed in every row, so a 3 means that the child was told the number but the
    // descriptor behind it was refused.
    const Case cases[] = {
        {os_inheritance::inheritable, true, false, 0},
        {os_inheritance::none, true, false, 3},
        {os_inheritance::inheritable, false, false, 3},
        {os_inheritance::inheritable, true, true, 0},
    };
    // Inheritable and open during the whole loop, so in the listed row only the list can keep it
    // from the child.
    const os_handle other =
        os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
    for (const Case& c : cases) {
        const os_handle event = os_event_create(os_event_reset_mode::manual, false, c.inheritance);
        const std::string entry = handle_entry("OS_TEST_EVENT", event);
        const char* edits[] = {entry.c_str(), nullptr};
        os_start_options options;
        options.env_edits = edits;
        options.inherit_handles = c.inherit_handles;
        if (c.listed) {
            // Points at the loop's own variable, which outlives both child starts of this round.
            options.inherit_only = &event;
            options.inherit_count = 1;
        }
        EXPECT_EQ(c.child_result,
                  child_finish(child_start({"adopt", "OS_TEST_EVENT", "event"}, options)))
            << "inheritable " << (c.inheritance == os_inheritance::inheritable)
            << ", inherit handles " << c.inherit_handles << ", listed " << c.listed;
        if (c.listed) {
            // The other inheritable event exists too, but only the listed one reaches the child.
            const std::string other_entry = handle_entry("OS_TEST_EVENT", other);
            const char* other_edits[] = {other_entry.c_str(), nullptr};
            // Only the environment changes; the list still names the first event, so the child is
            // told a number that it was not given.
            options.env_edits = other_edits;
            EXPECT_EQ(3u, child_finish(child_start({"adopt", "OS_TEST_EVENT", "event"}, options)))
                << "a handle left off the list reached the child";
        }
        EXPECT_TRUE(os_close_handle(event));
    }
    EXPECT_TRUE(os_close_handle(other));
}

// Puts a value into this process's own environment and adopts it here, without a child. The
// variable is removed after each test so that no value carries over to the next one.
class InheritedValue : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv("OS_TEST_VALUE"); }

    os_inherit adopt(const std::string& value, os_handle_kind kind, os_handle* h) {
        setenv("OS_TEST_VALUE", value.c_str(), 1);
        return os_inherited_handle("OS_TEST_VALUE", kind, h, why_, sizeof why_);
    }

    char why_[256] = {};
};

TEST_F(InheritedValue, AdoptsAnOpenEventfdAsManualResetEvent) {
    const int fd = eventfd(0, 0);  // stands for a descriptor inherited across exec
    os_handle h = OS_INVALID_HANDLE;
    // substr(2) cuts off "X=" and leaves only the digits: descriptor 26 gives "X=1A", then "1A".
    ASSERT_EQ(os_inherit::ok, adopt(handle_entry("X", fd).substr(2), os_handle_kind::event, &h));
    // The handle is the descriptor's own number, not a new one.
    EXPECT_EQ(fd, h);
    EXPECT_EQ(os_handle_kind::event, os_handle_kind_of(h));
    EXPECT_TRUE(os_event_set(h));
    EXPECT_EQ(OS_WAIT_OBJECT_0, os_wait_one(h, 0));
    EXPECT_EQ(OS_WAIT_OBJECT_0, os_wait_one(h, 0)) << "an inherited event resets manually";
    EXPECT_TRUE(os_close_handle(h));
}

TEST_F(InheritedValue, AbsentVariable) {
    // Starts as an arbitrary other value, so the check below proves that the call itself stores
    // the invalid handle.
    os_handle h = 7;
    unsetenv("OS_TEST_VALUE");
    EXPECT_EQ(os_inherit::absent,
              os_inherited_handle("OS_TEST_VALUE", os_handle_kind::event, &h, why_, sizeof why_));
    EXPECT_EQ(OS_INVALID_HANDLE, h);
}

TEST_F(InheritedValue, RefusesWhatIsNotAnInheritedDescriptorOfThatKind) {
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    const int closed_fd = dup(pipe_fds[0]);
    close(closed_fd);
    const os_handle own_event =
        os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
    // A real process descriptor offered as an event; stray_event below is the opposite mismatch,
    // an event offered as a process.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    const int stray_event = eventfd(0, 0);
    struct Case {
        std::string value;
        os_handle_kind kind;
    };
    // The first rows vary the text (empty, no digits, a sign, a prefix, a trailing blank, too
    // large a number); the later ones are well-formed numbers whose descriptor is not acceptable.
    const Case cases[] = {
        {"", os_handle_kind::event},
        {"zz", os_handle_kind::event},
        {"-1", os_handle_kind::event},
        {"0x10", os_handle_kind::event},
        {"1F ", os_handle_kind::event},
        {"123456789", os_handle_kind::event},
        {"1", os_handle_kind::event},  // standard output
        {handle_entry("X", pipe_fds[0]).substr(2), os_handle_kind::event},
        {handle_entry("X", closed_fd).substr(2), os_handle_kind::event},
        {handle_entry("X", own_event).substr(2), os_handle_kind::event},  // ours already
        {handle_entry("X", pidfd).substr(2), os_handle_kind::event},
        {handle_entry("X", stray_event).substr(2), os_handle_kind::process},
    };
    for (const Case& c : cases) {
        os_handle h = 7;
        EXPECT_EQ(os_inherit::refused, adopt(c.value, c.kind, &h)) << "value '" << c.value << "'";
        EXPECT_EQ(OS_INVALID_HANDLE, h);
        // "OS_TEST_VALUE=" has 14 characters, so for the value "zz" the first 16 characters of the
        // reason are compared.
        EXPECT_EQ(std::string("OS_TEST_VALUE=") + c.value,
                  std::string(why_).substr(0, 14 + c.value.size()))
            << "the reason names the variable and value: " << why_;
    }
    // A refused descriptor is not registered as a handle and still belongs to the test, which is
    // why it is closed with plain close below.
    EXPECT_EQ(os_handle_kind::none, os_handle_kind_of(stray_event));
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(pidfd);
    close(stray_event);
    EXPECT_TRUE(os_close_handle(own_event));
}

TEST(Event, ResetModes) {
    const os_handle manual =
        os_event_create(os_event_reset_mode::manual, true, os_inheritance::none);
    const os_handle automatic =
        os_event_create(os_event_reset_mode::automatic, true, os_inheritance::none);
    EXPECT_TRUE(os_event_is_set(manual));
    EXPECT_TRUE(os_event_is_set(automatic)) << "looking does not reset";

    EXPECT_EQ(OS_WAIT_OBJECT_0, os_wait_one(automatic, 0));
    EXPECT_EQ(OS_WAIT_TIMEOUT, os_wait_one(automatic, 0)) << "the wait reset it";
    // The event holds a state, not a count, so the second set adds nothing and only one of the
    // following waits succeeds.
    EXPECT_TRUE(os_event_set(automatic));
    EXPECT_TRUE(os_event_set(automatic));
    EXPECT_EQ(OS_WAIT_OBJECT_0, os_wait_one(automatic, 0));
    EXPECT_EQ(OS_WAIT_TIMEOUT, os_wait_one(automatic, 0)) << "two sets release one wait";

    // Two waits in a row succeed because a manual event stays set until it is reset explicitly.
    EXPECT_EQ(OS_WAIT_OBJECT_0, os_wait_one(manual, 0));
    EXPECT_EQ(OS_WAIT_OBJECT_0, os_wait_one(manual, 0));
    EXPECT_TRUE(os_event_reset(manual));
    EXPECT_FALSE(os_event_is_set(manual));
    EXPECT_TRUE(os_event_reset(manual)) << "resetting a reset event is fine";

    EXPECT_TRUE(os_close_handle(manual));
    EXPECT_TRUE(os_close_handle(automatic));
    // The test opens nothing after closing the handles, so the old number cannot already belong to
    // a new one.
    EXPECT_FALSE(os_event_set(manual)) << "a closed handle is no event";
    EXPECT_FALSE(os_close_handle(manual));
}

TEST(Event, HandlesAreNeverStandardStreams) {
    const int saved = dup(STDIN_FILENO);
    // Frees descriptor 0. The system hands out the lowest free number, so the new event would land
    // on standard input unless the creation moves it above 2.
    close(STDIN_FILENO);
    const os_handle event =
        os_event_create(os_event_reset_mode::manual, false, os_inheritance::none);
    // Restores standard input before the checks, so the later tests have it even when one of them
    // fails.
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_TRUE(os_handle_valid(event)) << event;
    EXPECT_GT(event, 2);
    EXPECT_TRUE(os_close_handle(event));
}

}  // namespace
