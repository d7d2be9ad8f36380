// The replication client's states, requests and the server's answers about the whole
// replication, in both transaction modes; among them the answers that used to end the process
// in mode B or leave complete inputs empty.
#include <gtest/gtest.h>

#include "server/repl/tests/replc_fixture.h"

namespace {

class ReplcRequests : public ReplcTest, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        ReplcTest::SetUp();
        trans_mode_ = GetParam();
    }
    bool mode_b() const { return trans_mode_ == "B"; }
};

INSTANTIATE_TEST_SUITE_P(Modes, ReplcRequests, ::testing::Values("A", "B"));

TEST_P(ReplcRequests, AReplicationRunsThroughItsStates) {
    life_ = 9;
    client();
    EXPECT_EQ(REPL_OFFLINE, repl_client_state());
    replc_start_replication();
    EXPECT_EQ(REPL_REPLICATING, repl_client_state());
    EXPECT_EQ("replicating", stored_state());

    std::vector<SentMsg> reqs = take(REPLS_START);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("ROOT.ds", reqs[0].address);
    EXPECT_EQ(4, reqs[0].priority);
    // Version, life, retry.
    const std::vector<uint8_t> head = {80, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), reqs[0].body.begin()));
    EXPECT_EQ((std::vector<std::string>{"0"}), notes(NOTIFY_PROGRESS));
    EXPECT_EQ((std::vector<std::string>{"Replication: stage 1; waiting for data from server..."}),
              notes(NOTIFY_STATUS));

    const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B");
    feed(begin("Firm", 0x7FFFFFFF, "grp-1"));
    EXPECT_EQ(REPL_STARTED, repl_client_state());
    EXPECT_EQ(mode_b() ? 1 : 0, replc_in_long_trans());
    feed_all(row("Firm", a), row("Firm", b), msg(REPLC_DELETED_ROW, kServer, "c44", "Firm", 3u, 3u),
             msg(REPLC_SKIPPED, kServer, "c44", "Firm", 4u, 6u));
    EXPECT_EQ(7u, firm_t()->nextRev);
    feed(end("Firm", Firm_desc.rec_hash(&a) + Firm_desc.rec_hash(&b) + 3 + 3));
    EXPECT_EQ(REPL_STARTED, repl_client_state());
    feed(msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Bond"));

    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_EQ(0, replc_in_long_trans());
    EXPECT_EQ(0, repl_in_tbl_trans());
    EXPECT_EQ("online", stored_state());
    EXPECT_EQ((Strings{"1:1", "2:2"}), rows(firm_t()));
    EXPECT_EQ((Strings{"3:3"}), markers(firm_t()));
    EXPECT_EQ(recomputed(firm_t()), firm_t()->input->crc);
    char deps[64] = {};
    {
        InCacheTrans trans;
        EXPECT_RC_OK(repli_get_table_item(deps, sizeof deps, firm_t(), "group_dependencies", ""));
    }
    EXPECT_STREQ("grp-1", deps);
    const std::vector<std::string> status = notes(NOTIFY_STATUS);
    EXPECT_EQ("Replication: stage 1; receiving Firm", status.front());
    EXPECT_EQ("Replication completed", status.back());
    // Mode B sends what it notifies during the long transaction when a QUEUE part commits.
    EXPECT_EQ((std::vector<std::string>{"50", ""}), notes(NOTIFY_PROGRESS));
    const std::vector<SentMsg> orders = take(REPLC_START_REPL);
    ASSERT_EQ(1u, orders.size());
    EXPECT_EQ("KIDS.ds", orders[0].address);
    EXPECT_TRUE(take(LIBMSG_ALERT).empty());

    // Once online, a further REPLC_CONTINUE_REPL asks for nothing.
    feed(bare(REPLC_CONTINUE_REPL));
    EXPECT_EQ("(none)", last_request());
}

TEST_P(ReplcRequests, AnInputCutShortIsRequestedAgainFromItsNextRevision) {
    client();
    replc_start_replication();
    take(REPLS_START);
    // The block's end asks at once; the answer's REPLC_CONTINUE_REPL then asks for nothing.
    feed_all(begin("Firm"), row("Firm", firm(1, 1, "A")),
             msg(REPLC_END_BLOCK, kServer, "c", "Firm"));
    EXPECT_EQ("Firm:2 Bond:1", last_request());
    EXPECT_EQ(2u, g_replc.retry);
    feed(bare(REPLC_CONTINUE_REPL));
    EXPECT_EQ("(none)", last_request());
}

// A request sent again after a silence, whose first answer was only slow, is answered twice. Each
// answer's REPLC_CONTINUE_REPL used to ask for the next block, so the replication went on twice
// to its end; and an answer that came once the client was online set a complete input back to
// receiving, with every live change postponed in mode B.
TEST_P(ReplcRequests, ARequestSentAgainIsAnsweredTwiceAndTheReplicationGoesOnOnce) {
    client("request_timeout=2\n");
    auto ticks = [](int n) {
        for (int i = 0; i < n; ++i)
            repl_on_timer();
    };
    replc_start_replication();
    ticks(2);
    ASSERT_EQ(2u, take(REPLS_START).size());
    const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B");
    auto block = [&](const Firm_rec& r) {
        feed_all(begin("Firm", 0), row("Firm", r), msg(REPLC_END_BLOCK, kServer, "c", "Firm"),
                 bare(REPLC_CONTINUE_REPL));
    };
    block(a);
    EXPECT_EQ("Firm:2 Bond:1", last_request());
    std::string out = capture([&] { block(a); });
    EXPECT_NE(std::string::npos,
              out.find("replc: an answer to a request already replaced ended; no request "
                       "follows it"))
        << out;
    EXPECT_EQ("(none)", last_request());

    feed_all(begin("Firm", 0), row("Firm", b),
             end("Firm", Firm_desc.rec_hash(&a) + Firm_desc.rec_hash(&b)),
             bare(REPLC_CONTINUE_REPL));
    EXPECT_EQ("Bond:1", last_request());
    // The last request is sent again too, and both answers complete the replication.
    ticks(2);
    EXPECT_EQ("Bond:1", last_request());
    auto last = [&] { feed_all(begin("Bond", 0), end("Bond", 0), bare(REPLC_CONTINUE_REPL)); };
    last();
    ASSERT_EQ(REPL_ONLINE, repl_client_state());
    out = capture(last);
    EXPECT_NE(std::string::npos,
              out.find("replc: dropping an answer for input Bond that was not asked for"))
        << out;
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_EQ(REPLINPUT_COMPLETE, tables_[1]->input->state);
    EXPECT_EQ(0, replc_in_long_trans());
    EXPECT_EQ("(none)", last_request());
    EXPECT_EQ((Strings{"1:1", "2:2"}), rows(firm_t()));
}

// A composite answer that ends a block asks for the next block before its rows are applied, so
// that the server composes the next answer while the client applies this one; the answer's own
// REPLC_CONTINUE_REPL then asks for nothing. When the block does not apply whole, the answer to
// the request sent ahead of it is dropped and the next request asks from what the client holds.
TEST_P(ReplcRequests, AComposedBlockAsksForTheNextOneBeforeItsRowsAreApplied) {
    client();
    replc_start_replication();
    take(REPLS_START);
    sent_.clear();
    const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B"), c = firm(3, 3, "C"),
                   gap = firm(4, 7, "D"), late = firm(5, 5, "E");
    auto block = [&](std::initializer_list<const Firm_rec*> recs) {
        CoreMsg m = bare(REPLC_COMPOSITE_MSG);
        auto add = [&](CoreMsg sub) { EXPECT_RC_OK(msg_compound_add(m.get(), sub.get())); };
        add(begin("Firm", 0));
        for (const Firm_rec* r : recs)
            add(row("Firm", *r));
        add(msg(REPLC_END_BLOCK, kServer, "c", "Firm"));
        return m;
    };
    feed(block({&a, &b}));
    std::vector<SentMsg> sent = queue_recorder_take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(REPLS_START, sent.front().code);
    for (SentMsg& m : sent)
        sent_.push_back(std::move(m));
    EXPECT_EQ("Firm:3 Bond:1", last_request());
    EXPECT_EQ((Strings{"1:1", "2:2"}), rows(firm_t()));
    feed(bare(REPLC_CONTINUE_REPL));
    EXPECT_EQ("(none)", last_request());

    // A block that begins above what the client holds answers a request an earlier one
    // replaced (the client rolled back meanwhile, say): nothing is asked ahead of it, and the
    // request after it asks from what the client holds.
    std::string out = capture([&] { feed(block({&late})); });
    EXPECT_EQ("(none)", last_request());
    feed(bare(REPLC_CONTINUE_REPL));
    EXPECT_EQ("Firm:3 Bond:1", last_request());
    EXPECT_EQ((Strings{"1:1", "2:2"}), rows(firm_t()));

    // Revision 7 where 4 is next: the block fails after its request went out.
    out = capture([&] { feed(block({&c, &gap})); });
    EXPECT_EQ("Firm:8 Bond:1", last_request());
    EXPECT_NE(std::string::npos,
              out.find("replc: a block of input Firm failed; the answer to the request sent "
                       "ahead of it is dropped"))
        << out;
    feed(bare(REPLC_CONTINUE_REPL));
    EXPECT_EQ("(none)", last_request());
    const Firm_rec next = firm(6, 8, "F");
    out = capture([&] { feed_all(block({&next}), bare(REPLC_CONTINUE_REPL)); });
    EXPECT_EQ("Firm:4 Bond:1", last_request());
    EXPECT_EQ((Strings{"1:1", "2:2", "3:3"}), rows(firm_t()));
}

// Mode B used to commit a long transaction that was never begun when every input was unknown
// to the server, ending the process.
TEST_P(ReplcRequests, EveryInputUnknownToTheServerStillTurnsOnline) {
    client();
    replc_start_replication();
    feed_all(msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Firm"),
             msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Bond"));
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_EQ(0, repl_in_tbl_trans());
    EXPECT_EQ(0, repl_in_queue_trans());
    EXPECT_EQ("online", stored_state());
}

// A login notice in the middle of a replication used to begin a nested transaction in mode B.
TEST_P(ReplcRequests, ALoginNoticeDuringAReplicationEmptiesTheTablesAndAsksForEverything) {
    client();
    replc_start_replication();
    const Firm_rec a = firm(1, 1, "A");
    feed_all(begin("Firm"), row("Firm", a), end("Firm", Firm_desc.rec_hash(&a)), begin("Bond"));
    CoreMsg login(0x8020, 0);
    ASSERT_RC_OK(msg_compose(login.get(), "c", "OTHER"));
    repl_on_message(login.get());
    EXPECT_STREQ("OTHER", replc_get_loggedin_name());
    EXPECT_EQ(0, replc_in_long_trans());
    EXPECT_EQ(0, repl_in_tbl_trans());
    EXPECT_TRUE(rows(firm_t()).empty());
    take(REPLS_START);
    feed(bare(REPLC_CONTINUE_REPL));
    EXPECT_EQ("Firm:1 Bond:1", last_request());
}

// REPLC_WRONG_LIFE used to begin a nested transaction in mode B, and in both modes left the
// inputs complete before it marked complete over the emptied tables.
TEST_P(ReplcRequests, AWrongLifeEmptiesTheTablesAndAsksForEveryInputAgain) {
    life_ = 3;
    client();
    replc_start_replication();
    const Firm_rec a = firm(1, 1, "A");
    feed_all(begin("Firm"), row("Firm", a), end("Firm", Firm_desc.rec_hash(&a)), begin("Bond"),
             msg(REPLC_END_BLOCK, kServer, "c", "Bond"), bare(REPLC_CONTINUE_REPL));
    EXPECT_EQ("Bond:1", last_request());
    notes(NOTIFY_STATUS);

    feed(msg(REPLC_WRONG_LIFE, kServer, "4", 77u));
    EXPECT_EQ(77u, repl_life());
    uint32_t stored = 0;
    {
        InCacheTrans trans;
        EXPECT_RC_OK(repli_get_int(&stored, "repl", "life", 0));
    }
    EXPECT_EQ(77u, stored);
    EXPECT_TRUE(rows(firm_t()).empty());
    EXPECT_EQ(0, replc_in_long_trans());
    EXPECT_EQ("Firm:1 Bond:1", last_request());
    EXPECT_EQ("Synchronizing to server with different life 77", notes(NOTIFY_STATUS).front());

    // The next answers carry the new life and complete the replication afresh.
    feed_all(begin("Firm"), row("Firm", a), end("Firm", Firm_desc.rec_hash(&a)),
             msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Bond"));
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_EQ((Strings{"1:1"}), rows(firm_t()));
}

// Two requests sent with the old life are both answered REPLC_WRONG_LIFE: the second answer used
// to empty the database again, throwing away what the new replication had received.
TEST_P(ReplcRequests, AWrongLifeIsTakenOncePerLife) {
    life_ = 3;
    client();
    replc_start_replication();
    g_replc.out = 2;  // the first request and the same one sent again after a silence
    const std::string first = capture([&] { feed(msg(REPLC_WRONG_LIFE, kServer, "4", 77u)); });
    EXPECT_NE(std::string::npos, first.find("synchronizing life with server_life=77"));
    EXPECT_EQ("Firm:1 Bond:1", last_request());
    const Firm_rec a = firm(1, 1, "A");
    feed_all(begin("Firm"), row("Firm", a));

    const std::string second = capture([&] { feed(msg(REPLC_WRONG_LIFE, kServer, "4", 77u)); });
    EXPECT_EQ(std::string::npos, second.find("synchronizing life"));
    EXPECT_NE(std::string::npos,
              second.find("replc: life 77 already synchronized, REPLC_WRONG_LIFE ignored"));
    EXPECT_EQ("(none)", last_request());
    EXPECT_EQ(mode_b() ? 1 : 0, replc_in_long_trans());
    feed_all(end("Firm", Firm_desc.rec_hash(&a)), msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Bond"));
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_EQ((Strings{"1:1"}), rows(firm_t()));
}

TEST_P(ReplcRequests, AWrongVersionStopsTheClientForTheRestOfTheProcess) {
    client();
    replc_start_replication();
    feed(begin("Firm"));
    feed(msg(REPLC_WRONG_VERSION, kServer, "4", 81u));
    EXPECT_EQ(REPL_ERROR, repl_client_state());
    EXPECT_EQ("error", stored_state());
    EXPECT_EQ(0, replc_in_long_trans());
    EXPECT_EQ("Incorrect version of database structure: 80; server version: 81",
              notes(NOTIFY_STATUS).back());
    EXPECT_EQ((std::vector<std::string>{"Incorrect version of database structure: 80;\nServer "
                                        "version: 81.\nPlease wait for newer version of Data "
                                        "Server."}),
              notes(NOTIFY_USER));
    const std::string out = capture([&] { feed(row("Firm", firm(1, 1, "A"))); });
    EXPECT_NE(std::string::npos, out.find("replc: ignoring message REPLC_ROW from ROOT.ds/"));
    EXPECT_TRUE(rows(firm_t()).empty());
}

TEST_P(ReplcRequests, ABusyServerIsAskedAgain) {
    client();
    replc_start_replication();
    take(REPLS_START);
    notes(NOTIFY_STATUS);
    queue_recorder_calls();
    feed(bare(REPLC_SERVER_BUSY));
    // The notification is sent before the client waits to ask again, not with the new request.
    EXPECT_EQ(Strings{"send_now after 1"}, queue_recorder_calls());
    EXPECT_EQ("Server is busy, retrying replication later", notes(NOTIFY_STATUS).front());
    EXPECT_EQ("Firm:1 Bond:1", last_request());
    EXPECT_EQ(2u, g_replc.retry);
}

TEST_P(ReplcRequests, ADisconnectionStopsTheReplication) {
    client();
    replc_start_replication();
    feed_all(begin("Firm"), row("Firm", firm(1, 1, "A")));
    repl_on_message(bare(0x8011).get());
    EXPECT_EQ(REPL_OFFLINE, repl_client_state());
    EXPECT_EQ(0, repl_in_tbl_trans());
    // Mode B rolls back every row since the first REPLC_BEGIN; mode A committed each message.
    EXPECT_EQ(mode_b() ? Strings{} : Strings{"1:1"}, rows(firm_t()));
}

// A request or answer lost on the network (the server not yet back after a network restart)
// used to leave the client replicating for ever.
TEST_P(ReplcRequests, AReplicationWithoutAnswerAsksAgainAfterTheTimeOut) {
    client("request_timeout=3\n");
    auto ticks = [](int n) {
        for (int i = 0; i < n; ++i)
            repl_on_timer();
    };
    replc_start_replication();
    take(REPLS_START);
    ticks(2);
    feed_all(begin("Firm"), row("Firm", firm(1, 1, "A")));
    ticks(2);
    EXPECT_EQ("(none)", last_request());
    const std::string out = capture([&] { ticks(1); });
    EXPECT_NE(std::string::npos,
              out.find("replc: no answer from server 'ROOT.ds' for 3 s, requesting again"));
    EXPECT_EQ("Firm:2 Bond:1", last_request());
    EXPECT_EQ(mode_b() ? 1 : 0, replc_in_long_trans());
    EXPECT_EQ((Strings{"1:1"}), rows(firm_t()));

    // Online, or offline after a disconnection, nothing is waited for.
    feed_all(end("Firm", recomputed(firm_t())), msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Bond"));
    ASSERT_EQ(REPL_ONLINE, repl_client_state());
    ticks(10);
    repl_on_message(bare(0x8011).get());
    ticks(10);
    EXPECT_EQ("(none)", last_request());
}

// What the messaging library answers about the server's address in the test below.
int g_server_held = 1;
int server_held(const char*) {
    return g_server_held;
}

// A request that reached the server is not sent again before request_timeout: neither by the
// timer (it asked again after 1, 2, 4 s and the server answered every copy in full) nor by the
// start order of an intermediate node that came online after refusing the first request (the
// retry and the restart both went upstream). A request that cannot reach the server waits until
// its address is served.
TEST_P(ReplcRequests, ARequestThatReachedTheServerIsNotRepeatedBeforeTheTimeOut) {
    repl_install_presence(server_held);
    client("request_timeout=8\n");
    auto ticks = [](int n) {
        for (int i = 0; i < n; ++i)
            repl_on_timer();
    };
    g_server_held = 1;
    repl_on_message(bare(0x8010).get());
    EXPECT_EQ("Firm:1 Bond:1", last_request());
    ticks(7);
    EXPECT_EQ("(none)", last_request());
    feed(bare(REPLC_SERVER_BUSY));
    EXPECT_EQ("Firm:1 Bond:1", last_request());
    const std::string out = capture([&] { feed(bare(REPLC_START_REPL)); });
    EXPECT_NE(std::string::npos,
              out.find("replc: the request for these revisions is still to be answered; none sent"))
        << out;
    EXPECT_EQ("(none)", last_request());
    // Lost on the way after all: asked again after the time-out.
    ticks(7);
    EXPECT_EQ("(none)", last_request());
    ticks(1);
    EXPECT_EQ("Firm:1 Bond:1", last_request());
    // An answer begun makes the start order a new replication.
    feed_all(begin("Firm"), row("Firm", firm(1, 1, "A")));
    feed(bare(REPLC_START_REPL));
    EXPECT_EQ("Firm:2 Bond:1", last_request());

    // After a reconnection, while nobody serves the server's address nothing goes out; once it
    // is served the request goes out once.
    repl_on_message(bare(0x8011).get());
    g_server_held = 0;
    repl_on_message(bare(0x8010).get());
    ticks(3);
    EXPECT_EQ("(none)", last_request());
    g_server_held = 1;
    ticks(4);
    EXPECT_EQ(mode_b() ? "Firm:1 Bond:1" : "Firm:2 Bond:1", last_request());
    ticks(7);
    EXPECT_EQ("(none)", last_request());
    repl_install_presence(nullptr);
}

TEST_F(ReplcTest, ARequestTimeOutOfZeroNeverAsksAgain) {
    client("request_timeout=0\n");
    replc_start_replication();
    take(REPLS_START);
    for (int i = 0; i < 100; ++i)
        repl_on_timer();
    EXPECT_EQ("(none)", last_request());
    EXPECT_EQ(REPL_REPLICATING, repl_client_state());
}

TEST_F(ReplcTest, AConnectionNoticeStartsAReplicationOnlyFromTheParent) {
    struct Case {
        const char* extra;
        bool starts;
    } cases[] = {{"", true}, {"start_repl_on_connect=0\n", false}, {"parent=UP\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        client(c.extra);
        repl_on_message(bare(0x8010).get());
        EXPECT_EQ(c.starts ? REPL_REPLICATING : REPL_OFFLINE, repl_client_state());
        stop();
        memstore_reset_for_test();
    }
}

TEST_F(ReplcTest, InputsAreRequestedInTheOrderOfTheirKeys) {
    struct Case {
        const char* inputs;
        const char* request;
    } cases[] = {{"", "Firm:1 Bond:1"},
                 {"[inputs]\nBond=Bond\nFirm=Firm\n", "Bond:1 Firm:1"},
                 // Every key counts: one more before them moves Firm past the last slot.
                 {"[inputs]\nX=Y\nBond=Bond\nFirm=Firm\n", "Firm:1 Bond:1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs);
        client(std::string("use_inputs_order=1\n") + c.inputs);
        replc_start_replication();
        EXPECT_EQ(c.request, last_request());
        stop();
        memstore_reset_for_test();
    }
}

TEST_F(ReplcTest, ProgressIsThePercentageOfCompleteInputs) {
    client();
    struct Case {
        uint32_t inputs, open;
        const char* text;
    } cases[] = {{26, 13, "50"}, {3, 2, "33"}, {3, 0, ""}};
    for (const Case& c : cases) {
        replc_notify_progress(c.inputs, c.open);
        EXPECT_EQ((std::vector<std::string>{c.text}), notes(NOTIFY_PROGRESS));
    }
    stop();
    memstore_reset_for_test();
    client("notify=\n");
    replc_start_replication();
    EXPECT_TRUE(notes(NOTIFY_STATUS).empty());
}

}  // namespace
