// The online service of the data server as a real process: meridel with the client role, its
// tables loaded from a save file that this test writes through the engine, and subscriber
// processes (testing/online_subscriber.h) that speak the protocol to it byte by byte.
#include <gtest/gtest.h>

#include "server/ds/tests/ds_fixture.h"
#include "testing/online_subscriber.h"
#include "testing/table_files.h"

namespace {

using namespace ds_testing;
using namespace online_testing;

class OnlineProcess : public DataServer {
  protected:
    // The data server with the client role (its replication server is nobody), every table
    // offered online, the save file loaded.
    std::unique_ptr<Child> start_client() {
        return start({ds_ini("", "[repl]\nmode=client\nchildren=\nserver=GATE.up\n"
                                 "client_trans_mode=A\n"
                                       "[inputs]\nequal_to_tables=1\n[ds]\nsave_file=" +
                                           save_path() + "\n")});
    }
};

TEST_F(OnlineProcess, SubscribersOfTheDataServer) {
    TableFiles(folder()).write_with(save_path(), "A@FIRM", [](const auto& table) {
        for (Quote_rec r : {quote(1, "AAA", "X"), quote(2, "BBB", "Y"), quote(3, "CCC", "Z")})
            ASSERT_RC_OK(repl_add_rec(table(Quote_desc), &r));
    });
    auto ds = start_client();
    auto master = std::make_unique<Subscriber>(site_, "ROOT", "master");
    auto s = std::make_unique<Subscriber>(site_, "A@FIRM", "sub");
    ASSERT_TRUE(master->ready() && s->ready());

    // The scheme (asked until the data server is up): every table of the list, in name order.
    ASSERT_TRUE(wait_until([&] {
        s->request(kDs, SCHEME);
        return s->wait_answers(s->answers().size() + 1) &&
               s->answers().back().rfind("ANSWER", 0) == 0;
    })) << "the data server did not answer:\n" << read_file(log_path());
    const std::string scheme = s->answers().back();
    EXPECT_EQ(scheme.substr(0, 28), "ANSWER 0000 " + hex(Body().u32(80).u32(26)));
    EXPECT_EQ(scheme.substr(28, 28), hex(Body().text("Aggregate").u32(10)));
    s->clear();

    s->request(kDs, OPEN,
               open_body(9, 0, "Quote", "firm_name", "issue_name;firm_name", "BBB\x01", "", 1));
    ASSERT_TRUE(s->wait_records(1));
    EXPECT_EQ(s->lines(), std::vector<std::string>{show(
                              ERROR, error_body(9, "table 'Quote': incorrect recMin 'BBB\x01'"))});
    s->clear();
    s->request(kDs, OPEN,
               open_body(9, 0, "Quote", "firm_name", "issue_name;firm_name", "BBB\x01\x01", "", 1));
    ASSERT_TRUE(s->wait_records(4));
    EXPECT_EQ(s->lines(), (std::vector<std::string>{show(BEGIN, begin_body(9, 1, "c7")),
                                                    show(ADDROW, row(9, 3).text("Z")),
                                                    show(ADDROW, row(9, 2).text("Y")),
                                                    show(SYNCHRONIZED, id_body(9))}));
    ASSERT_TRUE(master->wait_records(1));
    EXPECT_EQ(master->lines(),
              std::vector<std::string>{show(
                  ALERT,
                  Body().text("online").u8(0).text("Service 'A@FIRM.sub' opened online connection"))});

    auto foreign = std::make_unique<Subscriber>(site_, "B@FIRM", "sub");
    foreign->request(kDs, OPEN, open_body(1, 0, "Quote", "", "issue_name;firm_name", "", "", 0));
    EXPECT_TRUE(log_has("ds: online request from 'B@FIRM.sub' ignored - foreign firm"));

    // Text commands still reach the interpreters; the stop removes the connections left.
    login();
    await_service();
    EXPECT_EQ(stop(*ds), 0);
    EXPECT_TRUE(log_has("online(A@FIRM.sub;9;Quote): removing all connections"))
        << read_file(log_path());
}

}  // namespace
