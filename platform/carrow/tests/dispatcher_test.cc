// The callback thread's queue on its own: items and held records from concurrent pushers in each
// pusher's order, answers before a callback is registered, and every held record released exactly
// once whether delivered or dropped by a stop.
#include "platform/carrow/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/poll.h"

namespace {

using namespace carrow;

// A held record of the test: who pushed it and its number; released counts its releases.
struct Fake {
    int pusher;
    int seq;
    std::atomic<int>* released;
};

void read_fake(void*, Envelope*) {}
void release_fake(void* message) {
    auto* fake = static_cast<Fake*>(message);
    ++*fake->released;
    delete fake;
}
constexpr HeldMessage::Ops kFakeOps{read_fake, release_fake};

HeldMessage held(int pusher, int seq, std::atomic<int>* released) {
    return HeldMessage{new Fake{pusher, seq, released}, &kFakeOps, 10};
}

std::unique_ptr<Item> item(Dispatcher& d, Item::Kind kind, int pusher, int seq) {
    std::unique_ptr<Item> it = d.make_item(kind);
    it->msg.code = static_cast<uint16_t>(pusher);
    it->msg.sendId = static_cast<uint32_t>(seq);
    return it;
}

// What the callback thread saw, in order: (pusher, seq) pairs.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> order;

    void add(int pusher, int seq) {
        std::lock_guard lock(mu);
        order.emplace_back(pusher, seq);
        cv.notify_all();
    }
    bool wait_for_count(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() >= n; });
    }
    size_t count() {
        std::lock_guard lock(mu);
        return order.size();
    }
};

// Starts d recording into seen; on_delivery runs after each delivery.
void start(Dispatcher& d, Seen& seen, const std::function<void()>& on_delivery) {
    d.start(
        [&seen, on_delivery](Item& it) {
            seen.add(it.msg.code, static_cast<int>(it.msg.sendId));
            on_delivery();
        },
        [&seen, on_delivery](const HeldMessage& h) {
            const auto* fake = static_cast<const Fake*>(h.message);
            seen.add(fake->pusher, fake->seq);
            on_delivery();
        },
        [] {}, [] {});
}

TEST(CarrowDispatcher, ConcurrentPushersKeepTheirOrderAcrossItemsAndHeldRecords) {
    constexpr int kPushers = 4, kEach = 5000;
    std::atomic<int> released{0};
    Seen seen;
    {
        Dispatcher d;
        start(d, seen, [] {});
        d.set_ready(true, 600000);
        std::vector<std::thread> pushers;
        for (int p = 0; p < kPushers; ++p) {
            pushers.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i) {
                    if (i % 3 == 0) {
                        d.push(item(d, Item::Kind::Record, p, i));
                    } else {
                        EXPECT_TRUE(d.push_held(held(p, i, &released)));
                    }
                }
            });
        }
        for (auto& t : pushers)
            t.join();
        ASSERT_TRUE(seen.wait_for_count(kPushers * kEach));
    }
    std::vector<int> next(kPushers, 0);
    for (auto [pusher, seq] : seen.order) {
        ASSERT_EQ(seq, next[pusher]) << "pusher " << pusher;
        ++next[pusher];
    }
    EXPECT_EQ(released.load(), kPushers * (kEach - (kEach + 2) / 3));
}

TEST(CarrowDispatcher, AnswersPassWaitingRecordsAndRecordsFollowInOrder) {
    std::atomic<int> released{0};
    Seen seen;
    Dispatcher d;
    start(d, seen, [] {});
    d.push_held(held(0, 0, &released));
    d.push(item(d, Item::Kind::Answer, 0, 1));
    d.push(item(d, Item::Kind::Record, 0, 2));
    d.push_held(held(0, 3, &released));
    d.push(item(d, Item::Kind::Answer, 0, 4));
    ASSERT_TRUE(seen.wait_for_count(2));
    d.set_ready(true, 600000);
    ASSERT_TRUE(seen.wait_for_count(5));
    d.stop();
    const std::vector<std::pair<int, int>> expected{{0, 1}, {0, 4}, {0, 0}, {0, 2}, {0, 3}};
    EXPECT_EQ(seen.order, expected);
    EXPECT_EQ(released.load(), 2);
}

// A stop drops what is queued, from another thread or from a delivery on the callback thread
// itself (the rest of its batch); nothing is delivered after it and every held record is released.
TEST(CarrowDispatcher, StopReleasesEveryHeldRecordOfTheBacklog) {
    constexpr int kBacklog = 1000;
    for (bool from_callback : {false, true}) {
        SCOPED_TRACE(from_callback ? "stop in a delivery" : "stop from outside");
        // A thread stopped in its own delivery finishes on its own: its dispatcher outlives it.
        static Dispatcher in_delivery;
        Dispatcher from_outside;
        Dispatcher& d = from_callback ? in_delivery : from_outside;
        std::atomic<int> released{0};
        Seen seen;
        std::atomic<bool> stopped{false};
        start(d, seen, [&] {
            if (from_callback && !stopped.exchange(true)) d.stop();
        });
        for (int i = 0; i < kBacklog; ++i) {
            if (i % 2 == 0) {
                d.push_held(held(0, i, &released));
            } else {
                d.push(item(d, Item::Kind::Record, 0, i));
            }
        }
        if (from_callback) {
            d.set_ready(true, 600000);
            ASSERT_TRUE(seen.wait_for_count(1));
        }
        d.stop();
        ASSERT_TRUE(wait_until([&] { return released.load() == kBacklog / 2; }));
        EXPECT_EQ(seen.count(), from_callback ? 1u : 0u);
        // Pushed after the stop: released at once.
        d.push_held(held(0, kBacklog, &released));
        EXPECT_EQ(released.load(), kBacklog / 2 + 1);
    }
}

}  // namespace
