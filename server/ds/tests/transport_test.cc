// The transport inside one process: a service whose core answers one code through queue_put,
// driven through QService::OnMessage with records built here (no network needed).
#include "server/ds/transport.h"

#include <string>

#include <gtest/gtest.h>

#include "common/msg_holder.h"
#include "platform/carrow/record_holder.h"
#include "server/ds/qservice.h"
#include "server/queue/queue.h"

namespace {

constexpr uint16_t kAsk = 0x8155;    // answered at once through queue_put
constexpr uint16_t kLater = 0x8156;  // answered with a sendId although nobody waits

class AnsweringService : public QService {
  public:
    const char* GetServiceName() override { return "t"; }
    void OnCoreMsg(COREMSG* msg) override {
        seen.push_back(*msg);
        if (msg->code != kAsk && msg->code != kLater) return;
        CoreMsg answer(0x8200, msg->priority);
        answer->sendId = msg->code == kLater ? 0x1234 : msg->sendId;
        ASSERT_EQ(answer.set_address("X.y"), CORE_OK);
        ASSERT_EQ(msg_compose(answer.get(), "c", "answer"), CORE_OK);
        put_result = queue_put(answer.get());
    }
    std::vector<COREMSG> seen;  // codes and send ids only (texts are freed)
    core_result put_result = 1;
};

// A record of the code; text() reads its body's one text.
struct Record : CarrowRecord {
    explicit Record(uint16_t code = 0) { msg.code = code; }
    std::string text() {
        const char* t = nullptr;
        return CommServMsgParse(&msg, "c", &t) ? t : "(none)";
    }
};

class Transport : public ::testing::Test {
  protected:
    void SetUp() override { qs_transport_install(&service_); }
    void TearDown() override { qs_transport_install(nullptr); }
    AnsweringService service_;
};

TEST_F(Transport, AnAnswerForAWaitingSenderFillsOnlyItsReply) {
    Record ask(kAsk), reply;
    service_.OnMessage(&ask.msg, &reply.msg);
    EXPECT_EQ(service_.put_result, CORE_OK);
    ASSERT_FALSE(service_.seen.empty());
    EXPECT_EQ(service_.seen.back().sendId, QS_WAITING_SEND_ID);
    EXPECT_EQ(reply.text(), "answer");

    // An answer made in a call without a waiting sender never answers the next request.
    Record later(kLater), other(0x8157), next;
    service_.OnMessage(&later.msg, nullptr);
    EXPECT_EQ(service_.seen.back().sendId, 0u);
    service_.OnMessage(&other.msg, &next.msg);
    EXPECT_EQ(next.text(), "(none)");
}

TEST_F(Transport, ActiveStateChangesBecomeNotices) {
    struct Step {
        int state;
        bool changed;
        uint16_t code;
    } steps[] = {{0, false, 0},
                 {1, true, COREMSG_CONNECTED},
                 {1, false, 0},
                 {0, true, COREMSG_DISCONNECTED}};
    for (const Step& s : steps) {
        CoreMsg msg;
        EXPECT_EQ(qs_set_active(s.state, msg.get()), s.changed) << s.state;
        if (s.changed) {
            EXPECT_EQ(msg->code, s.code);
        }
    }
}

TEST_F(Transport, PutMapsCodesAndClasses) {
    CoreMsg none(0x8200, 1);
    EXPECT_EQ(queue_put(none.get()), ERR_INVALID_PARAM) << "no address";
    CoreMsg empty(0x8200, 1);
    ASSERT_EQ(empty.set_address(""), CORE_OK);
    EXPECT_EQ(queue_put(empty.get()), ERR_INVALID_PARAM) << "empty address";
}

}  // namespace
