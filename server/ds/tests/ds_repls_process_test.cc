// The data server's replication server as a real process on a real nats-server: it offers no
// outputs, so a master answers every requested input as unknown, checks version and life first,
// and a node whose own replication has not completed answers busy. This test process is the
// requesting child (logged in as ROOT, service "tester").
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/msg_holder.h"
#include "server/ds/tests/ds_fixture.h"
#include "server/repl/repl_proto.h"

namespace {

using namespace ds_testing;

std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

class ReplServerProcess : public DataServer {
  protected:
    // Runs the data server in mode and waits until it serves.
    std::unique_ptr<Child> run(const std::string& mode) {
        auto ds = start({ds_ini(mode, "server=ROOT.upstream\nclient_trans_mode=A\n")});
        login();
        await_service();
        return ds;
    }

    // Posts a REPLS_START with the inputs to the data server.
    static void request(uint32_t version, uint32_t life, const std::vector<const char*>& inputs) {
        CoreMsg body;
        ASSERT_EQ(CORE_OK, repl_compose_start_head(body.get(), {version, life, 1}));
        for (const char* name : inputs)
            ASSERT_EQ(CORE_OK, repl_compose_start_input(body.get(), {name, 1, ""}));
        CarrowRecord r;
        r.msg.code = REPLS_START;
        r.msg.priority = 4;
        ASSERT_EQ(CommServSetMsgToAddress(&r.msg, kDs), 1);
        ASSERT_EQ(CommServSetMsgBody(&r.msg, body->body, body->length), 1);
        ASSERT_EQ(CommServPostMsg(&r.msg), 1) << CommServGetLastError();
    }

    // Waits until the answer ending a request has come and returns the answers of the request as
    // "code text" lines (text as the recorder gives it: the body without its last 0 byte).
    static std::vector<std::string> answers(uint16_t last) {
        EXPECT_TRUE(Recorder::get().wait_for([&](const Seen& s) { return s.code == last; }))
            << "no answer 0x" << std::hex << last;
        std::vector<std::string> out;
        for (const Seen& s : Recorder::get().seen()) {
            if (s.code < 0x8200 || s.code > 0x82FF) continue;
            EXPECT_EQ(kDs, s.sender);
            EXPECT_EQ(REPL_ANSWER_PRIORITY, s.priority);
            char code[8];
            snprintf(code, sizeof code, "%04X", s.code);
            out.push_back(std::string(code) + " " + s.text);
        }
        Recorder::get().reset();
        return out;
    }
};

TEST_F(ReplServerProcess, AMasterAnswersEveryInputAsUnknown) {
    auto ds = run("master");
    request(80, 0, {"Quote", "Trade"});
    EXPECT_EQ((std::vector<std::string>{"8230 Quote", "8230 Trade", "8222 "}),
              answers(REPLC_CONTINUE_REPL));
    request(80, 0, {});
    EXPECT_EQ(std::vector<std::string>{"8222 "}, answers(REPLC_CONTINUE_REPL));
    request(79, 3, {"Quote"});
    EXPECT_EQ(std::vector<std::string>{"8231 " + le32(80).substr(0, 3)},
              answers(REPLC_WRONG_VERSION));
    request(80, 3, {"Quote"});
    // The life of a new database is 0.
    EXPECT_EQ(std::vector<std::string>{"8232 " + le32(0).substr(0, 3)}, answers(REPLC_WRONG_LIFE));
    EXPECT_EQ(stop(*ds), 0);
}

TEST_F(ReplServerProcess, ANodeStillReplicatingAnswersBusy) {
    auto ds = run("inter");
    request(80, 0, {"Quote"});
    EXPECT_EQ(std::vector<std::string>{"8223 "}, answers(REPLC_SERVER_BUSY));
    EXPECT_EQ(stop(*ds), 0);
}

}  // namespace
