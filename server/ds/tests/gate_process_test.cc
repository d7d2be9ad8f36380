// Master detection with real processes: the data server runs with [queue] detectmaster on, and
// this test process plays its gate (logged in as GATE, service "gate"), answering its questions
// with GATE_MASTER or GATE_STANDBY. The active state shows in the data server's log as the
// core notices it makes ("qs: core_msg 0x8010" connected, "0x8011" disconnected).
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "server/ds/gate.h"
#include "server/ds/tests/ds_fixture.h"

namespace {

using namespace ds_testing;

constexpr const char* kConnected = "qs: core_msg 0x8010";
constexpr const char* kDisconnected = "qs: core_msg 0x8011";

class MasterDetection : public DataServer {
  protected:
    // The gate logs in first, so that the data server's first question reaches it.
    std::unique_ptr<Child> start_with_gate() {
        login("GATE", "gate");
        auto ds = start({ds_ini("master", "[queue]\ndetectmaster=1\ngate=GATE.gate\n")});
        await_service();
        return ds;
    }
    // How many records of the class and code this process received (from the sender, if any).
    static size_t received(uint8_t msg_class, uint16_t code, const char* sender = nullptr) {
        size_t n = 0;
        for (const Seen& s : Recorder::get().seen())
            n += s.msg_class == msg_class && s.code == code && (!sender || s.sender == sender);
        return n;
    }
    // The data server's questions seen so far.
    static size_t queries() { return received(COMMSERV_CLASS_ORDINARY, GATE_QUERY, kDs); }
    bool await_queries(size_t n) {
        return wait_until([&] { return queries() == n; });
    }
    // Answers as the gate and waits until the data server has handled the answer: the core
    // message it made is traced.
    void answer(uint16_t code, const char* made) {
        size_t before = log_count(made);
        CarrowRecord record;  // no body
        record.msg.code = code;
        CommServSetMsgToAddress(&record.msg, kDs);
        ASSERT_EQ(CommServPostMsg(&record.msg), 1) << CommServGetLastError();
        ASSERT_TRUE(wait_until([&] { return log_count(made) == before + 1; }))
            << "no '" << made << "' after the answer 0x" << std::hex << code << " in\n"
            << read_file(log_path());
    }
    // Stops the data server as its console would (the gate may not send it EXIT) and returns
    // its exit code.
    static int stop(Child& ds) {
        EXPECT_EQ(kill(ds.pid(), SIGTERM), 0);
        return ds.wait_exit();
    }
    // Waits for n more one-second timer calls of the data server.
    void await_timer_calls(size_t n) {
        size_t before = log_count("qs: timer");
        ASSERT_TRUE(wait_until([&] { return log_count("qs: timer") >= before + n; }));
    }
};

TEST_F(MasterDetection, MasterAndStandbyComeFromTheGate) {
    auto ds = start_with_gate();
    ASSERT_TRUE(await_queries(1)) << "the data server asks its gate when it is on the network";
    EXPECT_EQ(log_count(kConnected), 0u) << "inactive until the gate says master";

    answer(GATE_STANDBY, "qs: core_msg 0x0603");  // no change: an ordinary record
    answer(GATE_MASTER, kConnected);
    answer(GATE_MASTER, "qs: core_msg 0x0602");  // a second master changes nothing
    answer(GATE_STANDBY, kDisconnected);
    answer(GATE_MASTER, kConnected);
    EXPECT_EQ(log_count(kConnected), 2u);
    EXPECT_EQ(log_count(kDisconnected), 1u);
    EXPECT_EQ(queries(), 1u) << "asked only when the network comes";
    EXPECT_EQ(stop(*ds), 0);
}

TEST_F(MasterDetection, ASilentGateLeavesTheDataServerInactive) {
    auto ds = start_with_gate();
    ASSERT_TRUE(await_queries(1));
    // No time-out and no second question: seconds later it still serves, inactive.
    await_timer_calls(2);
    EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "hello"),
              "ds: unknown command 'hello'");
    EXPECT_EQ(log_count(kConnected), 0u) << read_file(log_path());
    EXPECT_EQ(queries(), 1u);
    EXPECT_EQ(stop(*ds), 0);
}

TEST_F(MasterDetection, NetworkLostMakesItStandbyAndTheGateIsAskedWhenItIsBack) {
    auto ds = start_with_gate();
    ASSERT_TRUE(await_queries(1));
    answer(GATE_MASTER, kConnected);

    site_.stop_server();
    ASSERT_TRUE(log_has(kDisconnected)) << "the network loss makes it standby";
    // The gate must be back on the network before the data server asks it again: a question
    // posted while the gate is away is lost, and nothing asks again. So the data server waits,
    // stopped, until the gate has reconnected.
    ASSERT_EQ(kill(ds->pid(), SIGSTOP), 0);
    size_t regained = received(COMMSERV_CLASS_SYSTEM, COMMSERV_NET_REGAINED);
    site_.start_server();
    ASSERT_TRUE(wait_until([&] {
        return received(COMMSERV_CLASS_SYSTEM, COMMSERV_NET_REGAINED) > regained;
    })) << "the gate is back";
    ASSERT_EQ(kill(ds->pid(), SIGCONT), 0);

    ASSERT_TRUE(await_queries(2)) << "the data server asks again when the network is back";
    EXPECT_EQ(log_count(kConnected), 1u) << "and stays standby until the gate answers";
    answer(GATE_MASTER, kConnected);
    EXPECT_EQ(stop(*ds), 0);
}

TEST_F(MasterDetection, WithoutAGateAddressItSaysSoAndStaysInactive) {
    login("GATE", "gate");
    auto ds = start({ds_ini("master", "[queue]\ndetectmaster=1\n")});
    await_service();
    EXPECT_TRUE(log_has("[queue] detectmaster is set but [queue] gate is empty"));
    // The question goes to the empty address, which is the data server itself.
    EXPECT_TRUE(log_has("qs: core_msg 0x0601")) << read_file(log_path());
    EXPECT_EQ(log_count(kConnected), 0u);
    EXPECT_EQ(queries(), 0u);
    EXPECT_EQ(stop(*ds), 0);
}

}  // namespace
