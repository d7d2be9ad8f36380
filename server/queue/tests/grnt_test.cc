// The out-queue over the recording transport: sending at once or at the commit, dropping on
// rollback, forwarding, the local lists and the buffer's growth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/msg_holder.h"
#include "server/queue/grnt.h"
#include "server/queue/queue.h"
#include "testing/queue_recorder.h"
#include "testing/rc.h"

namespace {

// Runs each test over a newly started recorder and out-queue, so that no message, list entry or
// buffer growth carries over from the test before.
class OutQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        // The recorder has to come first: grnt_startup and grnt_lists_init end in transport calls,
        // which return ERR_NOT_STARTED while none is installed.
        queue_recorder_start();
        ASSERT_RC_OK(grnt_startup());
        ASSERT_RC_OK(grnt_lists_init());
        // Reading the calls also empties the record, so the tests below can compare the whole list
        // without the two start-up entries.
        EXPECT_EQ((std::vector<std::string>{"put_startup", "get_startup"}), queue_recorder_calls());
    }
    void TearDown() override {
        grnt_lists_cleanup();
        grnt_cleanup();
        queue_recorder_stop();
    }

    // Puts a message with code to address; its body is the address text.
    static core_result put(uint16_t code, const char* address) {
        CoreMsg m(code, 4);
        EXPECT_RC_OK(m.set_address(address));
        EXPECT_RC_OK(msg_compose(m.get(), "c", address ? address : ""));
        // m ends with this function, so a held message survives only because grnt_put moved its
        // texts and body into the buffer.
        return grnt_put(m.get());
    }
    // Takes the recorded messages as "code>address", for example "1>A.ds"; a second call shows
    // only what was sent in between.
    static std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const SentMsg& m : queue_recorder_take())
            out.push_back(std::to_string(m.code) + ">" + m.address);
        return out;
    }
    using Lines = std::vector<std::string>;
};

TEST_F(OutQueue, OutsideATransactionPutsAtOnce) {
    EXPECT_RC_OK(put(1, "A.ds"));
    EXPECT_EQ(Lines{"1>A.ds"}, sent());
    EXPECT_RC(ERR_INVALID_PARAM, put(2, nullptr));
    // Makes the next put fail; the refused message is not recorded, which the empty list below
    // confirms.
    queue_recorder_fail_put(1, ERR_QUEUE);
    EXPECT_RC(ERR_QUEUE, put(3, "B.ds"));
    EXPECT_TRUE(sent().empty());
    EXPECT_RC_OK(grnt_forward("UP.ds"));
    EXPECT_EQ(Lines{"forward UP.ds"}, queue_recorder_calls());
}

TEST_F(OutQueue, HoldsMessagesInOrderUntilTheCommit) {
    ASSERT_RC_OK(grnt_begintrans());
    // The refused second begin leaves the first transaction open, so the puts below are still
    // held.
    EXPECT_RC(ERR_TRANS_IN_PROGRESS, grnt_begintrans());
    for (uint16_t code = 1; code <= 5; ++code)
        ASSERT_RC_OK(put(code, ("N" + std::to_string(code)).c_str()));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(5u, grnt_count());
    ASSERT_RC_OK(grnt_commit());
    EXPECT_EQ((Lines{"1>N1", "2>N2", "3>N3", "4>N4", "5>N5"}), sent());
    EXPECT_EQ(0, grnt_in_trans());
    EXPECT_RC(ERR_TRANS_NOT_STARTED, grnt_commit());
    EXPECT_RC(ERR_TRANS_NOT_STARTED, grnt_rollback());
}

TEST_F(OutQueue, RollbackDropsMessagesAndForwarding) {
    ASSERT_RC_OK(grnt_begintrans());
    ASSERT_RC_OK(put(1, "A"));
    ASSERT_RC_OK(grnt_forward("UP"));
    ASSERT_RC_OK(grnt_rollback());
    // The second, empty transaction shows that the rollback also cleared the forward address; a
    // leftover "UP" would go out with this commit.
    ASSERT_RC_OK(grnt_begintrans());
    ASSERT_RC_OK(grnt_commit());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(queue_recorder_calls().empty());
}

TEST_F(OutQueue, ForwardingWaitsForTheCommitAndTheLastAddressWins) {
    ASSERT_RC_OK(grnt_begintrans());
    ASSERT_RC_OK(grnt_forward("FIRST"));
    ASSERT_RC_OK(grnt_forward("SECOND"));
    EXPECT_TRUE(queue_recorder_calls().empty());
    ASSERT_RC_OK(grnt_commit());
    EXPECT_EQ(Lines{"forward SECOND"}, queue_recorder_calls());
}

TEST_F(OutQueue, ARefusedPutStopsTheOrdinaryMessagesButNotTheLocalLists) {
    struct Case {
        int fail_nth;  // 0: none fails
        Lines sent;
    };
    // fail_nth counts only puts that reach the transport. With 2, "A" is sent, FEEDBACK goes to
    // its list without a put, and "B" is the second put and is refused. With 1, "A" is refused and
    // "B" is not even tried.
    const Case cases[] = {{0, {"1>A", "3>B"}}, {1, {}}, {2, {"1>A"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_nth);
        ASSERT_RC_OK(grnt_begintrans());
        ASSERT_RC_OK(put(1, "A"));
        ASSERT_RC_OK(put(2, "FEEDBACK"));
        ASSERT_RC_OK(put(3, "B"));
        ASSERT_RC_OK(put(4, "CATALYST"));
        queue_recorder_fail_put(c.fail_nth, ERR_INVALID_PARAM);
        EXPECT_RC(c.fail_nth ? ERR_INVALID_PARAM : CORE_OK, grnt_commit());
        EXPECT_EQ(c.sent, sent());
        // Both local messages arrive in every case, CATALYST too, although it comes after the
        // refused put.
        for (uint16_t code : {2, 4}) {
            CoreMsg got;
            ASSERT_RC_OK(grnt_get(got.get()));
            EXPECT_EQ(code, got->code);
        }
        // Disarms the failure, so that the next case counts its puts from the start.
        queue_recorder_fail_put(0, CORE_OK);
    }
}

TEST_F(OutQueue, LocalListsAreServedFeedbackFirst) {
    CoreMsg three(3, 1), four(4, 1);
    // Code 4 is listed before 3 and CATALYST before FEEDBACK, so the expected 10, 20, 21, 3, 4 can
    // only come from the order of the lists, with arrival order kept inside each.
    ASSERT_RC_OK(grnt_put_local4(four.get()));
    ASSERT_RC_OK(grnt_put_local3(three.get()));
    ASSERT_RC_OK(grnt_begintrans());
    ASSERT_RC_OK(put(20, "CATALYST"));
    ASSERT_RC_OK(put(10, "FEEDBACK"));
    ASSERT_RC_OK(put(21, "CATALYST"));
    ASSERT_RC_OK(grnt_commit());
    EXPECT_TRUE(sent().empty());
    CoreMsg got;
    for (uint16_t code : {10, 20, 21, 3, 4}) {
        ASSERT_RC_OK(grnt_get(got.get()));
        EXPECT_EQ(code, got->code);
    }
    EXPECT_RC(ERR_INVALID_PARAM, grnt_get(got.get()));
    EXPECT_EQ(4, got->code);  // left as it was
    // A single "get" shows that the five reads before were served locally and only the sixth
    // reached the transport.
    EXPECT_EQ(Lines{"get"}, queue_recorder_calls());
}

TEST_F(OutQueue, TheBufferDoublesAndKeepsItsCapacity) {
    EXPECT_EQ(GRNT_INITIAL_CAPACITY, grnt_capacity());
    ASSERT_RC_OK(grnt_begintrans());
    // Puts 255 messages: the last finds 254 + 1 < 256 and leaves the capacity alone, while the
    // next one, number 256, doubles it.
    for (uint32_t i = 1; i < GRNT_INITIAL_CAPACITY; ++i)
        ASSERT_RC_OK(put(static_cast<uint16_t>(i), "A"));
    EXPECT_EQ(GRNT_INITIAL_CAPACITY, grnt_capacity());
    ASSERT_RC_OK(put(256, "A"));
    EXPECT_EQ(2 * GRNT_INITIAL_CAPACITY, grnt_capacity());
    ASSERT_RC_OK(grnt_commit());
    const std::vector<SentMsg> out = queue_recorder_take();
    ASSERT_EQ(256u, out.size());
    // Codes 1 to 256 in order show that the entries collected before the growth survived it.
    for (uint32_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(i + 1, out[i].code);
    ASSERT_RC_OK(grnt_begintrans());
    ASSERT_RC_OK(grnt_rollback());
    EXPECT_EQ(2 * GRNT_INITIAL_CAPACITY, grnt_capacity());
}

// Uses no fixture, since that would install the recorder.
TEST(QueueTransport, WithoutATransportNothingLeaves) {
    const queue_transport* before = queue_install(nullptr);
    CoreMsg m(1, 1);
    EXPECT_RC(ERR_NOT_STARTED, queue_put(m.get()));
    EXPECT_RC(ERR_NOT_STARTED, grnt_startup());
    // grnt_startup made its buffer before the transport refused, so it still has to be released.
    grnt_cleanup();
    queue_install(before);
}

}  // namespace
