/*
 * Drives the watch registry through built notification records and checks which callbacks run, in
 * what order and with which contexts. Tests add watches, send a record with fire or fire_gone, and
 * compare the calls that note logged in fired with the expected list. A test may set action to
 * call the registry from inside a callback. The registry, the log and the action are shared by the
 * tests, so the fixture clears them before and after each one. The last test uses threads and a
 * plain counter instead of the log.
 */
#include "common/channel/channel_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel/tests/record.h"

namespace {

// The address is copied into a string because the pointer a callback receives belongs to the
// registry's entry, which is erased once its watches have fired.
struct Fired {
    std::string address;
    void* context;
    bool operator==(const Fired&) const = default;
};

// What the callbacks of the running test write and do.
std::vector<Fired> fired;
// Empty when a test only needs the log; note checks for that, since calling an empty std::function
// throws and a callback must not throw.
std::function<void(const char* address, void* context)> action;

// Notes the call, then runs the test's action.
void note(const char* address, void* context) {
    fired.push_back({address, context});
    if (action) action(address, context);
}

// Logs just as note does but is a different function, so tests can give one context two callbacks.
void note_too(const char* address, void* context) {
    note(address, context);
}

void fire(uint16_t code, const std::vector<const char*>& names) {
    Record notice(COMMSERV_CLASS_SYSTEM, code, names);
    ChannelWatch::OnSystemMsg(&notice.msg);
}

void fire_gone(const std::vector<const char*>& names) {
    fire(COMMSERV_ADDRESSES_GONE, names);
}

// The registry is process-wide: every test starts and ends with it empty.
class ChannelWatchTest : public ::testing::Test {
  protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    // An empty 0xFF14 list fires every watch and drops every address.
    static void Reset() {
        // Cleared before the firing below, so that leftover watches do not run an action whose
        // captured locals ended with the test body.
        action = nullptr;
        fire(COMMSERV_NET_LOST, {});
        // Cleared last, because the firing above logs each leftover watch through note.
        fired.clear();
    }

    // Only their addresses serve, to tell watches apart; the values are not read.
    int a_ = 0, b_ = 0, c_ = 0;  // contexts
};

TEST_F(ChannelWatchTest, NotificationListsFireTheAddressesTheyName) {
    const char* watched[] = {".ds", "A@FIRM.ds", "BANK", "BANK.ds", "BANK.vesk", "BANKX.ds"};
    struct Case {
        uint16_t code;
        std::vector<const char*> names;
        std::vector<std::string> fires;  // in key order
    } cases[] = {
        {COMMSERV_ADDRESSES_GONE, {"BANK"}, {"BANK", "BANK.ds", "BANK.vesk"}},
        {COMMSERV_ADDRESSES_GONE, {"BANK.ds"}, {"BANK.ds"}},
        {COMMSERV_ADDRESSES_GONE, {"BANK.vesk", "A@FIRM", "NOBODY"}, {"A@FIRM.ds", "BANK.vesk"}},
        {COMMSERV_ADDRESSES_GONE, {"BANKX"}, {"BANKX.ds"}},
        {COMMSERV_ADDRESSES_GONE, {".ds"}, {".ds"}},
        {COMMSERV_ADDRESSES_GONE, {"bank", "BAN", "BANK.", "BANK.d", "ds"}, {}},
        {COMMSERV_ADDRESSES_GONE, {"OTHER", "", "BANK"}, {}},  // the list ends at an empty name
        {COMMSERV_ADDRESSES_GONE, {}, {}},
        {COMMSERV_NET_LOST, {}, {".ds", "A@FIRM.ds", "BANK", "BANK.ds", "BANK.vesk", "BANKX.ds"}},
        {COMMSERV_NET_LOST,
         {"", "BANK"},
         {".ds", "A@FIRM.ds", "BANK", "BANK.ds", "BANK.vesk", "BANKX.ds"}},
        {COMMSERV_NET_LOST, {"OTHER"}, {"A@FIRM.ds", "BANK", "BANK.ds", "BANK.vesk", "BANKX.ds"}},
        {COMMSERV_NET_LOST, {"BANK"}, {"A@FIRM.ds", "BANKX.ds"}},
        {COMMSERV_NET_LOST, {"BANK.ds", "A@FIRM"}, {"BANK", "BANK.vesk", "BANKX.ds"}},
    };
    for (const Case& c : cases) {
        std::string row = std::to_string(c.code) + ":";
        for (const char* name : c.names)
            row += std::string(" '") + name + "'";
        SCOPED_TRACE(row);
        for (const char* address : watched)
            ChannelWatch::Add(address, note, &a_);
        fire(c.code, c.names);
        std::vector<Fired> expected;
        for (const std::string& address : c.fires)
            expected.push_back({address, &a_});
        // Comparing whole vectors checks the strcmp order of the addresses as well as the
        // selection.
        EXPECT_EQ(expected, fired);
        // Addresses that fired must have lost their watch, and the others must have kept it.
        for (const char* address : watched) {
            bool gone = std::find(c.fires.begin(), c.fires.end(), address) != c.fires.end();
            EXPECT_EQ(!gone, ChannelWatch::Contains(address, &a_)) << address;
        }
        // Drops the watches this row did not fire; otherwise the next row would add duplicates and
        // fire them twice.
        Reset();
    }
}

TEST_F(ChannelWatchTest, OtherRecordsLeaveTheRegistryAlone) {
    struct Case {
        uint8_t msg_class;
        uint16_t code;
    } cases[] = {
        {COMMSERV_CLASS_SYSTEM, COMMSERV_LOGGED_IN},
        {COMMSERV_CLASS_SYSTEM, COMMSERV_LOGIN_FAILED},
        {COMMSERV_CLASS_SYSTEM, COMMSERV_NET_REGAINED},
        {COMMSERV_CLASS_SYSTEM, 0xFF12},
        {COMMSERV_CLASS_SYSTEM, COMMSERV_CONNECT_FAILED},
        {COMMSERV_CLASS_SYSTEM, 0xFF19},
        {COMMSERV_CLASS_ORDINARY, COMMSERV_ADDRESSES_GONE},
        {COMMSERV_CLASS_ORDINARY, COMMSERV_NET_LOST},
        {COMMSERV_CLASS_COMMAND, COMMSERV_ADDRESSES_GONE},
        {COMMSERV_CLASS_BROADCAST, COMMSERV_ADDRESSES_GONE},
    };
    // Added once for all rows, as none of them may consume it.
    ChannelWatch::Add("BANK.ds", note, &a_);
    for (const Case& c : cases) {
        Record record(c.msg_class, c.code, {"BANK"});
        ChannelWatch::OnSystemMsg(&record.msg);
        // The class is printed through int because a uint8_t would be written as a character.
        EXPECT_TRUE(fired.empty()) << std::hex << int(c.msg_class) << " " << c.code;
        EXPECT_TRUE(ChannelWatch::Contains("BANK.ds", &a_));
    }
}

TEST_F(ChannelWatchTest, WatchesFireOnceInTheOrderAddedAndTheAddressStartsAfresh) {
    ChannelWatch::Add("BANK.ds", note, &a_);
    ChannelWatch::Add("BANK.ds", note, &b_);
    ChannelWatch::Add("BANK.ds", note, &a_);  // the same pair twice fires twice
    ChannelWatch::Add("BANK.ds", note_too, &c_);
    fire_gone({"BANK.ds"});
    std::vector<Fired> expected = {
        {"BANK.ds", &a_}, {"BANK.ds", &b_}, {"BANK.ds", &a_}, {"BANK.ds", &c_}};
    EXPECT_EQ(expected, fired);
    EXPECT_FALSE(ChannelWatch::Contains("BANK.ds", &a_));
    // The entry was erased with its list, so there is nothing left to remove.
    EXPECT_EQ(0u, ChannelWatch::Remove("BANK.ds", &a_));

    fired.clear();
    fire_gone({"BANK.ds"});
    EXPECT_TRUE(fired.empty());

    // A new list starts with this watch alone; the contexts that fired earlier do not come back.
    ChannelWatch::Add("BANK.ds", note, &b_);
    EXPECT_TRUE(ChannelWatch::Contains("BANK.ds", &b_));
    EXPECT_FALSE(ChannelWatch::Contains("BANK.ds", &a_));
    fire_gone({"BANK"});
    expected = {{"BANK.ds", &b_}};
    EXPECT_EQ(expected, fired);
}

TEST_F(ChannelWatchTest, RemoveTakesEveryWatchOfTheContextWhateverItsCallback) {
    ChannelWatch::Add("X.s", note, &a_);
    ChannelWatch::Add("X.s", note_too, &a_);
    ChannelWatch::Add("X.s", note, &b_);
    ChannelWatch::Add("X.s", note, &a_);
    ChannelWatch::Add("Y.s", note, &a_);
    // Two watches with note and one with note_too share the context; the watch of b_ and the one
    // on "Y.s" stay.
    EXPECT_EQ(3u, ChannelWatch::Remove("X.s", &a_));
    EXPECT_EQ(0u, ChannelWatch::Remove("X.s", &a_));
    EXPECT_EQ(0u, ChannelWatch::Remove("X.s", &c_));
    EXPECT_EQ(0u, ChannelWatch::Remove("Z.s", &a_));  // no list at all
    EXPECT_FALSE(ChannelWatch::Contains("X.s", &a_));
    EXPECT_TRUE(ChannelWatch::Contains("X.s", &b_));
    EXPECT_TRUE(ChannelWatch::Contains("Y.s", &a_));
    EXPECT_FALSE(ChannelWatch::Contains("Z.s", &a_));

    fire_gone({"X", "Y"});
    std::vector<Fired> expected = {{"X.s", &b_}, {"Y.s", &a_}};
    EXPECT_EQ(expected, fired);
}

TEST_F(ChannelWatchTest, NullAddressIsTheEmptyAddress) {
    ChannelWatch::Add(nullptr, note, &a_);
    ChannelWatch::Add("", note, &b_);
    EXPECT_TRUE(ChannelWatch::Contains("", &a_));
    EXPECT_TRUE(ChannelWatch::Contains(nullptr, &b_));
    // "BANK" does not equal the empty address, so a list of gone addresses leaves it alone.
    fire_gone({"BANK"});
    EXPECT_TRUE(fired.empty());
    // Here an address missing from the list counts as lost. The empty address does not start with
    // a dot, so it is not spared as ".ds" would be.
    fire(COMMSERV_NET_LOST, {"BANK"});
    std::vector<Fired> expected = {{"", &a_}, {"", &b_}};
    EXPECT_EQ(expected, fired);
}

TEST_F(ChannelWatchTest, ContainsAnswersFalseWhileFiring) {
    std::vector<bool> answers;
    action = [&](const char* address, void* context) {
        answers.push_back(ChannelWatch::Contains(address, context));  // its own, still listed
        answers.push_back(ChannelWatch::Contains("OTHER.s", &b_));    // not firing at all
    };
    ChannelWatch::Add("BANK.ds", note, &a_);
    ChannelWatch::Add("BANK.ds", note, &a_);
    ChannelWatch::Add("OTHER.s", note_too, &b_);
    fire_gone({"BANK"});
    // Two watches fire and each asks twice, giving four answers. All are false, even the first,
    // asked while the second watch of a_ is still in the list.
    EXPECT_EQ(std::vector<bool>(4, false), answers);
    action = nullptr;
    // The same question was answered false inside the callbacks; the watch was there all along.
    EXPECT_TRUE(ChannelWatch::Contains("OTHER.s", &b_));
}

TEST_F(ChannelWatchTest, CallbacksAddWatchesWhileFiring) {
    // The first callback adds a watch to its own address, which fires in the same pass, and one
    // to an address the notification does not name, which stays.
    action = [&](const char* address, void* context) {
        // Without this guard each call would append another watch to the address being fired, and
        // the pass would never end.
        if (context != &a_) return;
        ChannelWatch::Add(address, note, &b_);
        // "CALM.s" sorts after "BANK.ds", so the running pass still reaches the new entry, finds
        // it unlisted and keeps it.
        ChannelWatch::Add("CALM.s", note, &c_);
    };
    ChannelWatch::Add("BANK.ds", note, &a_);
    ChannelWatch::Add("BANK.ds", note, &c_);
    fire_gone({"BANK"});
    // The watch of b_ was appended behind c_, which was already waiting, so it runs last.
    std::vector<Fired> expected = {{"BANK.ds", &a_}, {"BANK.ds", &c_}, {"BANK.ds", &b_}};
    EXPECT_EQ(expected, fired);
    EXPECT_FALSE(ChannelWatch::Contains("BANK.ds", &b_));
    EXPECT_TRUE(ChannelWatch::Contains("CALM.s", &c_));
}

TEST_F(ChannelWatchTest, CallbacksRemoveWatchesWhileFiring) {
    // The first callback removes a later watch of its own address and the only watch of an
    // address that would fire later in the same pass: neither runs.
    std::vector<size_t> removed;
    action = [&](const char*, void* context) {
        // Only the first callback removes; the call for c_ would otherwise add two zeros to
        // removed.
        if (context != &a_) return;
        removed.push_back(ChannelWatch::Remove("A.s", &b_));
        // This empties the list of "B.s" but leaves its entry, which the pass later reaches and
        // drops without a call.
        removed.push_back(ChannelWatch::Remove("B.s", &c_));
    };
    ChannelWatch::Add("A.s", note, &a_);
    ChannelWatch::Add("A.s", note, &b_);
    ChannelWatch::Add("A.s", note, &c_);
    ChannelWatch::Add("B.s", note, &c_);
    fire_gone({"A", "B"});
    std::vector<Fired> expected = {{"A.s", &a_}, {"A.s", &c_}};
    EXPECT_EQ(expected, fired);
    EXPECT_EQ((std::vector<size_t>{1, 1}), removed);
    EXPECT_FALSE(ChannelWatch::Contains("B.s", &c_));
}

std::atomic<long> fired_count{0};

void count(const char*, void*) {
    ++fired_count;
}

TEST_F(ChannelWatchTest, EveryWatchAddedIsEitherRemovedOrFiredOnceAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    fired_count = 0;
    std::atomic<long> removed{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    // Sized before the threads start, so the element addresses used as contexts stay fixed.
    std::vector<int> contexts(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                ChannelWatch::Add("T.s", count, &contexts[t]);
                // Returns 1, or 0 when the main thread's notification fired the watch between the
                // two calls. A context has at most one watch listed at a time.
                removed += static_cast<long>(ChannelWatch::Remove("T.s", &contexts[t]));
            }
            --running;
        });
    }
    Record gone(COMMSERV_CLASS_SYSTEM, COMMSERV_ADDRESSES_GONE, {"T"});
    // Notifications run against the workers' calls until the last worker has finished its rounds.
    while (running > 0)
        ChannelWatch::OnSystemMsg(&gone.msg);
    for (std::thread& t : threads)
        t.join();
    // With the workers joined, a final pass counts any watch still listed.
    ChannelWatch::OnSystemMsg(&gone.msg);
    // 4 threads times 3000 rounds make 12000 watches. A lost watch would lower the sum, and one
    // both removed and fired would raise it.
    EXPECT_EQ(kThreads * kRounds, removed + fired_count);
}

}  // namespace
