/*
 * Checks message delivery between threads, window lifetime and timers. Most tests create a window
 * on a helper thread, send or post to it from the test thread, and then look at what its procedure
 * recorded. The recorder reaches the procedure through the creation parameter, and must outlive
 * the window because the window keeps only a pointer to it. A send returns after the owner has
 * handled the message, so its effects can be checked at once, while posted messages and timer
 * ticks have to be waited for.
 */
#include "platform/window/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/window/clock.h"
#include "testing/window_thread.h"
#include "testing/poll.h"
#include "testing/window_clock.h"

namespace {

constexpr uint32_t WM_TEST = WM_USER + 1;      // answers wparam + 1
constexpr uint32_t WM_TEST_SEND = WM_USER + 2; // sends WM_TEST to the window in wparam

// What a test window saw, on which thread.
struct Seen {
    // Guards the fields below, which the owner's thread writes while the test thread reads.
    std::mutex lock;
    std::vector<uint32_t> messages;
    std::vector<uintptr_t> words;
    std::thread::id thread;
    void add(uint32_t m, uintptr_t w) {
        std::lock_guard guard(lock);
        // Both vectors grow together, so the same index gives a message and its word parameter.
        messages.push_back(m);
        words.push_back(w);
        thread = std::this_thread::get_id();
    }
    // Returns a snapshot, so the caller can search it without holding the lock.
    std::vector<uint32_t> copy() {
        std::lock_guard guard(lock);
        return messages;
    }
};

intptr_t test_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    auto* seen = reinterpret_cast<Seen*>(win_get_data(w));
    // The window's data is still empty at creation, so the recorder is taken from the message and
    // stored for later ones. Setting the local pointer as well lets WM_CREATE itself be recorded.
    if (m == WM_CREATE) {
        win_set_data(w, lp);
        seen = reinterpret_cast<Seen*>(lp);
    }
    // Paint messages are left out because they would upset the exact sequences the tests compare.
    if (seen != nullptr && m != WM_PAINT) seen->add(m, wp);
    switch (m) {
        case WM_TEST: return intptr_t(wp) + 1;
        // Sends from inside a message handler; the target answers 41 + 1 = 42, which is passed
        // back to the first sender.
        case WM_TEST_SEND: return win_send(win_handle(wp), WM_TEST, 41);
        default: return win_def_proc(w, m, wp, lp);
    }
}

win_handle make_window(Seen* seen, win_handle parent = 0, uint32_t id = 0) {
    win_create_params p;
    p.proc = test_proc;
    p.parent = parent;
    p.id = id;
    // A parent makes it a visible child, no parent a popup that starts hidden.
    p.style = parent != 0 ? WS_CHILD | WS_VISIBLE : WS_POPUP;
    p.rect = {0, 0, 100, 50};
    p.create_param = reinterpret_cast<intptr_t>(seen);
    return win_create(p);
}

TEST(WindowMessages, SentAcrossThreadsRunsOnTheOwnerAndAnswers) {
    Seen seen;
    WindowThread owner([&] { return make_window(&seen); });
    // The recorder is read without its lock below, which works because the send has already
    // returned.
    EXPECT_EQ(8, win_send(owner.handle(), WM_TEST, 7));
    EXPECT_EQ(owner.id(), seen.thread);
    EXPECT_NE(std::this_thread::get_id(), seen.thread);
    EXPECT_EQ("", win_get_text(owner.handle()));
    EXPECT_TRUE(win_set_text(owner.handle(), "Привет"));
    EXPECT_EQ("Привет", win_get_text(owner.handle()));
}

TEST(WindowMessages, ASenderServesWhatIsSentToItsOwnWindowsWhileItWaits) {
    // The owner answers our send by sending to our window first: no deadlock, and our window's
    // procedure runs on our thread.
    Seen mine, theirs;
    const win_handle here = make_window(&mine);
    WindowThread owner([&] { return make_window(&theirs); });
    // The 42 travels through both threads: the owner's handler waits on this thread's window,
    // which is served while this send waits.
    EXPECT_EQ(42, win_send(owner.handle(), WM_TEST_SEND, here));
    EXPECT_EQ(std::this_thread::get_id(), mine.thread);
    EXPECT_TRUE(win_destroy(here));
}

TEST(WindowMessages, PostedMessagesArriveInOrderAfterSentOnes) {
    Seen seen;
    WindowThread owner([&] { return make_window(&seen); });
    for (uintptr_t i = 0; i < 5; ++i) EXPECT_TRUE(win_post(owner.handle(), WM_TEST, i));
    // Six messages are the WM_CREATE and the five posted ones; posting does not wait, so the count
    // is polled.
    ASSERT_TRUE(wait_until([&] { return seen.copy().size() >= 6; }));
    std::lock_guard guard(seen.lock);
    EXPECT_EQ((std::vector<uintptr_t>{0, 0, 1, 2, 3, 4}), seen.words);  // WM_CREATE first
    EXPECT_FALSE(win_post(0, WM_TEST));
}

TEST(WindowLifetime, OnlyTheOwnerDestroysAndChildrenGoWithTheirParent) {
    Seen top, child;
    win_handle child_handle = 0;
    // The child is made in the same function so that it belongs to the owner's thread too.
    WindowThread owner([&] {
        const win_handle w = make_window(&top);
        child_handle = make_window(&child, w, 1000);
        return w;
    });
    EXPECT_EQ(child_handle, win_child(owner.handle(), 1000));
    EXPECT_FALSE(win_destroy(owner.handle())) << "another thread may not destroy it";
    EXPECT_TRUE(win_is_window(owner.handle()));
    // Sending the close runs the destruction on the owner's thread, where it is allowed, and
    // returns once it is done.
    EXPECT_EQ(0, win_send(owner.handle(), WM_CLOSE));  // the owner's default handling destroys
    EXPECT_FALSE(win_is_window(owner.handle()));
    EXPECT_FALSE(win_is_window(child_handle));
    EXPECT_EQ((std::vector<uint32_t>{WM_CREATE, WM_CLOSE, WM_DESTROY}), top.copy());
    // The child sees no close of its own, only the destruction that comes with its parent's.
    EXPECT_EQ((std::vector<uint32_t>{WM_CREATE, WM_DESTROY}), child.copy());
    EXPECT_EQ(0, win_send(owner.handle(), WM_TEST, 1)) << "a window that is gone answers 0";
}

TEST(WindowLifetime, OnlyAChildWindowIsMoved) {
    Seen top, child;
    win_handle child_handle = 0;
    WindowThread owner([&] {
        const win_handle w = make_window(&top);
        child_handle = make_window(&child, w, 1000);
        return w;
    });
    const win_rect place{5, 6, 70, 80};
    // Moving works from a thread that does not own the window, unlike destroying it.
    EXPECT_TRUE(win_move(child_handle, place));
    const win_rect moved = win_get_rect(child_handle);
    EXPECT_EQ(5, moved.x);
    EXPECT_EQ(80, moved.height);
    const win_rect before = win_get_rect(owner.handle());
    EXPECT_FALSE(win_move(owner.handle(), place)) << "a top-level window stays where it is";
    EXPECT_EQ(before.width, win_get_rect(owner.handle()).width);
    EXPECT_EQ(std::vector<win_handle>{child_handle}, win_children(owner.handle()));
}

TEST(WindowLifetime, WindowsOfAThreadThatEndedAreGone) {
    Seen seen;
    win_handle w = 0;
    // Joining ends the owner before any check. The handle keeps its non-zero value but no longer
    // names a window, and a send to it returns 0 instead of waiting for a thread that is gone.
    std::thread([&] { w = make_window(&seen); }).join();
    EXPECT_NE(0u, w);
    EXPECT_FALSE(win_is_window(w));
    EXPECT_EQ(0, win_send(w, WM_TEST, 1));
}

intptr_t timer_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    // Only the owning thread may set a timer, and creation runs on it. Timer 15 has a period of
    // 1000 milliseconds.
    if (m == WM_CREATE) win_set_timer(w, 15, 1000);
    return test_proc(w, m, wp, lp);
}

TEST(WindowTimers, TickOnTheInjectedClockAndOnlyOnTheOwner) {
    // Declared before the window's thread, so it is destroyed after it and the timers have their
    // clock throughout.
    ManualWindowClock clock;
    Seen seen;
    WindowThread owner([&] {
        win_create_params p;
        p.proc = timer_proc;
        p.create_param = reinterpret_cast<intptr_t>(&seen);
        return win_create(p);
    });
    auto ticks = [&] {
        const auto all = seen.copy();
        return std::count(all.begin(), all.end(), WM_TIMER);
    };
    EXPECT_FALSE(win_set_timer(owner.handle(), 16, 10)) << "not the owner";
    // One millisecond short of the period, so no tick is due; the next step reaches exactly 1000.
    clock.advance(999);
    win_send(owner.handle(), WM_TEST, 0);  // the loop has looked at its timers
    EXPECT_EQ(0, ticks());
    clock.advance(1);
    ASSERT_TRUE(wait_until([&] { return ticks() == 1; }));
    // A late loop gets one tick, not one per period missed.
    clock.advance(5000);
    ASSERT_TRUE(wait_until([&] { return ticks() == 2; }));
    // Gives the loop another turn, so a second tick for the same delay would have been recorded by
    // now.
    win_send(owner.handle(), WM_TEST, 0);
    EXPECT_EQ(2, ticks());
    std::lock_guard guard(seen.lock);
    // Finds the first tick's position and reads the word at the same index, which is the timer's
    // id.
    EXPECT_EQ(15u, seen.words[std::find(seen.messages.begin(), seen.messages.end(), WM_TIMER) -
                              seen.messages.begin()]);
}

}  // namespace
