// The replication client of a real data server on a real nats-server, with this test process in
// the part of its server ("ROOT.ds", in the group InfoSrc) or of a login outside that group: the
// request, the answers, the states in the log, live changes, and a fresh request whose next
// revisions and checksums show what the client's tables hold.
#include <gtest/gtest.h>

#include "common/msg_holder.h"
#include "schema/tables.h"
#include "server/ds/tests/ds_fixture.h"
#include "server/repl/repl_proto.h"
#include "testing/rc.h"
#include "testing/records.h"

namespace {

using namespace ds_testing;

class ReplClientProcess : public DataServer, public ::testing::WithParamInterface<const char*> {
  protected:
    // A client data server of this process's login.
    std::unique_ptr<Child> start_client(const char* server) {
        const std::string ini =
            ds_ini("client", std::string("server=") + server + "\nclient_trans_mode=" + GetParam() +
                                 "\n[inputs]\nequal_to_tables=1\n");
        return start({ini});
    }

    // Posts a record of code to the data server with the body of m.
    static void post_body(uint16_t code, const CoreMsg& m) {
        CarrowRecord r;
        r.msg.code = code;
        r.msg.priority = 4;
        CommServSetMsgToAddress(&r.msg, kDs);
        if (m->length) CommServMsgCompose(&r.msg, "%", static_cast<const void*>(m->body), m->length);
        ASSERT_EQ(CommServPostMsg(&r.msg), 1) << CommServGetLastError();
    }

    // Waits for the next REPLS_START after the ones seen so far; its inputs by name with their
    // next revisions ("Firm:1"), in request order.
    std::vector<std::string> next_request() {
        Seen s;
        const bool got = wait_until([&] {
            size_t n = 0;
            for (const Seen& x : Recorder::get().seen()) {
                if (x.code == REPLS_START && n++ == requests_) {
                    s = x;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(got) << "no request came:\n" << read_file(log_path());
        if (!got) return {};
        ++requests_;
        s.text.push_back('\0');  // the recorder drops the body's last 0 byte
        CoreMsg m;
        EXPECT_RC_OK(msg_set_body(m.get(), s.text.data(), static_cast<uint32_t>(s.text.size())));
        repl_start_head head{};
        EXPECT_RC_OK(repl_parse_start_head(m.get(), &head));
        EXPECT_EQ(80u, head.version);
        std::vector<std::string> inputs;
        CoreMsg sub;
        while (msg_compound_get(m.get(), sub.get()) == CORE_OK) {
            repl_start_input in{};
            EXPECT_RC_OK(repl_parse_start_input(sub.get(), &in));
            inputs.push_back(std::string(in.name) + ":" + std::to_string(in.next_rev));
        }
        return inputs;
    }

    // Answers a request: Firm from its next revision with rows (cut as given, checksum as given),
    // every other input unknown, then REPLC_CONTINUE_REPL.
    void answer(const std::vector<std::string>& inputs, uint32_t cut,
                const std::vector<Firm_rec>& rows, uint32_t crc) {
        for (const std::string& in : inputs) {
            const std::string name = in.substr(0, in.find(':'));
            CoreMsg m;
            if (name != "Firm") {
                ASSERT_RC_OK(repl_compose_name(m.get(), name.c_str()));
                post_body(REPLC_UNKNOWN_INPUT, m);
                continue;
            }
            ASSERT_RC_OK(repl_compose_begin(m.get(), {"Firm", cut, ""}));
            post_body(REPLC_BEGIN, m);
            for (const Firm_rec& r : rows) {
                CoreMsg row;
                ASSERT_RC_OK(repl_compose_row(row.get(), "Firm", &Firm_desc, &r));
                post_body(REPLC_ROW, row);
            }
            CoreMsg end;
            ASSERT_RC_OK(repl_compose_end(end.get(), {"Firm", crc}));
            post_body(REPLC_END, end);
        }
        post_body(REPLC_CONTINUE_REPL, CoreMsg());
    }

    static uint32_t crc_of(const std::vector<Firm_rec>& rows) {
        uint32_t crc = 0;
        for (const Firm_rec& r : rows)
            crc += Firm_desc.rec_hash(&r);
        return crc;
    }
    // A live REPLC_ONLINE compound adding the row.
    static CoreMsg live_add(const Firm_rec& r) {
        CoreMsg sub(REPLC_ONLINE_ADD, 0), m;
        EXPECT_RC_OK(repl_compose_row(sub.get(), "Firm", &Firm_desc, &r));
        EXPECT_RC_OK(msg_compound_add(m.get(), sub.get()));
        return m;
    }

    size_t requests_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, ReplClientProcess, ::testing::Values("A", "B"));

TEST_P(ReplClientProcess, ReplicatesFromItsServerAndFollowsLiveChanges) {
    auto ds = start_client("ROOT.ds");
    login("ROOT", "ds");
    // The connection notice starts the replication.
    std::vector<std::string> inputs = next_request();
    ASSERT_EQ(26u, inputs.size());
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "Firm:1"), inputs.end());
    ASSERT_TRUE(log_has("replc: client mode set to replicating"));

    const std::vector<Firm_rec> rows = {firm(1, 1, "A"), firm(2, 2, "B"), firm(3, 3, "C")};
    answer(inputs, REPL_CUT_ALL, rows, crc_of(rows));
    ASSERT_TRUE(log_has("replc: client mode set to online")) << read_file(log_path());
    expect_in_order({"replc: client mode set to replicating", "replc: client mode set to started",
                     "replc: client mode set to online"});

    // A live change is applied at once; a fresh replication then asks Firm from revision 5 and
    // the server's checksum over the four rows matches the client's.
    const Firm_rec added = firm(4, 4, "D");
    post_body(REPLC_ONLINE, live_add(added));
    ASSERT_TRUE(log_has("REPLC_ONLINE_ADD: input:Firm; id:4; rev:4"));
    post_body(REPLC_START_REPL, CoreMsg());
    inputs = next_request();
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "Firm:5"), inputs.end());
    std::vector<Firm_rec> all = rows;
    all.push_back(added);
    answer(inputs, 0, {}, crc_of(all));
    ASSERT_TRUE(wait_until([&] { return log_count("replc: client mode set to online") == 2; }))
        << read_file(log_path());
    EXPECT_EQ(0u, log_count("incorrect CRC"));
    EXPECT_EQ(stop(*ds), 0);
}

TEST_P(ReplClientProcess, AnswersAndChangesFromOutsideInfoSrcAreDropped) {
    auto ds = start_client("B@FIRM.ds");
    login("B@FIRM", "ds");
    std::vector<std::string> inputs = next_request();
    ASSERT_FALSE(inputs.empty());
    answer(inputs, REPL_CUT_ALL, {firm(1, 1, "A")}, crc_of({firm(1, 1, "A")}));
    post_body(REPLC_ONLINE, live_add(firm(2, 2, "B")));
    ASSERT_TRUE(log_has("replc: message 0x8220 from 'B@FIRM.ds/' without 'InfoSrc' privilege"))
        << read_file(log_path());
    EXPECT_TRUE(log_has("replc: message 0x8201 from 'B@FIRM.ds/' without 'InfoSrc' privilege"));
    EXPECT_EQ(0u, log_count("REPLC_BEGIN: input:"));
    EXPECT_EQ(0u, log_count("client mode set to online"));
    ds->send("EXIT");  // this login may not stop it from the network
    EXPECT_EQ(ds->wait_exit(), 0);
}

}  // namespace
