// The cache modes against the store: which store calls each mode makes, mode 2's merged replay,
// rollbacks, duplicates, the log's growth and shrink, the settings and the registry bound.
#include <gtest/gtest.h>

#include <random>

#include "server/cache/ctbl_detail.h"
#include "server/cache/impex.h"
#include "server/cache/tests/cache_env.h"

namespace {

// Fixture for opening Firm in a chosen mode and checking it from both sides: found_name asks the
// cache through one index, stored reads the rows the test store holds. Index 0 finds by id, 1 by
// rev and 2 by name.
class CacheModes : public CacheEnv {
  protected:
    // Opens Firm in mode (3: the flat-file configuration) with trlog.
    CTBL* open_firm(int mode, int trlog = 0) {
        // A trlog of 0 is the same as giving none: the log setting then falls back to its default
        // of 256.
        std::string ini = "[cache]\ntrlog=" + std::to_string(trlog) + "\n";
        // Modes 0 to 2 are set per table under the table's own name, while mode 3 comes from the
        // flat_file switch, which names no table.
        ini += mode == 3 ? "flat_file=1\n" : "Firm=" + std::to_string(mode) + "\n";
        start_ini(ini);
        std::vector<CTBL*> tables;
        start({&Firm_desc}, &tables);
        return tables.empty() ? nullptr : tables[0];
    }
    // Adds the records in one committed transaction.
    static void add_committed(CTBL* t, const std::vector<Firm_rec>& recs) {
        ASSERT_RC_OK(ctbl_begintrans());
        for (const Firm_rec& r : recs)
            ASSERT_RC_OK(ctbl_add_rec(t, &r));
        ASSERT_RC_OK(ctbl_commit());
        // Throws away the calls recorded so far, so that a later expectation lists its own
        // transaction and not this preparation.
        tbl_recorder_take();
    }
    // A fresh environment with Firm in mode holding A (id 1) and B (id 2), in a new transaction.
    CTBL* restart_with_a_and_b(int mode) {
        // Tests that loop over modes rebuild the environment by hand, because gtest runs SetUp
        // once per test and rows of the previous mode would otherwise still be there. gtest's own
        // TearDown then ends the last environment.
        TearDown();
        SetUp();
        CTBL* t = open_firm(mode);
        add_committed(t, {firm(1, 1, "A"), firm(2, 2, "B")});
        EXPECT_RC_OK(ctbl_begintrans());
        return t;
    }
    // Copies the raw bytes of each stored row into a Firm_rec. Callers rely on the rows coming in
    // id order, for instance rows[0] being id 1.
    static std::vector<Firm_rec> stored() {
        std::vector<Firm_rec> out;
        for (const auto& row : test_store_rows(&Firm_desc)) {
            Firm_rec r;
            memcpy(&r, row.data(), sizeof r);
            out.push_back(r);
        }
        return out;
    }
    // Gives "name#id" for the record found, or "-" for none. The key is taken by value because a
    // successful look-up overwrites it with the whole record. Only the fields of the chosen index
    // need to be set in it.
    static std::string found_name(CTBL* t, int32_t index, Firm_rec key) {
        int32_t found = 0;
        EXPECT_RC_OK(ctbl_get_rec(t, index, &key, &found));
        return found ? std::string(key.name) + "#" + std::to_string(key.id) : "-";
    }
};

// Runs the same work in each mode and compares the exact call lists. Mode 0 also reads from the
// store, mode 1 writes each change at once but reads from the cache, mode 2 holds its writes until
// commit, and mode 3 makes no store call at all.
TEST_F(CacheModes, EachModeMakesItsStoreCalls) {
    struct Case {
        int mode;
        Strings open;
        Strings work;
    };
    // Mode 2's work shrinks to one insert: record 1 is added and then updated to C, which makes a
    // single add with the newest content, and record 2 is added and deleted, which cancels out.
    const Case cases[] = {
        {0,
         {"startup", "create Firm", "open Firm/3", "begintrans", "commit"},
         {"begintrans", "add_rec Firm 1", "add_rec Firm 2", "update_rec Firm #0 1",
          "delete_rec Firm #0 2", "get_rec Firm #2", "commit"}},
        {1,
         {"startup", "create Firm", "open Firm/1", "begintrans", "enum_recs Firm #0", "commit"},
         {"begintrans", "add_rec Firm 1", "add_rec Firm 2", "update_rec Firm #0 1",
          "delete_rec Firm #0 2", "commit"}},
        {2,
         {"startup", "create Firm", "open Firm/1", "begintrans", "enum_recs Firm #0", "commit"},
         {"begintrans", "add_rec Firm 1", "commit"}},
        {3, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TearDown();
        SetUp();
        std::string ini = c.mode == 3 ? "[cache]\nflat_file=1\n"
                                      : "[cache]\nFirm=" + std::to_string(c.mode) + "\n";
        start_ini(ini);
        CTBL* t = nullptr;
        // The opening steps are spelled out here so that the recorder sees each of them.
        // Initialising needs an open transaction, as modes 1 and 2 load their rows inside it with
        // enum_recs.
        ASSERT_RC_OK(ctbl_startup(0));
        ASSERT_RC_OK(ctbl_construct_table(&Firm_desc));
        ASSERT_RC_OK(ctbl_open_table(&t, &Firm_desc));
        ASSERT_RC_OK(ctbl_begintrans());
        ASSERT_RC_OK(ctbl_init_table(t));
        ASSERT_RC_OK(ctbl_commit());
        // Taking the list also empties it, so the second comparison below starts at its own
        // begintrans.
        EXPECT_EQ(c.open, tbl_recorder_take());
        EXPECT_EQ(c.mode, t->mode);

        const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B"), c1 = firm(1, 3, "C");
        ASSERT_RC_OK(ctbl_begintrans());
        ASSERT_RC_OK(ctbl_add_rec(t, &a));
        ASSERT_RC_OK(ctbl_add_rec(t, &b));
        ASSERT_RC_OK(ctbl_update_rec(t, 0, &c1));
        ASSERT_RC_OK(ctbl_delete_rec(t, 0, &b));
        // The look-up comes before the commit, so the update must already be visible. In mode 0 it
        // appears in the list as get_rec on index 2; the other modes answer it without a store
        // call.
        EXPECT_EQ("C#1", found_name(t, 2, firm(0, 0, "C")));
        ASSERT_RC_OK(ctbl_commit());
        EXPECT_EQ(c.work, tbl_recorder_take());
        if (c.mode < 3) {
            ASSERT_EQ(1u, stored().size());
            EXPECT_STREQ("C", stored()[0].name);
            EXPECT_EQ(3u, stored()[0].rev);
        }
    }
}

// Eight changes to four records must reach the store as three row calls, one for each record that
// still differs at commit.
TEST_F(CacheModes, ApplyAtCommitMergesChangesPerRecord) {
    CTBL* t = open_firm(2);
    add_committed(t, {firm(1, 1, "A"), firm(2, 2, "B")});

    ASSERT_RC_OK(ctbl_begintrans());
    // The second argument is the rev. Each version has its own, which lets the checks on the
    // stored rows tell which version was written.
    const Firm_rec a2 = firm(1, 5, "A"), b2 = firm(2, 6, "B2"), b3 = firm(2, 7, "B3");
    const Firm_rec c = firm(3, 8, "C"), c2 = firm(3, 9, "C2");
    ASSERT_RC_OK(ctbl_delete_rec(t, 0, &a2));  // deleted and added again: one update
    ASSERT_RC_OK(ctbl_add_rec(t, &a2));
    ASSERT_RC_OK(ctbl_update_rec(t, 0, &b2));  // updated twice: one update, newest content
    ASSERT_RC_OK(ctbl_update_rec(t, 0, &b3));
    ASSERT_RC_OK(ctbl_add_rec(t, &c));  // added then updated: one insert, newest content
    ASSERT_RC_OK(ctbl_update_rec(t, 0, &c2));
    const Firm_rec d = firm(4, 10, "D");  // added and deleted: nothing
    ASSERT_RC_OK(ctbl_add_rec(t, &d));
    ASSERT_RC_OK(ctbl_delete_rec(t, 0, &d));
    // None of the eight changes has reached the store yet; only the start of the transaction was
    // passed on.
    EXPECT_EQ(Strings{"begintrans"}, tbl_recorder_take());
    ASSERT_RC_OK(ctbl_commit());
    EXPECT_EQ((Strings{"update_rec Firm #0 1", "update_rec Firm #0 2", "add_rec Firm 3", "commit"}),
              tbl_recorder_take());
    const auto rows = stored();
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ(5u, rows[0].rev);
    EXPECT_STREQ("B3", rows[1].name);
    EXPECT_STREQ("C2", rows[2].name);
    EXPECT_EQ(0, t->pending.count);

    // A truncation deletes every row first, then the changes after it are replayed.
    ASSERT_RC_OK(ctbl_begintrans());
    const Firm_rec e = firm(7, 11, "E");
    // Three rows are stored at this point, yet the truncation is a single store call and not three
    // deletes.
    ASSERT_RC_OK(ctbl_truncate(t));
    ASSERT_RC_OK(ctbl_add_rec(t, &e));
    ASSERT_RC_OK(ctbl_commit());
    EXPECT_EQ((Strings{"begintrans", "truncate Firm", "add_rec Firm 7", "commit"}),
              tbl_recorder_take());
    ASSERT_EQ(1u, stored().size());
    EXPECT_EQ(7u, stored()[0].id);
}

// Checks the merging against a long random mix of adds, updates and deletes: after the commit the
// store must equal the cache byte for byte.
TEST_F(CacheModes, LongTransactionReplaysToTheCachedState) {
    CTBL* t = open_firm(2);
    add_committed(t, {firm(1, 1, "K1"), firm(2, 2, "K2")});
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    ASSERT_RC_OK(ctbl_begintrans());
    // The first rev used is 11, above the 1 and 2 already stored. Since it rises at every step and
    // the name follows from the id, the unique rev and name indexes never refuse a change here.
    uint32_t rev = 10;
    for (int step = 0; step < 3000; ++step) {
        const uint32_t id = 1 + rng() % 40;
        Firm_rec r = firm(id, ++rev, ("K" + std::to_string(id)).c_str());
        int32_t found = 0;
        // The look-up works on a copy, because a hit would replace the new rev in r with the
        // cached record.
        Firm_rec key = r;
        ASSERT_RC_OK(ctbl_get_rec(t, 0, &key, &found));
        if (!found)
            ASSERT_RC_OK(ctbl_add_rec(t, &r));
        else if (rng() % 2)
            ASSERT_RC_OK(ctbl_update_rec(t, 0, &r));
        else
            ASSERT_RC_OK(ctbl_delete_rec(t, 0, &r));
    }
    int live = 0;  // items still bound for the store: at most one per key
    for (int32_t i = 0; i < t->pending.count; ++i)
        live += static_cast<const CTBL_PENDING*>(t->pending.data)[i].op != 0;
    // Ids run from 1 to 40, so however many of the 3000 steps hit a record, at most 40 items may
    // still have an operation to carry out.
    EXPECT_GE(40, live);
    ASSERT_RC_OK(ctbl_commit());
    const auto cached = records<Firm_rec>(t);
    const auto rows = stored();
    ASSERT_EQ(cached.size(), rows.size());
    // Both lists are in id order, so they can be compared pair by pair. memcmp also covers any
    // padding bytes, which is stricter than comparing fields.
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(0, memcmp(&cached[i], &rows[i], sizeof rows[i])) << cached[i].id;
}

TEST_F(CacheModes, ReplayFailureStopsBeforeTheStoreCommit) {
    CTBL* t = open_firm(2);
    ASSERT_RC_OK(ctbl_begintrans());
    const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B");
    ASSERT_RC_OK(ctbl_add_rec(t, &a));
    ASSERT_RC_OK(ctbl_add_rec(t, &b));
    // Makes the first add_rec fail. The failing call is still recorded, which is why it appears in
    // the list below, while record 2 and the store's commit do not.
    tbl_recorder_fail("add_rec", 1, ERR_TBL_DB);
    EXPECT_RC(ERR_TBL_DB, ctbl_commit());
    EXPECT_EQ((Strings{"begintrans", "add_rec Firm 1"}), tbl_recorder_take());
    EXPECT_EQ(0, t->pending.count);
    // A successful commit brings the log count to 0; after a failed replay both adds are still
    // logged, though the pending list is already empty.
    EXPECT_EQ(2, t->log_count);
}

// Stacks a delete, an add, an update and a truncation in one transaction, so the rollback has to
// undo them newest first to get back to A and B.
TEST_F(CacheModes, RollbackAfterKeyChangingUpdateRestoresEveryIndex) {
    for (int mode : {1, 2, 3}) {
        SCOPED_TRACE(mode);
        CTBL* t = restart_with_a_and_b(mode);
        // Through F_Name_U: the id, the rev and the name all change.
        Firm_rec moved = firm(9, 9, "Z");
        // Index 2 looks at the name alone, so the zero id and rev in this key don't matter.
        const Firm_rec key = firm(0, 0, "A");
        ASSERT_RC_OK(ctbl_delete_rec(t, 2, &key));
        ASSERT_RC_OK(ctbl_add_rec(t, &moved));
        moved.rev = 10;
        strcpy(moved.name, "Y");
        // Found by id 9, which stays the same, while the rev goes from 9 to 10 and the name from Z
        // to Y. Entries in two indexes therefore have to move, and move back.
        ASSERT_RC_OK(ctbl_update_rec(t, 0, &moved));
        const Firm_rec b = firm(2, 2, "B");
        ASSERT_RC_OK(ctbl_truncate(t));
        EXPECT_EQ(0, t->rec_count);
        ASSERT_RC_OK(ctbl_rollback());

        // Each index is asked separately, since a rollback could restore the record and still
        // leave an old entry behind in one of them.
        EXPECT_EQ("A#1", found_name(t, 0, firm(1, 0, "")));
        EXPECT_EQ("A#1", found_name(t, 1, firm(0, 1, "")));
        EXPECT_EQ("A#1", found_name(t, 2, firm(0, 0, "A")));
        EXPECT_EQ("-", found_name(t, 0, firm(9, 0, "")));
        EXPECT_EQ("-", found_name(t, 1, firm(0, 10, "")));
        EXPECT_EQ("-", found_name(t, 2, firm(0, 0, "Y")));
        EXPECT_EQ(2, t->rec_count);
        const Firm_rec a = firm(1, 1, "A");
        EXPECT_RC_OK(ctbl_check_rec(t, &a));
        EXPECT_RC_OK(ctbl_check_rec(t, &b));
        EXPECT_EQ(0, t->log_count);
        // Mode 3 keeps nothing in the store. In modes 1 and 2 both rows must be there: mode 1 had
        // already written its changes through, and mode 2 had sent none.
        if (mode < 3) {
            EXPECT_EQ(2u, stored().size());
        }
    }
}

// An import into a table emptied in the same transaction is logged as one mark in modes 1 and 3,
// and undone as a whole. Later changes in that transaction must then disappear with it.
TEST_F(CacheModes, ImportIntoEmptiedTableLogsOnceAndRollsBackWhole) {
    for (int mode : {1, 2, 3}) {
        SCOPED_TRACE(mode);
        CTBL* t = restart_with_a_and_b(mode);
        ASSERT_RC_OK(ctbl_truncate(t));
        // Imports n records starting at id from, with the rev equal to the id and the name built
        // from it, so all three unique keys differ from row to row.
        auto import = [&](uint32_t from, uint32_t n) {
            for (uint32_t id = from; id < from + n; ++id) {
                const Firm_rec r = firm(id, id, ("I" + std::to_string(id)).c_str());
                ASSERT_RC_OK(ctbl_import_rec(t, &r));
            }
        };
        import(10, 50);
        // Changes after the import's start in the same transaction: undone with it.
        Firm_rec moved = firm(10, 100, "M");
        ASSERT_RC_OK(ctbl_update_rec(t, 0, &moved));
        const Firm_rec gone = firm(11, 0, "");
        ASSERT_RC_OK(ctbl_delete_rec(t, 0, &gone));
        const Firm_rec added = firm(200, 200, "N");
        ASSERT_RC_OK(ctbl_add_rec(t, &added));
        // 50 imported, less id 11, plus id 200. In mode 2 the log holds 56 entries: 2 removals, 50
        // imports, 2 for the update, 1 for the delete and 1 for the add.
        EXPECT_EQ(50, t->rec_count);
        // Two removals and the mark; mode 2 keeps every change for its replay.
        EXPECT_EQ(mode == 2 ? 2 + 50 + 2 + 1 + 1 : 3, t->log_count);
        ASSERT_RC_OK(ctbl_rollback());
        EXPECT_EQ(2, t->rec_count);
        EXPECT_EQ(0, t->log_count);
        for (const Firm_rec& r : {firm(1, 1, "A"), firm(2, 2, "B")}) {
            EXPECT_RC_OK(ctbl_check_rec(t, &r));
            EXPECT_EQ(std::string(r.name) + "#" + std::to_string(r.id),
                      found_name(t, 1, firm(0, r.rev, "")));
        }
        EXPECT_EQ("-", found_name(t, 0, firm(10, 0, "")));
        EXPECT_EQ("-", found_name(t, 2, firm(0, 0, "N")));
        if (mode < 3) {
            EXPECT_EQ(2u, stored().size());
        }

        // Committed, the import stays; the next transaction logs each change again.
        ASSERT_RC_OK(ctbl_begintrans());
        ASSERT_RC_OK(ctbl_truncate(t));
        import(10, 50);
        ASSERT_RC_OK(ctbl_commit());
        EXPECT_EQ(50, t->rec_count);
        ASSERT_RC_OK(ctbl_begintrans());
        ASSERT_RC_OK(ctbl_add_rec(t, &added));
        // The mark must not outlive its transaction. If it did, this add would go unlogged and the
        // rollback could not take it out.
        EXPECT_EQ(1, t->log_count);
        ASSERT_RC_OK(ctbl_rollback());
        EXPECT_EQ(50, t->rec_count);
        // I59 is the last imported row: ids run from 10 to 10 + 50 - 1.
        EXPECT_EQ("I59#59", found_name(t, 2, firm(0, 0, "I59")));
        EXPECT_EQ("-", found_name(t, 2, firm(0, 0, "N")));
        if (mode < 3) {
            EXPECT_EQ(50u, stored().size());
        }
    }
}

// A refused change must leave no trace in the records, the indexes, the log or the pending list.
// Mode 1 is tested separately, because there the store refuses first.
TEST_F(CacheModes, DuplicateInUniqueIndexChangesNothing) {
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        CTBL* t = restart_with_a_and_b(mode);
        const Firm_rec c = firm(3, 3, "C");
        ASSERT_RC_OK(ctbl_add_rec(t, &c));
        const int32_t log_count = t->log_count;
        const int32_t pending = t->pending.count;

        // Id 4 and rev 4 are free, so the clash shows up only at the name index, and the record
        // must not stay reachable through the other two.
        const Firm_rec same_name = firm(4, 4, "A");
        std::string out = capture([&] { EXPECT_RC(ERR_TBL_DB, ctbl_add_rec(t, &same_name)); });
        EXPECT_NE(std::string::npos,
                  out.find("ctbl_add_rec: table Firm Duplicated index F_Name_U\n"));
        const Firm_rec same_rev = firm(2, 3, "B");  // B's rev collides with C's
        out = capture([&] { EXPECT_RC(ERR_TBL_DB, ctbl_update_rec(t, 0, &same_rev)); });
        EXPECT_NE(std::string::npos, out.find("Duplicated index IDX_REV"));

        EXPECT_EQ(3, t->rec_count);
        EXPECT_EQ(log_count, t->log_count);
        EXPECT_EQ(pending, t->pending.count);
        const Firm_rec b = firm(2, 2, "B");
        EXPECT_RC_OK(ctbl_check_rec(t, &b));
        EXPECT_EQ("B#2", found_name(t, 1, firm(0, 2, "")));
        // Walks the name index: A, B, C gives ids 1, 2, 3. A leftover entry of the refused record
        // 4 would show up here.
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), ids(records<Firm_rec>(t, 2)));
        ASSERT_RC_OK(ctbl_commit());
    }
}

TEST_F(CacheModes, WriteThroughWritesTheStoreFirst) {
    CTBL* t = open_firm(1);
    add_committed(t, {firm(1, 1, "A")});
    ASSERT_RC_OK(ctbl_begintrans());
    // The store refuses the duplicate id: the cache stays as it was.
    const Firm_rec dup = firm(1, 5, "Q");
    // The refused call is recorded all the same, so it comes first after begintrans in the list
    // below.
    EXPECT_RC(ERR_TBL_DB, ctbl_add_rec(t, &dup));
    EXPECT_EQ(1, t->rec_count);
    EXPECT_EQ(0, t->log_count);
    // An update through F_Name_U that changes the database key: delete, then insert.
    const Firm_rec moved = firm(9, 9, "A");
    // The record is found by its unchanged name A while its id goes from 1 to 9. A store update by
    // id can't express that, hence the delete of 1 and the add of 9.
    ASSERT_RC_OK(ctbl_update_rec(t, 2, &moved));
    ASSERT_RC_OK(ctbl_commit());
    EXPECT_EQ((Strings{"begintrans", "add_rec Firm 1", "delete_rec Firm #0 1", "add_rec Firm 9",
                       "commit"}),
              tbl_recorder_take());
    EXPECT_EQ(9u, stored()[0].id);
}

TEST_F(CacheModes, LogGrowsByAQuarterAndShrinksToTrlog) {
    CTBL* t = open_firm(3, 40);
    EXPECT_EQ(32, t->log_capacity);
    // Leaves its transaction open on purpose, so that the caller chooses between commit and
    // rollback and can look at the log before either.
    auto add_many = [&](uint32_t from, uint32_t n) {
        ASSERT_RC_OK(ctbl_begintrans());
        for (uint32_t id = from; id < from + n; ++id) {
            const Firm_rec r = firm(id, id, ("N" + std::to_string(id)).c_str());
            ASSERT_RC_OK(ctbl_add_rec(t, &r));
        }
    };
    // The log starts with room for 32 entries, so the 33rd add is the one that makes it grow.
    add_many(1, 33);
    EXPECT_EQ(40, t->log_capacity);  // 32 + 32 / 4
    ASSERT_RC_OK(ctbl_commit());
    EXPECT_EQ(40, t->log_capacity);  // not past 40 + 10: kept
    EXPECT_EQ(0, t->log_count);
    // 60 entries need two steps from 40: 40 + 10 = 50, then 50 + 12 = 62, the quarter being
    // rounded down.
    add_many(100, 60);
    EXPECT_EQ(62, t->log_capacity);  // 40, 50, 62
    ASSERT_RC_OK(ctbl_rollback());
    // 62 is past the limit of 50, so the end of the transaction cuts the log back to trlog.
    EXPECT_EQ(40, t->log_capacity);
    EXPECT_EQ(33, t->rec_count);
}

// A transaction's end resets the log of each table it changed, and of no other: a rollback undoes
// the changes of both tables, and a table closed while its changes were open is left alone.
TEST_F(CacheModes, TransactionEndsResetTheChangedTablesOnly) {
    start_ini("[cache]\nflat_file=1\n");
    std::vector<CTBL*> tables;
    start({&Firm_desc, &Bond_desc}, &tables);
    ASSERT_EQ(2u, tables.size());
    CTBL* firms = tables[0];
    CTBL* bonds = tables[1];
    const Firm_rec a = firm(1, 1, "A");
    const Bond_rec b = bond(1, 1);
    ASSERT_RC_OK(ctbl_begintrans());
    ASSERT_RC_OK(ctbl_add_rec(firms, &a));
    ASSERT_RC_OK(ctbl_add_rec(bonds, &b));
    ASSERT_RC_OK(ctbl_rollback());
    EXPECT_EQ(0, firms->rec_count);
    EXPECT_EQ(0, bonds->rec_count);
    EXPECT_EQ(0, firms->log_count);
    EXPECT_EQ(0, bonds->log_count);

    ASSERT_RC_OK(ctbl_begintrans());
    ASSERT_RC_OK(ctbl_add_rec(bonds, &b));
    ASSERT_RC_OK(ctbl_add_rec(firms, &a));
    // The table is closed with its add still open, so the commit must no longer touch it; bonds is
    // not used after this.
    ASSERT_RC_OK(ctbl_close_table(bonds));
    ASSERT_RC_OK(ctbl_commit());
    EXPECT_EQ(1, firms->rec_count);
    EXPECT_EQ(0, firms->log_count);
    // The next transaction starts with nothing of the last one.
    ASSERT_RC_OK(ctbl_begintrans());
    // Were the add of the last transaction still listed, this rollback could undo it as well and
    // the count would not be 1.
    ASSERT_RC_OK(ctbl_delete_rec(firms, 0, &a));
    ASSERT_RC_OK(ctbl_rollback());
    EXPECT_EQ(1, firms->rec_count);
    EXPECT_EQ(0, firms->log_count);
}

// The value is taken into range in memory; the operator's INI file is not rewritten.
TEST_F(CacheModes, TrlogIsTakenIntoRangeAndTheIniLeftAlone) {
    struct Case {
        const char* line;
        int32_t trlog;
    };
    // Nothing or 0 gives the default 256, 5 is raised to the minimum of 32, and 33 is already in
    // range and kept.
    const Case cases[] = {{"", 256}, {"trlog=0", 256}, {"trlog=5", 32}, {"trlog=33", 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        start_ini(std::string("[cache]\nflat_file=1\n") + c.line + "\n");
        const std::string text = ini_text();
        ASSERT_RC_OK(ctbl_startup(0));
        EXPECT_EQ(c.trlog, g_ctbl.trlog);
        EXPECT_EQ(text, ini_text());
        ctbl_cleanup();
    }
}

// The mode is needed twice, when the store table is opened and when the cache is initialised. Both
// must use the value taken into range: 5 becomes 2, while -1 or no entry becomes 0.
TEST_F(CacheModes, OpenAndInitialiseAgreeOnTheMode) {
    struct Case {
        const char* line;
        const char* open;
        int32_t mode;
    };
    const Case cases[] = {
        {"", "open Firm/3", 0},
        {"Firm=5", "open Firm/1", 2},
        {"Firm=-1", "open Firm/3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        start_ini(std::string("[cache]\n") + c.line + "\n");
        const std::string text = ini_text();
        std::vector<CTBL*> tables;
        tbl_recorder_take();
        ASSERT_RC_OK(ctbl_startup(0));
        ASSERT_RC_OK(ctbl_construct_table(&Firm_desc));
        CTBL* t = nullptr;
        ASSERT_RC_OK(ctbl_open_table(&t, &Firm_desc));
        ASSERT_RC_OK(ctbl_begintrans());
        ASSERT_RC_OK(ctbl_init_table(t));
        EXPECT_EQ(c.mode, t->mode);
        // Element 2 is the open call, after startup and create; the list was emptied before
        // ctbl_startup so that this position holds.
        EXPECT_EQ(c.open, tbl_recorder_take()[2]);
        EXPECT_EQ(text, ini_text()) << "the INI is only read";
        // Every index reaches the records in the chosen mode.
        const Firm_rec a = firm(1, 1, "A");
        ASSERT_RC_OK(ctbl_add_rec(t, &a));
        EXPECT_EQ("A#1", found_name(t, 2, firm(0, 0, "A")));
        ASSERT_RC_OK(ctbl_commit());
    }
}

TEST_F(CacheModes, RegistryRefusesThe128thTable) {
    start_ini("[cache]\nflat_file=1\n");
    ASSERT_RC_OK(ctbl_startup(0));
    std::vector<CTBL*> tables(CTBL_REGISTRY_SLOTS - 1);
    // The same descriptor is opened again and again: the registry limits open tables, not distinct
    // ones.
    for (CTBL*& t : tables)
        ASSERT_RC_OK(ctbl_open_table(&t, &Bond_desc));
    CTBL* extra = nullptr;
    EXPECT_RC(ERR_TOO_MANY, ctbl_open_table(&extra, &Bond_desc));
    EXPECT_EQ(nullptr, extra);
    EXPECT_EQ(tables.back(), ctbl_table_at(CTBL_REGISTRY_SLOTS - 2));
    // One slot is never filled, so the last index in use is CTBL_REGISTRY_SLOTS - 2 and the one
    // after it reads as null.
    EXPECT_EQ(nullptr, ctbl_table_at(CTBL_REGISTRY_SLOTS - 1));
    // Closing one makes room, and the others keep their order.
    ASSERT_RC_OK(ctbl_close_table(tables[5]));
    // The tables after the closed one move down a place, so an index into the registry holds only
    // until the next close. A newly opened table goes to the end.
    EXPECT_EQ(tables[6], ctbl_table_at(5));
    ASSERT_RC_OK(ctbl_open_table(&extra, &Bond_desc));
    EXPECT_EQ(extra, ctbl_table_at(CTBL_REGISTRY_SLOTS - 2));
}

TEST_F(CacheModes, FailingStoreTransactionEndsTheProcess) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork, so everything before EXPECT_EXIT is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open_firm(2);
    for (const char* call : {"begintrans", "commit", "rollback"}) {
        SCOPED_TRACE(call);
        // The block runs in the child, so neither the open transaction nor the forced failure
        // carries over to the next pass. Commit and rollback get a good begintrans first, and the
        // failure is set only afterwards.
        EXPECT_EXIT(
            {
                if (strcmp(call, "begintrans") != 0) (void)ctbl_begintrans();
                tbl_recorder_fail(call, 1, ERR_TBL_DB);
                (void)(strcmp(call, "rollback") == 0 ? ctbl_rollback()
                       : strcmp(call, "commit") == 0 ? ctbl_commit()
                                                     : ctbl_begintrans());
            },
            ::testing::ExitedWithCode(13), "");
    }
}

}  // namespace

namespace {

// Adds nothing to CacheModes; it reuses the helpers under a suite name of its own.
class CacheFaults : public CacheModes {};

TEST_F(CacheFaults, ApplyAtCommitLetsRowsTradeUniqueKeys) {
    CTBL* t = open_firm(2);
    add_committed(t, {firm(1, 1, "A"), firm(2, 2, "B"), firm(3, 3, "C")});
    ASSERT_RC_OK(ctbl_begintrans());
    // A to TMP, B to A's old name, A to B's old name; C takes A's old revision.
    const Firm_rec a_tmp = firm(1, 4, "TMP"), b_to_a = firm(2, 5, "A"), a_to_b = firm(1, 6, "B");
    // Row 1 still has rev 1 in the store until the replay, so this row depends on another one
    // giving up its key, just as the two name changes do.
    const Firm_rec c_rev = firm(3, 1, "C");
    ASSERT_RC_OK(ctbl_update_rec(t, 0, &a_tmp));
    ASSERT_RC_OK(ctbl_update_rec(t, 0, &b_to_a));
    ASSERT_RC_OK(ctbl_update_rec(t, 0, &a_to_b));
    ASSERT_RC_OK(ctbl_update_rec(t, 0, &c_rev));
    tbl_recorder_take();
    ASSERT_RC_OK(ctbl_commit());
    // Updating row 1 to name B first would clash with row 2, which still has that name in the
    // store. Deleting all three rows before adding them back frees every key. The temporary name
    // TMP never reaches the store.
    EXPECT_EQ((Strings{"delete_rec Firm #0 1", "delete_rec Firm #0 2", "delete_rec Firm #0 3",
                       "add_rec Firm 1", "add_rec Firm 2", "add_rec Firm 3", "commit"}),
              tbl_recorder_take());
    const auto rows = stored();
    ASSERT_EQ(3u, rows.size());
    EXPECT_STREQ("B", rows[0].name);
    EXPECT_STREQ("A", rows[1].name);
    EXPECT_EQ(1u, rows[2].rev);
    // Updates that take no key given up in the transaction stay updates.
    ASSERT_RC_OK(ctbl_begintrans());
    // Neither rev 7 nor the name A2 was held by another row, so the replay needs no delete first.
    const Firm_rec a_new = firm(1, 7, "A2");
    ASSERT_RC_OK(ctbl_update_rec(t, 0, &a_new));
    tbl_recorder_take();
    ASSERT_RC_OK(ctbl_commit());
    EXPECT_EQ((Strings{"update_rec Firm #0 1", "commit"}), tbl_recorder_take());
}

// Exports A and B, changes the table, then imports the file twice: rolled back the first time,
// committed the second. Cache and store must show the same rows after both.
TEST_F(CacheFaults, ImportReplacesTheCachedRowsAndTheStoreTogether) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        CTBL* t = open_firm(mode);
        add_committed(t, {firm(1, 1, "A"), firm(2, 2, "B")});
        ASSERT_RC_OK(ctbl_begintrans());
        // With 0 as the third argument _impex writes the file, and with 1, as below, it reads it
        // back. The file keeps A and B as they are now.
        ASSERT_RC_OK(_impex(path("firm.exp").c_str(), nullptr, 0, nullptr));
        ASSERT_RC_OK(ctbl_commit());
        add_committed(t, {firm(3, 3, "C")});
        ASSERT_RC_OK(ctbl_begintrans());
        // Together with the added C this makes the table differ from the file in both ways: a row
        // the file lacks, and a row whose content has changed.
        const Firm_rec b2 = firm(2, 4, "B2");
        ASSERT_RC_OK(ctbl_update_rec(t, 0, &b2));
        ASSERT_RC_OK(ctbl_commit());

        // An import that is rolled back changes nothing; a committed one replaces the rows.
        for (bool commit : {false, true}) {
            SCOPED_TRACE(commit);
            ASSERT_RC_OK(ctbl_begintrans());
            ASSERT_RC_OK(_impex(path("firm.exp").c_str(), nullptr, 1, ""));
            ASSERT_RC_OK(commit ? ctbl_commit() : ctbl_rollback());
            // The rolled-back pass comes first, because after the committed one C is gone and the
            // two outcomes could no longer be told apart.
            const std::vector<uint32_t> want =
                commit ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{1, 2, 3};
            ASSERT_RC_OK(ctbl_begintrans());
            EXPECT_EQ(want, ids(records<Firm_rec>(t)));
            // The name B exists only in the file, since the table's row 2 is now called B2.
            // Finding it shows that the row's content was replaced and not just its id kept.
            EXPECT_EQ(commit ? "B#2" : "-", found_name(t, 2, firm(0, 0, "B")));
            ASSERT_RC_OK(ctbl_commit());
            EXPECT_EQ(want, ids(stored()));
        }
    }
}

}  // namespace
