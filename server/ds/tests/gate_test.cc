// Master detection inside one process: records built here go through QService::OnMessage, and
// the table says which core message (if any) each one hands to the core, starting inactive.
#include "server/ds/gate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/msg_holder.h"
#include "platform/carrow/record_holder.h"
#include "server/ds/qservice.h"
#include "server/ds/transport.h"

namespace {

// The answers count only when the sender equals this whole address: the second case shows that
// another user, another service or an empty sender does not match.
constexpr const char* kGate = "GATE.gate";
// Negative, so it can't equal a 16-bit message code. Zero would not do, because the last case
// expects code 0 to reach the core.
constexpr int kNothing = -1;  // the record reaches no part of the core

// Runs the inherited OnMessage and overrides only the end of the path, so what would go to the
// core is kept in reached.
class GateService : public QService {
  public:
    explicit GateService(int detectmaster) { detectmaster_ = detectmaster; }
    const char* GetServiceName() override { return "t"; }
    // Keeps the last code only; the test must read it before passing in the next record.
    void OnCoreMsg(COREMSG* msg) override { reached = msg->code; }
    int reached = kNothing;
};

// Steps of a case share one active state, so the expected code depends on the steps before it:
// GATE_MASTER from the gate gives COREMSG_CONNECTED while inactive, but plain GATE_MASTER once
// active.
struct Step {
    uint8_t msg_class;
    uint16_t code;
    const char* sender;
    int reached;  // the core message's code, or kNothing
};

struct Case {
    const char* name;
    int detectmaster;
    std::vector<Step> steps;
};

constexpr uint8_t kSystem = COMMSERV_CLASS_SYSTEM;
constexpr uint8_t kOrdinary = COMMSERV_CLASS_ORDINARY;

TEST(GateFilter, AnswersAndNetworkNoticesSetTheActiveState) {
    // In the last case 0xFF12 arrives while active and gives nothing; the COREMSG_DISCONNECTED at
    // the following network loss proves that the state was still active.
    const Case cases[] = {
        {"standby first, then master",
         1,
         {{kOrdinary, GATE_STANDBY, kGate, GATE_STANDBY},
          {kOrdinary, GATE_MASTER, kGate, COREMSG_CONNECTED},
          {kOrdinary, GATE_STANDBY, kGate, COREMSG_DISCONNECTED}}},
        {"master from another address is no gate answer",
         1,
         {{kOrdinary, GATE_MASTER, "B@FIRM.gate", GATE_MASTER},
          {kOrdinary, GATE_MASTER, "GATE.other", GATE_MASTER},
          {kOrdinary, GATE_MASTER, "", GATE_MASTER},
          {kOrdinary, GATE_MASTER, kGate, COREMSG_CONNECTED}}},
        {"two masters in a row give one notice",
         1,
         {{kOrdinary, GATE_MASTER, kGate, COREMSG_CONNECTED},
          {kOrdinary, GATE_MASTER, kGate, GATE_MASTER}}},
        {"network notices leave the state to the gate",
         1,
         {{kSystem, COMMSERV_NET_REGAINED, "", kNothing},
          {kSystem, COMMSERV_NET_LOST, "", kNothing},
          {kOrdinary, GATE_MASTER, kGate, COREMSG_CONNECTED},
          {kSystem, COMMSERV_NET_REGAINED, "", kNothing},
          {kSystem, 0xFF12, "", COREMSG_DISCONNECTED},
          {kOrdinary, GATE_MASTER, kGate, COREMSG_CONNECTED},
          {kSystem, COMMSERV_NET_LOST, "", COREMSG_DISCONNECTED}}},
        {"without master detection the gate means nothing",
         0,
         {{kSystem, 0xFF12, "", kNothing},
          {kOrdinary, GATE_MASTER, kGate, GATE_MASTER},
          {kSystem, COMMSERV_NET_LOST, "", 0},
          {kSystem, COMMSERV_NET_REGAINED, "", COREMSG_CONNECTED},
          {kSystem, COMMSERV_NET_REGAINED, "", 0},
          {kOrdinary, GATE_STANDBY, kGate, GATE_STANDBY},
          {kSystem, 0xFF12, "", kNothing},
          {kSystem, COMMSERV_NET_LOST, "", COREMSG_DISCONNECTED}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The active state outlives the service object. Without this reset the second case, which
        // ends active, would make the third case's first GATE_MASTER come out as GATE_MASTER
        // instead of COREMSG_CONNECTED.
        CoreMsg reset;
        (void)qs_set_active(0, reset.get());
        gate_set_address(kGate);
        GateService service(c.detectmaster);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            CarrowRecord record;
            record.msg.msgClass = s.msg_class;
            record.msg.code = s.code;
            // A received record's address is its sender.
            ASSERT_EQ(CommServSetMsgToAddress(&record.msg, s.sender), 1);
            // Cleared before each step, or a record that reaches nothing would show the code of
            // the step before.
            service.reached = kNothing;
            (void)service.OnMessage(&record.msg, nullptr);
            EXPECT_EQ(service.reached, s.reached) << "step " << i;
        }
        gate_cleanup();
    }
}

}  // namespace
