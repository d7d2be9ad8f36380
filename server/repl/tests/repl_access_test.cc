// Table access and the master-mode operations: cursors block by block, snapshots, the write
// operations with the engine's ids and revisions, truncation, the daily purge of old markers and
// moving the oldest rows to new revisions.
#include <gtest/gtest.h>

#include "testing/repl_env.h"

namespace {

// Works table access through its calls and checks both what a caller gets back and what the table
// keeps: rows, deletion markers, nextID and nextRev. A test starts an engine with start(), finds
// its tables in tables_ in the order of the descriptions it gave, and wraps its access in a
// transaction, since access outside one is refused. add_news() fills a table, and walk() reads it
// back through a cursor for comparison with range().
class ReplAccess : public ReplEnv {
  protected:
    // News rows with ids 1..n and revisions 100 + id, added by the client path.
    void add_news(REPLTBL* t, uint32_t n) {
        repl_begintrans(REPL_TBL);
        for (uint32_t id = 1; id <= n; ++id) {
            News_rec r;
            News_desc.rec_clear(&r);
            r.id = id;
            // Revisions are kept apart from the ids, so a walk by revision needs other bounds than
            // a walk by id: ids 5 to 11 carry revisions 105 to 111.
            r.rev = 100 + id;
            ASSERT_RC_OK(repli_add_rec(t, &r));
        }
        repl_commit(REPL_TBL);
    }
    // The ids a cursor walks.
    static std::vector<uint32_t> walk(REPLTBL* t, int32_t index, const void* lower,
                                      const void* upper, uint32_t flags) {
        std::vector<uint32_t> out;
        repl_cursor_ptr c;
        EXPECT_RC_OK(repl_create_cursor(&c, t, index, lower, upper, flags));
        // The check above does not leave the function when it fails, so a cursor that was not
        // created has to be caught here before it is used.
        if (!c) return out;
        for (const void* rec = repl_cursor_rec(c.get()); rec; rec = repl_cursor_rec(c.get())) {
            // The first four bytes of a record are taken as its id, so this helper suits only
            // record types that begin with their id.
            out.push_back(*static_cast<const uint32_t*>(rec));
            EXPECT_RC_OK(repl_cursor_next(c.get()));
        }
        return out;
    }
    static std::vector<uint32_t> range(uint32_t from, uint32_t to) {
        std::vector<uint32_t> out;
        // Counts up or down depending on which end is larger: range(23, 1) gives 23, 22 and so on
        // to 1. A descending range has to end above 0, because i is unsigned and i >= 0 would hold
        // forever.
        for (uint32_t i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i)
            out.push_back(i);
        return out;
    }
};

TEST_F(ReplAccess, CursorBlocksFollowTheRecordSize) {
    start("client", {&News_desc, &Firm_desc, &Bond_desc});
    repl_begintrans(REPL_TBL);
    // A block holds as many whole records as fit in 65536 bytes, rounded down: 7 News, 35 Firm and
    // 2340 Bond rows. The order has to match the descriptions given to start().
    const uint32_t expected[] = {65536 / 8756, 65536 / 1868, 65536 / 28};
    for (size_t i = 0; i < tables_.size(); ++i) {
        repl_cursor_ptr c;
        ASSERT_RC_OK(repl_create_cursor(&c, tables_[i], 0, nullptr, nullptr, 0));
        EXPECT_EQ(expected[i], repl_cursor_block_size(c.get()));
        // On an empty table the cursor is created without error and has no current record from the
        // beginning.
        EXPECT_EQ(nullptr, repl_cursor_rec(c.get()));
    }
    repl_commit(REPL_TBL);
}

TEST_F(ReplAccess, CursorReturnsEveryRowOnceAcrossBlocks) {
    start("client", {&News_desc});
    REPLTBL* t = tables_[0];  // blocks of 7
    // 23 rows make three full blocks of 7 and a last one of 2, so a whole walk crosses full blocks
    // and ends in a partial one.
    add_news(t, 23);
    News_rec lo, hi;
    News_desc.rec_clear(&lo);
    News_desc.rec_clear(&hi);
    lo.id = 5;
    hi.id = 18;
    struct Case {
        const char* what;
        int32_t index;
        const void* lower;
        const void* upper;
        uint32_t flags;
        std::vector<uint32_t> ids;
    };
    News_rec seven = lo;
    seven.id = 7;
    // Index 1 goes by revision, so its bounds carry the revisions add_news() gave to ids 5 and 11.
    News_rec lo_rev = lo, hi_rev = hi;
    lo_rev.rev = 105;
    hi_rev.rev = 111;
    // Both bounds are inclusive, and a null bound leaves that side open. The lower bound stays the
    // smaller key in descending order too: 5 and 18 with CTBL_DESCENDING give 18 down to 5, which
    // is 14 rows or two full blocks.
    const Case cases[] = {
        {"whole table", 0, nullptr, nullptr, 0, range(1, 23)},
        {"lower and upper key", 0, &lo, &hi, 0, range(5, 18)},
        {"exactly one block", 0, &lo, nullptr, 0, range(5, 23)},
        {"exactly one block's worth", 0, nullptr, &seven, 0, range(1, 7)},
        {"descending", 0, nullptr, nullptr, CTBL_DESCENDING, range(23, 1)},
        {"descending range", 0, &lo, &hi, CTBL_DESCENDING, range(18, 5)},
        {"by revision", 1, &lo_rev, &hi_rev, 0, range(5, 11)},
    };
    repl_begintrans(REPL_TBL);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.ids, walk(t, c.index, c.lower, c.upper, c.flags));
    }
    const std::string out = capture([&] {
        repl_cursor_ptr c;
        EXPECT_RC(ERR_INVALID_PARAM, repl_create_cursor(&c, t, 2, nullptr, nullptr, 0));
        EXPECT_EQ(nullptr, c);
    });
    EXPECT_NE(std::string::npos,
              out.find("repli: error in create_cursor: index News#2 is not unique"));
    // Rolled back rather than committed, because a commit stops the process once an error has been
    // noted in the transaction.
    repl_rollback(REPL_TBL);
}

TEST_F(ReplAccess, AccessNeedsAnInitialisedTableAndATransaction) {
    start("master", {&Bond_desc});
    REPLTBL* t = tables_[0];
    Bond_rec r = bond(1, 0);
    int32_t found = 0;
    EXPECT_RC(ERR_TRANS_NOT_STARTED, repl_get_rec(t, 0, &r, &found));
    EXPECT_RC(ERR_TRANS_NOT_STARTED, repl_add_rec(t, &r));
    // The refused add consumed no id.
    EXPECT_EQ(1u, t->nextID);
    repl_begintrans(REPL_TBL);
    for (uint32_t i = 0; i < 5; ++i) {
        // The record goes in with id and revision 0, and the call writes the assigned numbers back
        // into it.
        Bond_rec add = bond(0, 0);
        ASSERT_RC_OK(repl_add_rec(t, &add));
        EXPECT_EQ(i + 1, add.id);
        EXPECT_EQ(i + 1, add.rev);
    }
    repl_snapshot_t snap{};
    // Descending by revision with a limit of 2 gives the two newest rows, revisions 5 and 4.
    ASSERT_RC_OK(repl_snapshot(t, 1, nullptr, nullptr, CTBL_DESCENDING, 2, &snap));
    ASSERT_EQ(2u, snap.count);
    EXPECT_EQ(5u, static_cast<Bond_rec*>(snap.data)[0].rev);
    repl_free_snapshot(&snap);
    // A limit of 0 means no limit. The data is a plain array of ids here, not of records, so it is
    // read through another type than the snapshot before it.
    ASSERT_RC_OK(repl_snapshot_ids(t, 0, nullptr, nullptr, 0, 0, &snap));
    EXPECT_EQ(5u, snap.count);
    EXPECT_EQ(3u, static_cast<uint32_t*>(snap.data)[2]);
    repl_free_snapshot(&snap);
    Bond_rec first{}, last{};
    ASSERT_RC_OK(repl_get_first(t, 0, nullptr, nullptr, &first, &found));
    ASSERT_RC_OK(repl_get_last(t, 0, nullptr, nullptr, &last, &found));
    EXPECT_EQ(1u, first.id);
    EXPECT_EQ(5u, last.id);
    ASSERT_RC_OK(repl_check_rec(t, &last));
    uint32_t in_store = 0;
    // A lambda without captures converts to a plain function pointer, so the counter travels
    // through the context argument. Returning 1 lets the enumeration go on to the next row.
    auto count = [](int32_t, const void*, void* context) {
        ++*static_cast<uint32_t*>(context);
        return 1;
    };
    ASSERT_RC_OK(repl_enum_db(t, count, &in_store));
    EXPECT_EQ(5u, in_store);
    repl_commit(REPL_TBL);

    // A table not initialised is refused and the refusal is noted.
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repl_deinit_table(t));
    const std::string out =
        capture([&] { EXPECT_RC(ERR_INVALID_PARAM, repl_get_rec(t, 0, &r, &found)); });
    EXPECT_NE(std::string::npos, out.find("repl: table Bond not inited"));
    EXPECT_RC(ERR_INVALID_PARAM, repl_first_error());
    repl_rollback(REPL_TBL);
    // A new transaction is needed to initialise the table again, because the previous one carried
    // the noted refusal and had to be rolled back.
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repl_init_table(t));
    repl_commit(REPL_TBL);
}

TEST_F(ReplAccess, MasterWritesGiveOutIdsAndRevisionsOnce) {
    start("master", {&Firm_desc});
    REPLTBL* t = tables_[0];
    repl_begintrans(REPL_TBL);
    // The 77s are ignored: in master mode the engine gives out both numbers, so the rows become
    // 1:1 and 2:2.
    Firm_rec a = firm(77, 77, "A"), b = firm(0, 0, "B");
    ASSERT_RC_OK(repl_add_rec(t, &a));
    ASSERT_RC_OK(repl_add_rec(t, &b));
    EXPECT_EQ((Strings{"1:1", "2:2"}), rows(t));
    // Updating a row with identical content succeeds without taking a revision, so nextRev stays
    // at 3.
    Firm_rec same = a;
    ASSERT_RC_OK(repl_update_rec(t, 0, &same));
    EXPECT_EQ(3u, t->nextRev);
    Firm_rec changed = firm(99, 0, "A");  // found by name: the id stays the stored one
    changed.trade_on_off = 1;
    ASSERT_RC_OK(repl_update_rec(t, 2, &changed));
    EXPECT_EQ(1u, changed.id);
    EXPECT_EQ(3u, changed.rev);
    Firm_rec key = firm(2, 0, "");
    ASSERT_RC_OK(repl_delete_rec(t, 0, &key));
    EXPECT_EQ(Strings{"1:3"}, rows(t));
    EXPECT_EQ(Strings{"2:4"}, markers(t));
    // Revisions taken so far are 1 and 2 for the adds, 3 for the update and 4 for the deletion
    // marker. The failed delete takes 5, which leaves nextRev at 6.
    Firm_rec missing = firm(50, 0, "");
    EXPECT_RC(ERR_TBL_NOT_FOUND, repl_delete_rec(t, 0, &missing));
    EXPECT_EQ(6u, t->nextRev);  // consumed although the row was missing
    Firm_rec bad = firm(0, 0, "bad\x01");
    const std::string out = capture([&] { EXPECT_NE(CORE_OK, repl_add_rec(t, &bad)); });
    EXPECT_NE(std::string::npos,
              out.find("repl: incorrect record to move to Firm (error in field 2: name)"));
    repl_rollback(REPL_TBL);
    // The rollback takes the counters back along with the rows, so numbers handed out in this
    // transaction will be given out again.
    EXPECT_EQ(1u, t->nextID);
    EXPECT_EQ(1u, t->nextRev);
}

TEST_F(ReplAccess, MasterOperationsOutsideMasterMode) {
    start("client", {&Firm_desc});
    REPLTBL* t = tables_[0];
    struct Case {
        const char* op;
        std::function<core_result()> call;
        core_result result;
    };
    Firm_rec r = firm(1, 1, "A");
    // An arbitrary value that shows at the end whether the refused repl_daily_tasks wrote to its
    // output.
    int32_t done = 7;
    // Truncation and the daily tasks log the refusal but return CORE_OK, unlike the other
    // operations here.
    const Case cases[] = {
        {"repl_add_rec", [&] { return repl_add_rec(t, &r); }, ERR_INVALID_PARAM},
        {"repl_update_rec", [&] { return repl_update_rec(t, 0, &r); }, ERR_INVALID_PARAM},
        {"repl_delete_rec", [&] { return repl_delete_rec(t, 0, &r); }, ERR_INVALID_PARAM},
        {"repl_truncate_table", [&] { return repl_truncate_table(t); }, CORE_OK},
        {"repl_daily_tasks", [&] { return repl_daily_tasks(10, &done); }, CORE_OK},
        {"repl_update_old_revisions", [&] { return repl_update_old_revisions(t, 5); },
         ERR_INVALID_PARAM},
        {"repl_replicate_all", [] { return repl_replicate_all(); }, ERR_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Each operation gets its own transaction, so that repl_first_error() reports this case
        // and not an earlier one. A refusal returned as CORE_OK leaves no noted error.
        repl_begintrans(REPL_TBL);
        const std::string out = capture([&] { EXPECT_RC(c.result, c.call()); });
        EXPECT_NE(std::string::npos,
                  out.find(std::string("repl: ") + c.op + " allowed in master mode only"));
        EXPECT_RC(c.result, repl_first_error());
        repl_rollback(REPL_TBL);
    }
    EXPECT_EQ(7, done);
    EXPECT_TRUE(queue_recorder_take().empty());
}

TEST_F(ReplAccess, TruncateLeavesOneMarker) {
    start("master", {&Firm_desc});
    REPLTBL* t = tables_[0];
    repl_begintrans(REPL_TBL);
    for (const char* name : {"A", "B"}) {
        Firm_rec r = firm(0, 0, name);
        ASSERT_RC_OK(repl_add_rec(t, &r));
    }
    ASSERT_RC_OK(repli_register_deleted(t, 40, 41));
    // The counters are raised well above the rows and the marker 40:41, so the marker found after
    // the truncation can only have taken its numbers from them: 101:500, with both counters then
    // one higher.
    t->nextID = 101;
    t->nextRev = 500;
    ASSERT_RC_OK(repl_truncate_table(t));
    repl_commit(REPL_TBL);
    EXPECT_TRUE(rows(t).empty());
    EXPECT_EQ(Strings{"101:500"}, markers(t));
    EXPECT_EQ(102u, t->nextID);
    EXPECT_EQ(501u, t->nextRev);
    EXPECT_EQ(1u, queue_recorder_take().size());  // the replicate-all order
}

TEST_F(ReplAccess, DailyTasksPurgeMarkersOlderThanEveryRow) {
    start("master", {&Bond_desc, &Firm_desc});
    REPLTBL* t = tables_[0];
    repl_begintrans(REPL_TBL);
    // Thirty markers with equal id and revision, 10:10 to 39:39. The oldest row added below has
    // revision 50, so each of them is old enough to be purged.
    for (uint32_t k = 0; k < 30; ++k)
        ASSERT_RC_OK(repli_register_deleted(t, 10 + k, 10 + k));
    for (uint32_t id : {100u, 101u}) {
        Bond_rec r = bond(id, 50 + id);
        ASSERT_RC_OK(repli_add_rec(t, &r));
    }
    Bond_rec oldest = bond(60, 50);
    ASSERT_RC_OK(repli_add_rec(t, &oldest));
    repl_commit(REPL_TBL);

    repl_begintrans(REPL_TBL);
    int32_t done = -1;
    ASSERT_RC_OK(repl_daily_tasks(10, &done));
    // The limit of 10 removed the markers 10:10 to 19:19. Twenty more could still go, so the work
    // is not done and no order is queued yet.
    EXPECT_EQ(0, done);
    repl_commit(REPL_TBL);
    Strings left = markers(t);
    ASSERT_EQ(20u, left.size());
    EXPECT_EQ("20:20", left.front());
    EXPECT_TRUE(queue_recorder_take().empty());

    // The marker with the largest id stays even when it is older than every row.
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repli_register_deleted(t, 500, 45));
    ASSERT_RC_OK(repl_daily_tasks(1000, &done));
    // The limit is well above what is left, so this call finishes the purge, reports it as done
    // and queues one order.
    EXPECT_EQ(1, done);
    repl_commit(REPL_TBL);
    EXPECT_EQ(Strings{"500:45"}, markers(t));
    EXPECT_EQ(1u, queue_recorder_take().size());
}

TEST_F(ReplAccess, OldestRowsMoveToNewRevisions) {
    start("master", {&Bond_desc});
    REPLTBL* t = tables_[0];
    repl_begintrans(REPL_TBL);
    for (uint32_t i = 0; i < 1200; ++i) {
        Bond_rec r = bond(0, 0);
        ASSERT_RC_OK(repl_add_rec(t, &r));
    }
    EXPECT_RC_OK(repl_update_old_revisions(t, 0));
    // More rows are asked for than one call moves. It stops at 1000 although the table has 1200,
    // so the cap and not the row count sets the limit. Revisions 1 to 1000 become 1201 to 2200 and
    // nextRev ends at 2201, which also shows that the call with 0 before it moved nothing.
    const std::string out = capture([&] { ASSERT_RC_OK(repl_update_old_revisions(t, 5000)); });
    EXPECT_NE(std::string::npos, out.find("repli: 1000 records moved"));
    EXPECT_EQ(2201u, t->nextRev);
    Bond_rec first{};
    int32_t found = 0;
    ASSERT_RC_OK(repl_get_first(t, 1, nullptr, nullptr, &first, &found));
    EXPECT_EQ(1001u, first.id);
    EXPECT_EQ(1001u, first.rev);
    // The oldest row takes the first new revision, so id 1 moves from revision 1 to 1201.
    Bond_rec one = bond(1, 0);
    ASSERT_RC_OK(repl_get_rec(t, 0, &one, &found));
    EXPECT_EQ(1201u, one.rev);
    repl_commit(REPL_TBL);
}

}  // namespace
