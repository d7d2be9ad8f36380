/*
 * Checks a recursive section and its scope guard by letting real threads compete for it. One
 * helper asks a fresh thread whether it gets in; the other has four threads raise a plain counter,
 * so that failed exclusion shows as a short total. The tests that enter on the main thread leave
 * just as often before they expect another thread to succeed. Enabling the spin count outlasts the
 * test that does it, so the order of calls matters there.
 */
#include "common/channel/critsec.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// Whether another thread gets the section within a generous bound (it is free, or it is not).
bool other_thread_enters(CritSec& section, std::future<void>* keep) {
    *keep = std::async(std::launch::async, [&section] { ScopedLock lock(section); });
    // The future goes to the caller because one from std::async blocks in its destructor until the
    // task ends. Kept in here, a section that is held would hang the helper instead of giving
    // false.
    return keep->wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Threads that add to one counter under the section: the total shows that no increment was lost.
long count_under(CritSec& section) {
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                ScopedLock lock(section);
                // Read and write are split by a yield to invite a lost update: if two threads both
                // saw 7, both would store 8.
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                if (i % 1000 == 0) std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    return counter;
}

TEST(CritSec, ExcludesOtherThreads) {
    CritSec section;
    EXPECT_EQ(4 * 50000, count_under(section));
}

TEST(CritSec, OwnerEntersAgainAndLeavesAsOftenAsItEntered) {
    CritSec section;
    section.Enter();
    {
        ScopedLock again(section);
        section.Enter();
        section.Leave();
    }
    section.Leave();
    std::future<void> other;
    EXPECT_TRUE(other_thread_enters(section, &other)) << "the section is still held";
}

TEST(CritSec, TryEnterSucceedsForTheOwnerAndFailsWhileAnotherThreadHolds) {
    CritSec section;
    ASSERT_TRUE(section.TryEnter());
    EXPECT_TRUE(section.TryEnter()) << "the owner enters again";
    section.Leave();
    bool other = true;
    // One of the owner's two entries is still open here, so a single Leave must not have freed the
    // section.
    std::thread([&] { other = section.TryEnter(); }).join();
    EXPECT_FALSE(other);
    section.Leave();
    std::thread([&] {
        other = section.TryEnter();
        if (other) section.Leave();
    }).join();
    EXPECT_TRUE(other) << "free again after the owner left";
}

TEST(ScopedLock, NoLockFlagNeitherEntersNorLeaves) {
    CritSec section;
    // Declared before the block, so it is destroyed after the lock and a waiting task could still
    // finish.
    std::future<void> other;
    bool entered;
    {
        ScopedLock lock(section, true /*no_lock*/);
        entered = other_thread_enters(section, &other);
    }
    EXPECT_TRUE(entered) << "ScopedLock with the no-lock flag held the section";
    // Had it left without entering, the owner's unlock below would fail and abort.
    section.Enter();
    { ScopedLock lock(section, true /*no_lock*/); }
    section.Leave();
}

TEST(CritSec, SpinCountNeedsMoreThanOneProcessorAndEnablesOnce) {
    // On one processor: false, and nothing changes.
    bool single = true;
    // The affinity is changed on a thread of its own, as the call applies to the calling thread;
    // the main thread keeps its processors. A failed ASSERT only leaves the lambda, and single
    // then stays true and fails below.
    std::thread pinned([&single] {
        cpu_set_t set;
        ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
        int cpu = 0;
        // Processor 0 may be outside the allowed set, so the first allowed one is taken.
        while (!CPU_ISSET(cpu, &set))
            ++cpu;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ASSERT_EQ(0, sched_setaffinity(0, sizeof set, &set));
        single = CritSec::SetSpinCount(4000);
    });
    pinned.join();
    EXPECT_FALSE(single);

    cpu_set_t set;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "one processor: spinning is never enabled";
    // This has to follow the pinned attempt: once spinning is enabled, false would no longer prove
    // the one-processor rule.
    EXPECT_TRUE(CritSec::SetSpinCount(100));   // this call enables spinning
    EXPECT_FALSE(CritSec::SetSpinCount(200));  // already enabled
    CritSec spinning(true /*spin*/);
    EXPECT_EQ(4 * 50000, count_under(spinning));
    spinning.Enter();
    spinning.Enter();
    spinning.Leave();
    spinning.Leave();
}

}  // namespace
