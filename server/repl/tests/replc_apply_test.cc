// The replication client applying the server's answers for one input: the revision rules, the
// cut of REPLC_BEGIN, deletion markers and their runs, the checksum at the end, and the
// composite and packed forms; among them the runs and packed sizes that used to be trusted.
#include <gtest/gtest.h>

#include "server/repl/tests/replc_fixture.h"
#include "testing/tbl_recorder.h"

namespace {

class ReplcApply : public ReplcTest {
  protected:
    // A replication under way with Firm begun from revision 1.
    void begun(const std::string& extra = "") {
        client(extra);
        replc_start_replication();
        feed(begin("Firm"));
        take(0);
        sent_.clear();
    }
    struct Snapshot {
        Strings rows, markers;
        uint32_t next_rev, crc;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() {
        return {rows(firm_t()), markers(firm_t()), firm_t()->nextRev, firm_t()->input->crc};
    }
    // The levels of the alerts sent since the last call.
    std::vector<int> alert_levels() {
        std::vector<int> out;
        for (const SentMsg& s : take(LIBMSG_ALERT)) {
            EXPECT_EQ("ROOT.master", s.address);
            EXPECT_EQ(14, s.priority);
            out.push_back(s.body[5]);  // after "repl\0"
        }
        return out;
    }
};

TEST_F(ReplcApply, RowsFollowTheRevisionRules) {
    begun();
    feed(row("Firm", firm(1, 1, "A")));
    EXPECT_EQ(2u, firm_t()->nextRev);
    // An old revision is skipped; the same id at the next revision replaces the row.
    feed(row("Firm", firm(1, 1, "OLD")));
    feed(row("Firm", firm(1, 2, "NEW")));
    EXPECT_EQ((Strings{"1:2"}), rows(firm_t()));
    EXPECT_EQ(3u, firm_t()->nextRev);

    // A revision above the next one is refused; the first two of the process raise alerts.
    const Snapshot before = snapshot();
    const std::string out = capture([&] {
        for (uint32_t rev : {9u, 10u, 11u})
            feed(row("Firm", firm(2, rev, "B")));
    });
    EXPECT_EQ(before, snapshot());
    EXPECT_NE(std::string::npos, out.find("replc: big revision for input Firm: newRev=9 > nextRev=3"));
    EXPECT_EQ((std::vector<int>{192, 255}), alert_levels());

    // Ids and revisions outside 1..0x7FFFFFFF, and an id that a newer marker holds.
    feed(msg(REPLC_DELETED_ROW, kServer, "c44", "Firm", 5u, 3u));
    const Snapshot with_marker = snapshot();
    for (auto [id, rev] : {std::pair{0u, 4u}, {0x80000000u, 4u}, {5u, 4u}}) {
        SCOPED_TRACE(id);
        feed(row("Firm", firm(id, rev, "C")));
        EXPECT_EQ(with_marker, snapshot());
    }
}

TEST_F(ReplcApply, ABigSkippedRangeUsesUpTheAlerts) {
    begun();
    feed(msg(REPLC_SKIPPED, kServer, "c44", "Firm", 5u, 6u));
    EXPECT_EQ((std::vector<int>{255}), alert_levels());
    feed(row("Firm", firm(1, 9, "A")));
    EXPECT_TRUE(alert_levels().empty());
    EXPECT_EQ(1u, firm_t()->nextRev);
    feed(msg(REPLC_SKIPPED, kServer, "c44", "Firm", 1u, 6u));
    EXPECT_EQ(7u, firm_t()->nextRev);
}

TEST_F(ReplcApply, AFailedRowInModeALeavesTheTableAsBefore) {
    begun();
    feed(row("Firm", firm(1, 1, "SAME")));
    const Snapshot before = snapshot();
    // Passes the revision rules but collides with the unique name of row 1.
    const std::string out = capture([&] { feed(row("Firm", firm(2, 2, "SAME"))); });
    EXPECT_NE(std::string::npos, out.find("replc: cannot process REPLC_ROW from ROOT.ds/ for input Firm"));
    EXPECT_EQ(before, snapshot());
    // A body that is cut short never reaches the table.
    CoreMsg cut = msg(REPLC_ROW, kServer, "c44", "Firm", 2u, 2u);
    feed(std::move(cut));
    EXPECT_EQ(before, snapshot());
}

TEST_F(ReplcApply, BeginCutsRowsAndMarkersUpToItsRevision) {
    begun();
    for (uint32_t rev = 1; rev <= 250; ++rev)
        feed(row("Firm", firm(rev, rev, ("N" + std::to_string(rev)).c_str())));
    feed(msg(REPLC_DELETE_ROW_SEQ, kServer, "c444", "Firm", 300u, 251u, 150u));
    ASSERT_EQ(250u, rows(firm_t()).size());
    ASSERT_EQ(150u, markers(firm_t()).size());

    feed(begin("Firm", 340));  // rows up to 250 and markers up to 340 go
    EXPECT_TRUE(rows(firm_t()).empty());
    EXPECT_EQ(60u, markers(firm_t()).size());
    EXPECT_EQ("390:341", markers(firm_t()).front());
    EXPECT_EQ(401u, firm_t()->nextRev);
    EXPECT_EQ(recomputed(firm_t()), firm_t()->input->crc);

    feed(begin("Firm", 0x7FFFFFFF));
    EXPECT_TRUE(markers(firm_t()).empty());
    EXPECT_EQ(1u, firm_t()->nextRev);
    EXPECT_EQ(0u, firm_t()->input->crc);
}

TEST_F(ReplcApply, MarkerRunsAreCheckedAsAWhole) {
    for (const char* mode : {"A", "B"}) {
        SCOPED_TRACE(mode);
        trans_mode_ = mode;
        begun();
        feed(row("Firm", firm(7, 1, "A")));
        feed(msg(REPLC_DELETE_ROW_SEQ, kServer, "c444", "Firm", 7u, 2u, 2u));
        EXPECT_TRUE(rows(firm_t()).empty());
        EXPECT_EQ((Strings{"7:2", "8:3"}), markers(firm_t()));
        feed(msg(REPLC_DELETE_ROW_SEQ, kServer, "c444", "Firm", 20u, 4u, 0u));
        const Snapshot before = snapshot();
        EXPECT_EQ(4u, before.next_rev);

        // A count that runs past the id or revision space is refused before any marker of it.
        struct Case {
            uint32_t id, rev, count;
        } cases[] = {{0x7FFFFFFE, 4, 3}, {30, 4, 0x7FFFFFFF}, {30, 4, 0xFFFFFFFF}};
        for (const Case& c : cases) {
            const std::string out = capture([&] {
                feed(msg(REPLC_DELETE_ROW_SEQ, kServer, "c444", "Firm", c.id, c.rev, c.count));
            });
            EXPECT_NE(std::string::npos, out.find("replc: cannot process msg 0x8207 from ROOT.ds/: "
                                                  "incorrect id="))
                << out;
            EXPECT_EQ(before, snapshot());
        }
        stop();
        memstore_reset_for_test();
    }
}

TEST_F(ReplcApply, AWrongChecksumAtTheEndIsLoggedAndAlertedOncePerConnection) {
    begun();
    const std::string out = capture([&] { feed(end("Firm", 1234)); });
    EXPECT_NE(std::string::npos,
              out.find("replc: incorrect CRC for input Firm: 0x00000000, correct:0x000004D2"));
    EXPECT_EQ(REPLINPUT_COMPLETE, firm_t()->input->state);
    EXPECT_EQ((std::vector<int>{255}), alert_levels());
    feed(begin("Bond"));
    feed(end("Bond", 99));
    EXPECT_TRUE(alert_levels().empty());
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    repl_on_message(bare(0x8010).get());  // a connection notice re-arms the alert
    feed(begin("Firm"));
    feed(end("Firm", 1));
    EXPECT_EQ((std::vector<int>{255}), alert_levels());
}

TEST_F(ReplcApply, AWrongChecksumEndsTheProcessWhenSoConfigured) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    begun("[replerror]\nhandlecrcerror=1\n");
    feed(end("Bond", 0));  // a right checksum goes on
    EXPECT_EQ(REPLINPUT_COMPLETE, tables_[1]->input->state);
    EXPECT_EXIT(feed(end("Firm", 1)), ::testing::ExitedWithCode(13), "");
}

TEST_F(ReplcApply, CompositeAndPackedAnswersCarryTheSameMessages) {
    const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B");
    const uint32_t crc = Firm_desc.rec_hash(&a) + Firm_desc.rec_hash(&b);
    auto composite = [&] {
        return compound(REPLC_COMPOSITE_MSG, kServer, begin("Firm"), row("Firm", a),
                        bare(REPLC_CONTINUE_REPL),  // not of a composite: skipped
                        row("Firm", b), end("Firm", crc));
    };
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed);
        client();
        replc_start_replication();
        CoreMsg m = composite();
        if (packed) {
            CoreMsg p = bare(REPLC_COMPRESSED_MSG);
            ASSERT_RC_OK(msg_compose(p.get(), "4d", m->length, m->body, m->length));
            m = std::move(p);
        }
        const std::string out = capture([&] { feed(std::move(m)); });
        EXPECT_NE(std::string::npos, out.find("OnCompositeMsg: wrong submsg type 0x8222"));
        EXPECT_EQ((Strings{"1:1", "2:2"}), rows(firm_t()));
        EXPECT_EQ(REPLINPUT_COMPLETE, firm_t()->input->state);
        EXPECT_TRUE(alert_levels().empty());
        stop();
        memstore_reset_for_test();
    }
}

// In mode A each sub-message of a composite answer is a transaction of its own (a failed one
// rolls back alone); the store makes them durable together when every table writes the store at
// its commit (mode 2), and one at a time while a table writes it at once (mode 0).
TEST_F(ReplcApply, ACompositeIsOneStoreGroupWhileTheCacheWritesAtCommit) {
    const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B"), far = firm(3, 9, "FAR");
    for (const char* firm_mode : {"2", "0"}) {
        SCOPED_TRACE(firm_mode);
        client(std::string("[cache]\nFirm=") + firm_mode +
               "\nFirm_repl=2\nBond=2\nBond_repl=2\nReplReg=2\n");
        replc_start_replication();
        tbl_recorder_start();
        (void)capture([&] {
            feed(compound(REPLC_COMPOSITE_MSG, kServer, begin("Firm"), row("Firm", a),
                          row("Firm", far), row("Firm", b)));
        });
        Strings frame;
        for (const std::string& call : tbl_recorder_take())
            if (call.find(' ') == std::string::npos) frame.push_back(call);
        tbl_recorder_stop();
        const Strings each = {"begintrans", "commit", "begintrans", "commit",
                              "begintrans", "rollback", "begintrans", "commit"};
        Strings expected = each;
        if (firm_mode[0] == '2') {
            expected.insert(expected.begin(), "group_begin");
            expected.push_back("group_commit");
        }
        EXPECT_EQ(expected, frame);
        EXPECT_EQ((Strings{"1:1", "2:2"}), rows(firm_t()));
        stop();
        memstore_reset_for_test();
    }
}

// In mode B the long transaction is one store group while the cache writes at commit, so that the
// store sends its rows many to an INSERT; the group ends right after the transaction, whether it
// commits (the client turns online) or rolls back (a disconnection), and what follows is not held
// in it. A group that held only the rolled back transaction costs nothing when the store lost it
// meanwhile (its database went away): the client goes on.
TEST_F(ReplcApply, ModeBsLongTransactionIsOneStoreGroup) {
    const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B");
    const uint32_t crc = Firm_desc.rec_hash(&a) + Firm_desc.rec_hash(&b);
    trans_mode_ = "B";
    struct Case {
        bool online, store_lost;
    };
    for (const Case c : {Case{true, false}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "online " << c.online << ", store lost " << c.store_lost);
        client("[cache]\nFirm=2\nFirm_repl=2\nBond=2\nBond_repl=2\nReplReg=2\n");
        replc_start_replication();
        tbl_recorder_start();
        if (c.store_lost) tbl_recorder_fail("group_commit", 1, ERR_TBL_DB);
        feed_all(begin("Firm"), row("Firm", a), row("Firm", b));
        if (c.online)
            feed_all(end("Firm", crc), begin("Bond"), end("Bond", 0));
        else
            feed(bare(0x8011));
        Strings frame;
        for (const std::string& call : tbl_recorder_take())
            if (call.find(' ') == std::string::npos) frame.push_back(call);
        tbl_recorder_fail("", 0, CORE_OK);
        tbl_recorder_stop();
        // The client state's own transactions (started, then online or offline) come around it.
        EXPECT_EQ((Strings{"begintrans", "commit", "group_begin", "begintrans",
                           c.online ? "commit" : "rollback", "group_commit", "begintrans", "commit"}),
                  frame);
        EXPECT_EQ(c.online ? (Strings{"1:1", "2:2"}) : Strings{}, rows(firm_t()));
        stop();
        memstore_reset_for_test();
    }
}

TEST_F(ReplcApply, APackedAnswerWhoseSizeIsWrongIsRefused) {
    begun();
    CoreMsg inner = compound(REPLC_COMPOSITE_MSG, kServer, row("Firm", firm(1, 1, "A")));
    const Snapshot before = snapshot();
    for (uint32_t size : {inner->length + 1, inner->length - 1, 0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        CoreMsg p = bare(REPLC_COMPRESSED_MSG);
        ASSERT_RC_OK(msg_compose(p.get(), "4d", size, inner->body, inner->length));
        const std::string out = capture([&] { feed(std::move(p)); });
        EXPECT_NE(std::string::npos, out.find("OnCompressedMsg: msg_parse (error 0x80000203")) << out;
        EXPECT_EQ(before, snapshot());
    }
}

TEST_F(ReplcApply, AnswersForAnInputTheClientDoesNotHaveChangeNothing) {
    begun();
    const std::string out = capture([&] { feed(row("Nope", firm(1, 1, "A"))); });
    EXPECT_NE(std::string::npos, out.find("replc: unknown input 'Nope' in REPLC_ROW from ROOT.ds/"));
    EXPECT_TRUE(rows(firm_t()).empty());
}

}  // namespace
