// The upstream tool as a real process on a real nats-server, with this test process as a raw
// messaging peer (logged in as ROOT, service "tester", so that it may give the tool commands):
// its command line, its commands, the live changes it publishes (bytes checked against layouts
// written out by hand), the script and the rate, requesters becoming targets, the record of
// notifications and alerts, and the central node's role.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "com/txmsg/codes.h"
#include "com/txmsg/txmsg.h"
#include "common/msg_holder.h"
#include "schema/tables.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/table_files.h"
#include "testing/upstream.h"
#include "tools/upstream/tests/expect_bytes.h"

namespace {

using namespace carrow_testing;
using namespace upstream_testing;

struct Received {
    uint16_t code;
    std::string sender;
    Bytes body;
};

std::mutex g_mu;
std::vector<Received> g_received;

uint32_t on_message(CommServMsg* msg, CommServMsg*) {
    if (msg == nullptr || msg->msgClass != COMMSERV_CLASS_ORDINARY) return COMMSERV_HANDLED;
    std::lock_guard lock(g_mu);
    g_received.push_back({msg->code, msg->address != nullptr ? msg->address : "",
                          Bytes(msg->body, msg->body + msg->bodyLength)});
    return COMMSERV_HANDLED;
}

std::vector<Received> received() {
    std::lock_guard lock(g_mu);
    return g_received;
}

// Waits until at least n live-change messages arrived; they, or fewer after the wait limit.
std::vector<Received> wait_received(size_t n) {
    wait_until([&] { return received().size() >= n; });
    return received();
}

class UpstreamProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard lock(g_mu);
        g_received.clear();
    }
    void TearDown() override { CommServClose(); }

    void login() {
        ASSERT_EQ(CommServOpenPath(site_.ini().c_str()), 1) << CommServGetLastError();
        ASSERT_EQ(CommServIdentify("ROOT", Site::password("ROOT").c_str(), ""), 1)
            << CommServGetLastError();
        ASSERT_EQ(CommServRegisterCallback("tester", on_message), 1) << CommServGetLastError();
    }
    // Posts a record of code with body to the tool.
    static void post(uint16_t code, const Bytes& body) {
        CarrowRecord r;
        r.msg.code = code;
        CommServSetMsgToAddress(&r.msg, Upstream::kAddress);
        CommServSetMsgBody(&r.msg, body.data(), static_cast<uint32_t>(body.size()));
        ASSERT_EQ(CommServPostMsg(&r.msg), 1) << CommServGetLastError();
    }
    static int stop(Upstream& up) {
        EXPECT_EQ(up.command("EXIT"), "*OK*");
        return up.child().wait_exit();
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = site_.dir() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    Site site_;
};

TEST_F(UpstreamProcess, HelpAndCommandLineErrors) {
    Child help({Upstream::program(), "--help"});
    EXPECT_EQ(help.line(), "usage: upstream [OPTIONS] INIFILE");
    EXPECT_EQ(help.wait_exit(), 0);
    for (std::vector<std::string> args : {std::vector<std::string>{Upstream::program()},
                                          {Upstream::program(), "--rate", "fast", "a.ini"}}) {
        Child bad(args);
        EXPECT_EQ(bad.wait_exit(), 2) << args.back();
    }
    // Another role than master: the start fails with the reason in the log.
    Upstream up(site_, {"--quotes", "5"}, "", "");
    login();
    EXPECT_EQ(stop(up), 0) << "a good start first";
    std::string ini;
    {
        std::ifstream in(up.ini());
        ini.assign(std::istreambuf_iterator<char>(in), {});
    }
    ini.replace(ini.find("mode=master"), 11, "mode=client");
    std::ofstream(up.ini()) << ini;
    Child client({Upstream::program(), std::filesystem::relative(up.ini()).string()});
    EXPECT_EQ(client.wait_exit(), 13);
    EXPECT_NE(up.log().find("upstream: [repl] mode must be \"master\" (it is \"client\")"),
              std::string::npos)
        << up.log();
}

TEST_F(UpstreamProcess, CommandsPublishCompoundsAndGroups) {
    Upstream up(site_, {"--issues", "5", "--quotes", "100", "--to", "ROOT.tester"});
    login();
    ASSERT_TRUE(up.ready()) << up.log();
    const std::string status = up.command("status");
    EXPECT_NE(status.find("Issue next_id=6 next_rev=6 crc=0x"), std::string::npos) << status;
    EXPECT_NE(status.find("Quote next_id=101 next_rev=101 crc=0x"), std::string::npos) << status;
    EXPECT_NE(status.find("targets=1"), std::string::npos) << status;

    EXPECT_EQ(up.command("add Firm name=F1"), "*OK* rev 1");
    std::vector<Received> got = wait_received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 0x8220);
    EXPECT_EQ(got[0].sender, "ROOT.master");
    EXPECT_EQ(got[0].body,
              Expect{}.sub(0x8210, Expect{}.text("Firm").bytes(firm_body(1, 1, "F1", 0)).b).b);

    // A group: REPLC_ONLINE_BEGIN, one message per change, REPLC_ONLINE_END. The update names
    // the row's revision before (1) and its record hash; its diff sets trade_on_off only.
    EXPECT_EQ(up.command("group update Firm 1 trade_on_off=1; delete Firm 1"), "*OK* rev 3");
    got = wait_received(5);
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[1].code, 0x8215);
    EXPECT_EQ(got[1].body, Bytes{});
    EXPECT_EQ(got[2].code, 0x8211);
    Firm_rec before;
    Firm_desc.rec_clear(&before);
    before.id = 1;
    before.rev = 1;
    strcpy(before.name, "F1");
    EXPECT_EQ(got[2].body, Expect{}
                               .text("Firm")
                               .u32(1)
                               .u32(1)
                               .u32(Firm_desc.rec_hash(&before))
                               .u32(2)
                               .u8(0x08)
                               .u8(1)
                               .u8(0)
                               .b);
    EXPECT_EQ(got[3].code, 0x8212);
    EXPECT_EQ(got[3].body, Expect{}.text("Firm").u32(1).u32(2).u32(3).b);
    EXPECT_EQ(got[4].code, 0x8216);
    // The deletion left the marker {1, 3}: the table's checksum is 1 + 3.
    EXPECT_EQ(up.command("crc Firm"), "0x00000004");

    EXPECT_EQ(up.command("update Firm 1 name=F2"), "ERROR Firm row 1: tbl: record not found");
    EXPECT_EQ(up.command("crc Nothing"), "unknown table 'Nothing'");
    EXPECT_EQ(up.command("to"), "to: address missing");
    EXPECT_EQ(stop(up), 0);
    EXPECT_EQ(received().size(), 5u) << "nothing sent for the refused command";
}

TEST_F(UpstreamProcess, OnlyTheAdminGroupGivesCommands) {
    Upstream up(site_, {"--to", "A@FIRM.tester"});
    login();
    ASSERT_TRUE(up.ready()) << up.log();
    ASSERT_EQ(CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), ""), 1)
        << CommServGetLastError();
    // The tool's own commands from the test process, now A@FIRM, are refused by name, as the
    // data server refuses its own; the frame's EXIT keeps the frame's answer.
    const std::pair<const char*, const char*> refusals[] = {
        {"add Firm name=X", "'add' command is not allowed"},
        {"status", "'status' command is not allowed"},
        {"busy 3", "'busy' command is not allowed"},
        {"to A@FIRM.x", "'to' command is not allowed"},
        {"EXIT", "*SYNTAX ERROR*"},
    };
    for (const auto& [command, answer] : refusals) {
        const std::string got =
            send_text(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, Upstream::kAddress, command);
        EXPECT_EQ(got, answer) << command;
    }
    // The fixture's commands come from a login of ROOT of its own.
    EXPECT_NE(up.command("status").find("targets=1"), std::string::npos);
    EXPECT_EQ(up.command("crc Firm"), "0x00000000") << "nothing was added";
    EXPECT_EQ(stop(up), 0);
}

TEST_F(UpstreamProcess, ScriptStartsWithTheFirstRequesterAndKeepsItsOrder) {
    const std::string script = write("changes.txt",
                                     "# three publications\n"
                                     "add Firm name=S1\n"
                                     "\n"
                                     "add Firm name=S2; update Firm 1 trade_on_off=1\n"
                                     "group delete Firm 2\n");
    Upstream up(site_, {"--script", script, "--rate", "50"});
    login();
    ASSERT_TRUE(up.ready()) << up.log();
    EXPECT_TRUE(received().empty()) << "nobody to publish to yet";
    // A replication request makes its sender a target.
    post(0x8101, Expect{}.u32(80).u32(0).u32(1).b);
    // The live changes, besides the answer to the request (REPLC_CONTINUE_REPL).
    std::vector<uint16_t> codes;
    wait_until([&] {
        codes.clear();
        for (const Received& r : received()) {
            if (r.code >= 0x8210 && r.code <= 0x8220) codes.push_back(r.code);
        }
        return codes.size() >= 5;
    });
    EXPECT_EQ(codes, (std::vector<uint16_t>{0x8220, 0x8220, 0x8215, 0x8212, 0x8216}));
    EXPECT_NE(up.log().find("upstream: publishing to 'ROOT.tester'"), std::string::npos);
    // The tool's own table followed: row 1 at revision 3, the marker {2, 4}.
    Firm_rec row;
    Firm_desc.rec_clear(&row);
    row.id = 1;
    row.rev = 3;
    strcpy(row.name, "S1");
    row.trade_on_off = 1;
    char crc[16];
    snprintf(crc, sizeof crc, "0x%08X", Firm_desc.rec_hash(&row) + 2 + 4);
    EXPECT_EQ(up.command("crc Firm"), crc);
    EXPECT_EQ(stop(up), 0);
}

TEST_F(UpstreamProcess, RandomChangesAtARate) {
    Upstream up(site_, {"--issues", "3", "--quotes", "50", "--trades", "10", "--rate", "100",
                        "--changes", "3", "--to", "ROOT.tester", "--seed", "9"});
    login();
    const std::vector<Received> got = wait_received(20);
    ASSERT_GE(got.size(), 20u) << up.log();
    for (const Received& r : got) {
        ASSERT_EQ(r.code, 0x8220);
        // Three sub-messages of the live-change codes, each naming its table.
        size_t at = 0, subs = 0;
        while (at + 6 <= r.body.size()) {
            const uint16_t code = static_cast<uint16_t>(r.body[at] | r.body[at + 1] << 8);
            uint32_t length = 0;
            memcpy(&length, &r.body[at + 2], 4);
            EXPECT_GE(code, 0x8210);
            EXPECT_LE(code, 0x8214);
            const std::string table(reinterpret_cast<const char*>(&r.body[at + 6]));
            EXPECT_TRUE(table == "Quote" || table == "Trade" || table == "Issue") << table;
            at += 6 + length;
            ++subs;
        }
        EXPECT_EQ(at, r.body.size());
        EXPECT_EQ(subs, 3u);
    }
    // Rate 0 stops the random changes: a publication given afterwards is the last message, and
    // the generated tables stay as they were.
    EXPECT_EQ(up.command("rate x"), "rate: a number from 0 to 1000000 missing");
    EXPECT_EQ(up.command("rate 0"), "*OK*");
    const std::string quotes = up.command("crc Quote");
    ASSERT_EQ(up.command("add Firm name=LAST").rfind("*OK* rev ", 0), 0u);
    auto last_is_firm = [] {
        const std::vector<Received> now = received();
        return !now.empty() && now.back().body.size() > 11 &&
               std::string(reinterpret_cast<const char*>(&now.back().body[6])) == "Firm";
    };
    ASSERT_TRUE(wait_until(last_is_firm));
    EXPECT_EQ(up.command("crc Quote"), quotes);
    EXPECT_TRUE(last_is_firm());
    // And a rate given again starts them again.
    const size_t before = received().size();
    EXPECT_EQ(up.command("rate 100"), "*OK*");
    EXPECT_GE(wait_received(before + 5).size(), before + 5);
    EXPECT_EQ(stop(up), 0);
}

TEST_F(UpstreamProcess, BusyAndAnotherVersionAreAnsweredBeforeTheTables) {
    Upstream up(site_, {"--busy", "2", "--db-version", "81"});
    login();
    ASSERT_TRUE(up.ready()) << up.log();
    const Bytes request = Expect{}.u32(80).u32(0).u32(1).b;
    for (int i = 0; i < 3; ++i)
        post(0x8101, request);
    std::vector<Received> got = wait_received(3);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].code, 0x8223) << "REPLC_SERVER_BUSY";
        EXPECT_EQ(got[i].body, Bytes{});
    }
    EXPECT_EQ(got[2].code, 0x8231) << "REPLC_WRONG_VERSION";
    EXPECT_EQ(got[2].body, Expect{}.u32(81).b);
    // The same from a command, and a request of the claimed version is not answered here.
    EXPECT_EQ(up.command("busy 1"), "*OK*");
    post(0x8101, request);
    post(0x8101, Expect{}.u32(81).u32(0).u32(2).b);
    post(0x8101, request);
    got = wait_received(5);
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[3].code, 0x8223);
    EXPECT_EQ(got[4].code, 0x8231);
    EXPECT_EQ(up.command("busy x"), "busy: a whole number from 0 to 4294967295 missing");
    EXPECT_EQ(stop(up), 0);
}

TEST_F(UpstreamProcess, BusyAnswersBeginAfterTheRequestsAnsweredAsUsual) {
    Upstream up(site_, {"--busy", "2", "--busy-after", "1", "--db-version", "81"});
    login();
    ASSERT_TRUE(up.ready()) << up.log();
    const Bytes request = Expect{}.u32(80).u32(0).u32(1).b;
    for (int i = 0; i < 4; ++i)
        post(0x8101, request);
    std::vector<Received> got = wait_received(4);
    ASSERT_EQ(got.size(), 4u);
    const uint16_t codes[] = {0x8231, 0x8223, 0x8223, 0x8231};  // version, busy, busy, version
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(got[i].code, codes[i]) << i;
    EXPECT_EQ(stop(up), 0);
}

// "NAME CODE" for each answer of a replication request, with the checksum of REPLC_END ("END
// Quote 0x...") and the value of the wrong-life answer.
std::vector<std::string> describe_answers(const std::vector<Received>& got) {
    std::vector<std::string> out;
    for (const Received& r : got) {
        const std::string name =
            r.body.empty() ? "" : std::string(reinterpret_cast<const char*>(r.body.data()));
        auto u32_at = [&](size_t at) {
            uint32_t v = 0;
            if (at + 4 <= r.body.size()) memcpy(&v, &r.body[at], 4);
            return v;
        };
        char hex[16];
        switch (r.code) {
            case 0x8201:
                out.push_back("BEGIN " + name);
                break;
            case 0x8202:
                out.push_back("ROW " + name);
                break;
            case 0x8206:
                snprintf(hex, sizeof hex, "0x%08X", u32_at(name.size() + 1));
                out.push_back("END " + name + " " + hex);
                break;
            case 0x8222:
                out.push_back("CONTINUE");
                break;
            case 0x8230:
                out.push_back("UNKNOWN " + name);
                break;
            case 0x8232:
                out.push_back("WRONG_LIFE " + std::to_string(u32_at(0)));
                break;
            default:
                snprintf(hex, sizeof hex, "0x%04X", r.code);
                out.push_back(hex);
        }
    }
    return out;
}

// A REPLS_START of version 80 with the inputs (name, next revision), no group dependencies.
Bytes start_request(uint32_t life, std::vector<std::pair<const char*, uint32_t>> inputs) {
    Expect e;
    e.u32(80).u32(life).u32(1);
    for (const auto& [name, next] : inputs)
        e.sub(0, Expect{}.text(name).u32(next).text("").b);
    return e.b;
}

TEST_F(UpstreamProcess, AnswersReplicationRequestsFromItsTables) {
    Upstream up(site_, {"--issues", "2", "--quotes", "3", "--life", "5"}, "msg_mode=0\n");
    login();
    ASSERT_TRUE(up.ready()) << up.log();
    const std::string issue_crc = up.command("crc Issue"), quote_crc = up.command("crc Quote");

    post(0x8101, start_request(0, {{"Issue", 1}}));
    std::vector<Received> got = wait_received(1);
    EXPECT_EQ(describe_answers(got), std::vector<std::string>{"WRONG_LIFE 5"});

    post(0x8101, start_request(5, {{"Issue", 1}, {"Nothing", 1}, {"Quote", 1}}));
    got = wait_received(12);
    EXPECT_EQ(describe_answers(got),
              (std::vector<std::string>{"WRONG_LIFE 5", "BEGIN Issue", "ROW Issue", "ROW Issue",
                                        "END Issue " + issue_crc, "UNKNOWN Nothing", "BEGIN Quote",
                                        "ROW Quote", "ROW Quote", "ROW Quote",
                                        "END Quote " + quote_crc, "CONTINUE"}));

    // A live change, then the request from the next revision brings the changed row and the
    // checksum the tool's table has now.
    EXPECT_EQ(up.command("update Quote 2 qty=7"), "*OK* rev 4");
    const std::string changed_crc = up.command("crc Quote");
    EXPECT_NE(changed_crc, quote_crc);
    post(0x8101, start_request(5, {{"Quote", 4}}));
    got = wait_received(17);
    ASSERT_GE(got.size(), 13u);
    EXPECT_EQ(got[12].code, 0x8220) << "the live change went to the requester";
    EXPECT_EQ(describe_answers({got.begin() + 13, got.end()}),
              (std::vector<std::string>{"BEGIN Quote", "ROW Quote", "END Quote " + changed_crc,
                                        "CONTINUE"}));
    EXPECT_EQ(stop(up), 0);
}

TEST_F(UpstreamProcess, ALongLogDoesNotStallTheTool) {
    // Generating thousands of rows traces far more than a pipe holds (64 KiB). The tool's output
    // goes to a pipe this test never reads, so a console copy of its log would block it.
    Upstream up(site_, {"--quotes", "3000"});
    login();
    ASSERT_TRUE(up.ready()) << up.log();
    EXPECT_EQ(up.command("status").rfind("Quote next_id=3001 next_rev=3001 crc=0x", 0), 0u);
    EXPECT_EQ(stop(up), 0);
}

TEST_F(UpstreamProcess, LoadsAnExportFileBeforeGenerating) {
    const std::string file = site_.dir() + "/tables.exp";
    TableFiles(site_.dir()).write(file, 3, 2);
    {
        Upstream up(site_, {"--load", file, "--quotes", "4"});
        login();
        ASSERT_TRUE(up.ready()) << up.log();
        const std::string status = up.command("status");
        EXPECT_NE(status.find("Firm next_id=4 next_rev=4"), std::string::npos) << status;
        EXPECT_NE(status.find("Bond next_id=3 next_rev=3"), std::string::npos) << status;
        EXPECT_NE(status.find("Quote next_id=5 next_rev=5"), std::string::npos) << status;
        EXPECT_EQ(up.command("delete Firm 2"), "*OK* rev 4");
        EXPECT_EQ(stop(up), 0);
    }
    CommServClose();
    Upstream missing(site_, {"--load", site_.dir() + "/none.exp"});
    EXPECT_EQ(missing.child().wait_exit(), 13);
    EXPECT_NE(missing.log().find("upstream: cannot load '" + site_.dir() + "/none.exp'"),
              std::string::npos)
        << missing.log();
}

TEST_F(UpstreamProcess, RecordsNotificationsAndAlerts) {
    Upstream up(site_, {});
    login();
    ASSERT_TRUE(up.ready()) << up.log();
    post(0x8701, Expect{}.text("Replication: stage 1; receiving Quote").b);
    post(0x8700,
         Expect{}.text("Incorrect version of database structure: 79;\nServer version: 80.").b);
    post(0x8340, Expect{}.text("repl").u8(255).text("incorrect CRC for input Quote").b);
    post(0x8702, Expect{}.text("50").b);
    EXPECT_EQ(up.wait_record("notify 0x8702"), "notify 0x8702 ROOT.tester 50");
    EXPECT_EQ(up.records(),
              (std::vector<std::string>{
                  "notify 0x8701 ROOT.tester Replication: stage 1; receiving Quote",
                  "notify 0x8700 ROOT.tester Incorrect version of database structure: "
                  "79;\\nServer version: 80.",
                  "alert ROOT.tester repl 255 incorrect CRC for input Quote",
                  "notify 0x8702 ROOT.tester 50"}));
    EXPECT_EQ(stop(up), 0);
}

}  // namespace

namespace {

// The tool is the central node too: a packed order to its own service and the crypto test to
// "check" are checked, answered and logged.
TEST_F(UpstreamProcess, PlaysTheCentralNode) {
    Upstream up(site_, {});
    login();
    ASSERT_TRUE(up.ready()) << up.log();
    ASSERT_EQ(CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), ""), 1)
        << CommServGetLastError();

    MsgOrder order;
    MsgOrder_clear(&order);
    CoreMsg packed;
    ASSERT_EQ(CORE_OK, MsgOrder_tomsg(packed.get(), &order));
    CarrowRecord request, reply;
    request.msg.code = 22;
    request.msg.priority = kTxmsgPriority;
    CommServSetMsgToAddress(&request.msg, Upstream::kAddress);
    CommServSetMsgBody(&request.msg, packed->body, packed->length);
    ASSERT_EQ(1, CommServSendMsg(&request.msg, &reply.msg)) << CommServGetReplyError(&reply.msg);
    CoreMsg answer;
    MsgReply parsed;
    ASSERT_EQ(CORE_OK, msg_set_body(answer.get(), reply.msg.body, reply.msg.bodyLength));
    ASSERT_EQ(CORE_OK, MsgReply_frommsg(&parsed, answer.get()));
    EXPECT_EQ(0, parsed.severity);
    EXPECT_STREQ("MsgOrder", parsed.text);
    EXPECT_STREQ("accepted", parsed.description);

    const std::string test = std::string("PSTART~\r\nTO~ROOT.master~\r\nUID~") +
                             std::string(32, 'A') + "~\r\nPTYPE~2074~\r\nCID~1~\r\nTYPE~PSIGNED~\r\n"
                             "SIGN~" + std::string(132, 'W') + "~\r\n~~\r\n" +
                             std::string(kCryptoTestText);
    CarrowRecord check, ok;
    check.msg.code = MSG_CRYPTO_TEST;
    CommServSetMsgToAddress(&check.msg, "ROOT.check");
    CommServSetMsgBody(&check.msg, test.data(), static_cast<uint32_t>(test.size()));
    ASSERT_EQ(1, CommServSendMsg(&check.msg, &ok.msg)) << CommServGetReplyError(&ok.msg);
    EXPECT_EQ(std::string("OK\0", 3),
              std::string(reinterpret_cast<const char*>(ok.msg.body), ok.msg.bodyLength));
    EXPECT_TRUE(wait_until([&] {
        return up.log().find("central: ROOT.check 0x8402 MsgCryptoTest from 'A@FIRM.tester': "
                             "accepted") != std::string::npos;
    })) << up.log();
    EXPECT_NE(std::string::npos,
              up.log().find("central: ROOT.master 0x0016 MsgOrder from 'A@FIRM.tester': accepted"));
    ASSERT_EQ(CommServIdentify("ROOT", Site::password("ROOT").c_str(), ""), 1);
    EXPECT_EQ(stop(up), 0);
}

}  // namespace
