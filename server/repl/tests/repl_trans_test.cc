// The transaction frame and the record layer: counters, checksums and markers under commit and
// rollback, the out-queue inside a transaction, the first error, the replicate-all order, and the
// checks on ids and revisions that come from outside.
#include <gtest/gtest.h>

#include <random>

#include "common/msg_holder.h"
#include "testing/repl_env.h"

namespace {

class ReplTrans : public ReplEnv {
  protected:
    // Adds Firm rows id:rev as given (client path) in one committed transaction.
    void seed(REPLTBL* t, std::initializer_list<std::pair<uint32_t, uint32_t>> rows_) {
        repl_begintrans(REPL_TBL);
        for (auto [id, rev] : rows_) {
            // The name is built from the id so that a later test can rebuild the stored row
            // exactly, for example firm(2, 2, "N2"), and pass it as the old row of an update.
            Firm_rec r = firm(id, rev, ("N" + std::to_string(id)).c_str());
            ASSERT_RC_OK(repli_add_rec(t, &r));
        }
        repl_commit(REPL_TBL);
    }
    // A snapshot of what a rollback or a refused call must leave unchanged. The defaulted
    // comparison covers each field and also supplies the != that EXPECT_NE uses.
    struct State {
        uint32_t next_id, next_rev, crc;
        Strings rows, markers;
        bool operator==(const State&) const = default;
    };
    static State state(REPLTBL* t) {
        // A master's table has no input structure, so its checksum counts as 0 and snapshots can
        // be compared in both modes.
        return {t->nextID, t->nextRev, t->input ? t->input->crc : 0, rows(t), markers(t)};
    }
};

TEST_F(ReplTrans, CountersComeFromRowsAndMarkers) {
    start("client", {&Firm_desc, &Bond_desc});
    EXPECT_EQ(1u, tables_[0]->nextID);
    EXPECT_EQ(1u, tables_[0]->nextRev);
    EXPECT_EQ(0u, tables_[0]->input->crc);
    repl_begintrans(REPL_TBL);
    // Bond gets a marker and no row, so its counters after the restart can come from the marker
    // alone: 7 + 1 = 8 and 12 + 1 = 13. The marker adds id plus revision to the checksum, 7 + 12 =
    // 19.
    ASSERT_RC_OK(repli_register_deleted(tables_[1], 7, 12));
    repl_commit(REPL_TBL);
    // The highest id and the highest revision sit in different rows, 9 in one and 40 in the other.
    // The counters must therefore be found separately, giving 10 and 41.
    seed(tables_[0], {{3, 40}, {9, 5}});
    const uint32_t firm_crc = tables_[0]->input->crc;
    stop();
    start("client", {&Firm_desc, &Bond_desc}, "", false);
    EXPECT_EQ(10u, tables_[0]->nextID);
    EXPECT_EQ(41u, tables_[0]->nextRev);
    // The sum kept up to date during the first run must equal the one computed from the stored
    // rows at the start of the second.
    EXPECT_EQ(firm_crc, tables_[0]->input->crc);
    EXPECT_EQ(8u, tables_[1]->nextID);
    EXPECT_EQ(13u, tables_[1]->nextRev);
    EXPECT_EQ(19u, tables_[1]->input->crc);

    // Initialising again after a deinitialisation computes the checksum afresh.
    repl_begintrans(REPL_TBL);
    // Both calls may share one transaction. A sum added on top of the old one would give 38 here
    // instead of 19.
    ASSERT_RC_OK(repl_deinit_table(tables_[1]));
    ASSERT_RC_OK(repl_init_table(tables_[1]));
    repl_commit(REPL_TBL);
    EXPECT_EQ(19u, tables_[1]->input->crc);

    // An initialisation that is rolled back leaves the table uninitialised, so nothing can
    // hand out ids from counters that no longer stand.
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repl_deinit_table(tables_[1]));
    repl_commit(REPL_TBL);
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repl_init_table(tables_[1]));
    repl_rollback(REPL_TBL);
    EXPECT_EQ(0, tables_[1]->initialised);
    // The rolled-back attempt does not stand in the way of a new one, which again arrives at 19.
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repl_init_table(tables_[1]));
    repl_commit(REPL_TBL);
    EXPECT_EQ(19u, tables_[1]->input->crc);
}

// Makes the same kinds of change in both modes, an add, an update, a delete, a new life number and
// a queued message, and expects one rollback to undo them all.
TEST_F(ReplTrans, RollbackRestoresCountersChecksumsAndRows) {
    for (const char* mode : {"master", "client"}) {
        SCOPED_TRACE(mode);
        life_ = 5;
        start(mode, {&Firm_desc});
        REPLTBL* t = tables_[0];
        seed(t, {{1, 1}, {2, 2}, {3, 3}});
        repl_begintrans(REPL_TBL);
        // The seeded rows brought their own ids and revisions. The counters are set to one past
        // the highest of them, the values a start would find, before the snapshot is taken.
        t->nextID = 4;
        t->nextRev = 4;
        repl_commit(REPL_TBL);
        const State before = state(t);
        // Both flags are set, so the rows and the queued message belong to the same transaction
        // and one rollback drops both.
        repl_begintrans(REPL_TBL | REPL_QUEUE);
        if (repl_is_master()) {
            // On the master the records go in with revision 0, and the new one with id 0 as well,
            // because the engine hands out these numbers. This moves the counters that the
            // rollback has to restore.
            Firm_rec add = firm(0, 0, "NEW");
            ASSERT_RC_OK(repl_add_rec(t, &add));
            Firm_rec upd = firm(2, 0, "N2");
            upd.trade_on_off = 1;
            ASSERT_RC_OK(repl_update_rec(t, 0, &upd));
            Firm_rec del = firm(1, 0, "");
            ASSERT_RC_OK(repl_delete_rec(t, 0, &del));
        } else {
            // On a client the numbers come with the data. The three changes use revisions 9, 10
            // and 11, and nextRev is then set to 12, so that here too a counter has moved before
            // the rollback.
            Firm_rec add = firm(8, 9, "NEW");
            ASSERT_RC_OK(repli_add_rec(t, &add));
            // The old row must match the stored one, revision included, or the update is refused.
            Firm_rec old = firm(2, 2, "N2"), upd = firm(2, 10, "N2");
            upd.trade_on_off = 1;
            ASSERT_RC_OK(real_update_rec_ex(t, 0, &old, &upd));
            Firm_rec del = firm(1, 0, "");
            ASSERT_RC_OK(repli_delete_rec(t, 0, &del, 11));
            t->nextRev = 12;
        }
        // The life number is part of the transaction as well: 99 is dropped and the 5 from the
        // start comes back.
        repl_set_life(99);
        CoreMsg m(0x8206, 4);
        ASSERT_RC_OK(m.set_address("X"));
        ASSERT_RC_OK(repl_send_msg(m.get()));
        // Makes sure that the transaction did change something; otherwise the comparison after the
        // rollback would prove nothing.
        EXPECT_NE(before, state(t));
        repl_rollback(REPL_TBL | REPL_QUEUE);
        EXPECT_EQ(before, state(t));
        EXPECT_EQ(5u, repl_life());
        EXPECT_TRUE(queue_recorder_take().empty());
        if (t->input) {
            EXPECT_EQ(recomputed(t), t->input->crc);
        }
        stop();
        memstore_reset_for_test();
    }
}

// Runs 60 transactions of random changes beside a simple model of the table: which ids have a row,
// which have a marker, and the next free numbers. The running checksum is compared with a fresh
// computation after each step and after each commit or rollback.
TEST_F(ReplTrans, ChecksumFollowsRandomChangesCommitsAndRollbacks) {
    start("client", {&Firm_desc});
    REPLTBL* t = tables_[0];
    // The fixed seed makes a failure repeatable. The numbers are reduced with %, not with a
    // standard distribution, whose results may differ between libraries.
    std::mt19937 rng(20261214);
    uint32_t next_id = 1, next_rev = 1;
    std::vector<uint32_t> live, dead;  // ids with a row, ids with a marker
    // Takes a random id out of the list and returns it. The list must not be empty, since the size
    // is the divisor; the order of the branches below sees to that.
    auto pick = [&](std::vector<uint32_t>& v) {
        const size_t i = rng() % v.size();
        const uint32_t id = v[i];
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        return id;
    };
    for (int round = 0; round < 60; ++round) {
        repl_begintrans(REPL_TBL);
        const uint32_t crc_at_begin = t->input->crc;
        // The model has to be saved along with the checksum, because a rollback takes back the
        // table but not these local variables.
        const auto live_at_begin = live, dead_at_begin = dead;
        const uint32_t id_at_begin = next_id, rev_at_begin = next_rev;
        const int steps = 1 + static_cast<int>(rng() % 12);
        for (int s = 0; s < steps; ++s) {
            const unsigned op = rng() % 6;
            // With no row left, whatever was drawn becomes an add. The branches for ops 1 to 3 can
            // therefore rely on at least one live id.
            if (op == 0 || live.empty()) {
                Firm_rec r = firm(next_id, next_rev++, ("N" + std::to_string(next_id)).c_str());
                ASSERT_RC_OK(repli_add_rec(t, &r));
                live.push_back(next_id++);
            } else if (op == 1) {
                const uint32_t id = live[rng() % live.size()];
                // Reads the stored row by its id. The model does not remember revisions, and the
                // update needs the complete old row.
                Firm_rec old = firm(id, 0, "");
                int32_t found = 0;
                ASSERT_RC_OK(repl_get_rec(t, 0, &old, &found));
                Firm_rec upd = old;
                // A fresh number from next_rev is higher than any used so far, so the update does
                // not go back in revision.
                upd.rev = next_rev++;
                upd.trade_on_off = static_cast<uint8_t>(rng() % 2);
                text_ncopy(upd.phone, std::to_string(rng()).c_str(), sizeof upd.phone);
                ASSERT_RC_OK(real_update_rec_ex(t, 0, &old, &upd));
            } else if (op == 2) {
                // A delete turns the row into a marker with a new revision, so the id moves from
                // live to dead.
                Firm_rec key = firm(pick(live), 0, "");
                ASSERT_RC_OK(repli_delete_rec(t, 0, &key, next_rev++));
                dead.push_back(key.id);
            } else if (op == 3) {
                // A remove leaves no marker behind, so the id disappears from both lists.
                Firm_rec key = firm(pick(live), 0, "");
                ASSERT_RC_OK(repli_remove_rec(t, 0, &key));
            } else if (op == 4 || dead.empty()) {
                // Registers a marker for an id that never had a row. This branch also takes over
                // op 5 when there is no marker to unregister, which keeps pick(dead) from an empty
                // list.
                ASSERT_RC_OK(repli_register_deleted(t, next_id, next_rev++));
                dead.push_back(next_id++);
            } else {
                const uint32_t id = pick(dead);
                // The revision passed is 0, not the stored one: the marker is found by its id.
                ASSERT_RC_OK(repli_unregister_deleted(t, id, 0));
            }
            // Checked inside the transaction after each step, so a wrong sum is reported at the
            // change that caused it and not at the end of the round.
            ASSERT_EQ(recomputed(t), t->input->crc) << "round " << round << " step " << s;
        }
        if (rng() % 3 == 0) {
            repl_rollback(REPL_TBL);
            ASSERT_EQ(crc_at_begin, t->input->crc);
            // Without this the next rounds would pick ids whose rows the rollback took away. The
            // generator is not reset, so the following round draws new steps.
            live = live_at_begin;
            dead = dead_at_begin;
            next_id = id_at_begin;
            next_rev = rev_at_begin;
        } else {
            repl_commit(REPL_TBL);
        }
        ASSERT_EQ(recomputed(t), t->input->crc) << "round " << round;
        ASSERT_EQ(live.size(), rows(t).size());
        ASSERT_EQ(dead.size(), markers(t).size());
    }
}

// Each case breaks one rule while the other values are acceptable, so the refusal and its log line
// can be tied to that rule. The stored data are rows 1:10 and 2:20 and the marker 5:30.
TEST_F(ReplTrans, OutsideIdsAndRevisionsAreCheckedBeforeAnythingChanges) {
    start("client", {&Firm_desc});
    REPLTBL* t = tables_[0];
    seed(t, {{1, 10}, {2, 20}});
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repli_register_deleted(t, 5, 30));
    repl_commit(REPL_TBL);
    struct Case {
        const char* what;
        std::function<core_result()> op;
        const char* line;
    };
    const Case cases[] = {
        {"add id 0",
         [&] {
             Firm_rec r = firm(0, 40, "Z");
             return repli_add_rec(t, &r);
         },
         "refused"},
        {"add rev 0",
         [&] {
             Firm_rec r = firm(9, 0, "Z");
             return repli_add_rec(t, &r);
         },
         "refused"},
        {"add id past 2^31",
         [&] {
             // This is 2^31 itself, so the highest id that can be accepted is below it. The
             // revision is an ordinary 4.
             Firm_rec r = firm(0x80000000u, 4, "Z");
             return repli_add_rec(t, &r);
         },
         "refused"},
        {"update to another id",
         [&] {
             // The old row matches the stored one and the revision rises from 10 to 50; just the
             // change of id from 1 to 3 is wrong.
             Firm_rec o = firm(1, 10, "N1"), n = firm(3, 50, "N1");
             return real_update_rec_ex(t, 0, &o, &n);
         },
         "cannot become"},
        {"update back in revision",
         [&] {
             // 19 is one below the stored 20, the smallest possible step back.
             Firm_rec o = firm(2, 20, "N2"), n = firm(2, 19, "N2");
             return real_update_rec_ex(t, 0, &o, &n);
         },
         "cannot become"},
        {"update with a stale old row",
         [&] {
             // The new revision 50 would do, but the old row says 19 where the stored row has 20.
             Firm_rec o = firm(2, 19, "N2"), n = firm(2, 50, "N2");
             return real_update_rec_ex(t, 0, &o, &n);
         },
         "is not the stored row"},
        {"marker id 0", [&] { return repli_register_deleted(t, 0, 60); }, "refused"},
        {"marker rev past 2^31", [&] { return repli_register_deleted(t, 8, 0xFFFFFFFFu); },
         "refused"},
        {"delete leaving marker rev 0",
         [&] {
             // Row 1 exists and could be deleted. The refusal comes from revision 0, which the
             // marker left behind would have to carry.
             Firm_rec k = firm(1, 0, "");
             return repli_delete_rec(t, 0, &k, 0);
         },
         "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        repl_begintrans(REPL_TBL);
        const State before = state(t);
        const std::string out = capture([&] { EXPECT_RC(ERR_INVALID_PARAM, c.op()); });
        EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        EXPECT_EQ(before, state(t));
        // The case ends with a commit, not a rollback, so a change left by a refused call would
        // not be quietly undone before the final checksum comparison.
        repl_commit(REPL_TBL);
    }
    EXPECT_EQ(recomputed(t), t->input->crc);

    // A second marker for an id fails on the unique index and leaves the checksum alone; an
    // unregister with a wrong revision removes the stored marker's sum.
    repl_begintrans(REPL_TBL);
    const uint32_t crc = t->input->crc;
    const std::string out = capture([&] { EXPECT_NE(CORE_OK, repli_register_deleted(t, 5, 31)); });
    EXPECT_NE(std::string::npos, out.find("repli: cannot register deleted Firm(5,31)"));
    EXPECT_EQ(crc, t->input->crc);
    EXPECT_RC_OK(repli_unregister_deleted(t, 5, 999));
    // The stored marker is 5:30, so 5 + 30 = 35 is taken off. Using the 999 from the call would
    // leave a checksum that no longer fits the table.
    EXPECT_EQ(crc - 35, t->input->crc);
    // The marker is gone by now, so even the correct revision finds nothing to unregister.
    EXPECT_RC(ERR_INVALID_PARAM, repli_unregister_deleted(t, 5, 30));
    repl_commit(REPL_TBL);
    EXPECT_EQ(recomputed(t), t->input->crc);
}

TEST_F(ReplTrans, MessagesLeaveAtTheCommitInOrder) {
    start("client", {&Firm_desc});
    // A transaction over tables and queue is begun once with both flags together, which the event
    // list shows as "begin 3".
    repl_begintrans(REPL_TBL_QUEUE);
    for (uint16_t code : {0x8201, 0x8202, 0x8206}) {
        CoreMsg m(code, 4);
        ASSERT_RC_OK(m.set_address("KID.ds"));
        ASSERT_RC_OK(repl_send_msg(m.get()));
    }
    // Nothing may go out before the commit, or a rollback could not take the messages back.
    EXPECT_TRUE(queue_recorder_take().empty());
    repl_commit(REPL_TBL_QUEUE);
    const std::vector<SentMsg> out = queue_recorder_take();
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(0x8201, out[0].code);
    EXPECT_EQ(0x8206, out[2].code);
    EXPECT_EQ((Strings{"begin 3", "commit_mark", "commit"}), g_glue_events);
    // Emptied so that the second list holds the queue-only transaction alone. The mark comes
    // before the end of the transaction in both lists.
    g_glue_events.clear();
    repl_begintrans(REPL_QUEUE);
    repl_rollback(REPL_QUEUE);
    EXPECT_EQ((Strings{"begin 2", "rollback_mark", "rollback"}), g_glue_events);
}

// A message the network refuses at the commit is lost like one lost on the way: the rows stay
// committed, the line says so, and the engine goes on with its next transaction.
TEST_F(ReplTrans, AMessageRefusedAtTheCommitIsLostAndTheRowsStayCommitted) {
    start("client", {&Firm_desc});
    REPLTBL* t = tables_[0];
    // The refusal must be handled alike with and without table changes. The second round has no
    // table part, so its id 2 is never stored and the rows end as 1:1.
    for (const uint32_t flags : {REPL_TBL_QUEUE, REPL_QUEUE}) {
        SCOPED_TRACE(flags);
        const uint32_t id = flags == REPL_QUEUE ? 2 : 1;
        repl_begintrans(flags);
        if (flags & REPL_TBL) {
            Firm_rec add = firm(id, id, "N");
            ASSERT_RC_OK(repli_add_rec(t, &add));
        }
        // The second message has nothing wrong with it: one to the same address goes out in the
        // last transaction below. It is lost here because it stands behind the refused one.
        for (const char* to : {"A.~", "KID.ds"}) {
            CoreMsg m(0x8206, 4);
            ASSERT_RC_OK(m.set_address(to));
            ASSERT_RC_OK(repl_send_msg(m.get()));
        }
        queue_recorder_fail_put(1, ERR_INVALID_PARAM);
        const std::string out = capture([&] { repl_commit(flags); });
        EXPECT_NE(std::string::npos, out.find("a message could not be sent and is lost")) << out;
        // The commit has to end both parts of the transaction despite the failure, or the next
        // begin would find one still open.
        EXPECT_FALSE(repl_in_tbl_trans());
        EXPECT_FALSE(repl_in_queue_trans());
        // The messages after the refused one are dropped with it: none leaves out of order.
        EXPECT_TRUE(queue_recorder_take().empty());
    }
    EXPECT_EQ((Strings{"1:1"}), rows(t));
    repl_begintrans(REPL_TBL_QUEUE);
    CoreMsg m(0x8206, 4);
    ASSERT_RC_OK(m.set_address("KID.ds"));
    ASSERT_RC_OK(repl_send_msg(m.get()));
    repl_commit(REPL_TBL_QUEUE);
    EXPECT_EQ(1u, queue_recorder_take().size());
}

TEST_F(ReplTrans, TheFirstErrorBlocksOnlyTheCommit) {
    start("client", {&Firm_desc});
    repl_begintrans(REPL_TBL);
    EXPECT_RC(ERR_TBL_DB, repl_note_error(ERR_TBL_DB));
    // The second error is logged but does not replace the first, so the code reported later is the
    // one that started the trouble.
    const std::string out = capture([] { repl_note_error(ERR_NO_MEMORY); });
    EXPECT_NE(std::string::npos, out.find("there were already errors in current transaction"));
    EXPECT_RC(ERR_TBL_DB, repl_first_error());
    repl_rollback(REPL_TBL);
    // The rollback is carried out but keeps the error, so the caller can still ask for it
    // afterwards. The next begin clears it.
    EXPECT_RC(ERR_TBL_DB, repl_first_error());
    repl_begintrans(REPL_TBL);
    EXPECT_RC_OK(repl_first_error());
    repl_commit(REPL_TBL);

    // An empty receive is noted, a time-out is not.
    grnt_repl_begintrans_queue();
    CoreMsg m;
    EXPECT_RC(ERR_INVALID_PARAM, repl_receive(m.get()));
    EXPECT_RC(ERR_INVALID_PARAM, repl_first_error());
    // Ends with a rollback because an error has been noted, and a noted error blocks the commit.
    grnt_repl_rollback_queue();
}

// Truncating a table on the master marks the transaction, and the commit turns the mark into one
// order to the children, with the configured priority and an empty body.
TEST_F(ReplTrans, ReplicateAllGoesToTheChildrenOrNowhere) {
    struct Case {
        const char* children;
        uint32_t flags;
        size_t sent;
    };
    // The order goes out whether or not the transaction includes the queue. With no children
    // configured nothing is sent, and the commit logs that instead.
    const Case cases[] = {{"KIDS.ds", REPL_TBL, 1},
                          {"KIDS.ds", REPL_TBL_QUEUE, 1},
                          {"", REPL_TBL, 0},
                          {"", REPL_TBL_QUEUE, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.children) + " " + std::to_string(c.flags));
        // Has to be set before start(), which reads it for the settings.
        children_ = c.children;
        start("master", {&Firm_desc}, "priority=7\n");
        REPLTBL* t = tables_[0];
        repl_begintrans(c.flags);
        ASSERT_RC_OK(repl_truncate_table(t));
        const std::string out = capture([&] { repl_commit(c.flags); });
        const std::vector<SentMsg> sent = queue_recorder_take();
        ASSERT_EQ(c.sent, sent.size());
        if (c.sent) {
            EXPECT_EQ(0x8221, sent[0].code);
            EXPECT_EQ("KIDS.ds", sent[0].address);
            EXPECT_EQ(7, sent[0].priority);
            EXPECT_TRUE(sent[0].body.empty());
        } else {
            EXPECT_NE(std::string::npos, out.find("repl: no children to order to replicate all"));
        }
        // The mark was consumed; a rollback clears a new one.
        repl_begintrans(REPL_TBL);
        repl_commit(REPL_TBL);
        repl_begintrans(REPL_TBL);
        ASSERT_RC_OK(repl_truncate_table(t));
        repl_rollback(REPL_TBL);
        repl_begintrans(REPL_TBL);
        repl_commit(REPL_TBL);
        EXPECT_TRUE(queue_recorder_take().empty());
        stop();
        memstore_reset_for_test();
    }
}

// 250 rows are removed as 100, 100 and 50, and 120 markers as 100 and 20. The partial batch at the
// end has its own log line, which shows that the remainder is not left behind.
TEST_F(ReplTrans, ClearingTheDatabaseGoesInBatchesOfAHundred) {
    start("client", {&Bond_desc, &Firm_desc});
    REPLTBL* bond = tables_[0];
    repl_begintrans(REPL_TBL);
    for (uint32_t id = 1; id <= 250; ++id) {
        Bond_rec r{};
        Bond_desc.rec_clear(&r);
        r.id = id;
        r.rev = id;
        ASSERT_RC_OK(repli_add_rec(bond, &r));
    }
    // The markers use ids 300 to 419, clear of the rows' 1 to 250, so each group can be counted on
    // its own.
    for (uint32_t id = 300; id < 420; ++id)
        ASSERT_RC_OK(repli_register_deleted(bond, id, id));
    repl_commit(REPL_TBL);
    // A row in the second table shows that the clearing does not stop after the first.
    seed(tables_[1], {{4, 4}});
    const uint32_t next_id = bond->nextID;
    // The caller supplies the transaction, and the batches all run inside it.
    repl_begintrans(REPL_TBL);
    const std::string out = capture([] { EXPECT_RC_OK(repli_clear_database()); });
    repl_commit(REPL_TBL);
    for (const char* line :
         {"repl: removing 100 real records from table Bond", "repl: removing 50 real records",
          "repl: removing 100 deleted records from table Bond",
          "repl: removing 20 deleted records"})
        EXPECT_NE(std::string::npos, out.find(line)) << line;
    EXPECT_TRUE(rows(bond).empty());
    EXPECT_TRUE(markers(bond).empty());
    EXPECT_TRUE(rows(tables_[1]).empty());
    EXPECT_EQ(0u, bond->input->crc);
    EXPECT_EQ(1u, bond->nextRev);
    // The two counters are treated differently: the next revision goes back to 1, while the next
    // id stays where it was.
    EXPECT_EQ(next_id, bond->nextID);
}

TEST_F(ReplTrans, RegistryItems) {
    start("client", {&Firm_desc});
    repl_begintrans(REPL_TBL);
    // Larger than the longest value the registry keeps, so the 4095 characters read back below
    // show the registry's limit and not that of this buffer.
    char value[5000];
    // A missing item still fills the buffer with the default, so the caller can use the value
    // without looking at the return code.
    EXPECT_RC(ERR_NOT_FOUND, repli_get_item(value, sizeof value, "repl", "none", "dflt"));
    EXPECT_STREQ("dflt", value);
    const std::string big(5000, 'x');
    ASSERT_RC_OK(repli_set_item("repl", "big", big.c_str()));
    ASSERT_RC_OK(repli_get_item(value, sizeof value, "repl", "big", ""));
    EXPECT_EQ(4095u, strlen(value));
    char small[4];
    // A buffer that is too small is no error: the value is cut to three characters and the
    // terminator.
    ASSERT_RC_OK(repli_get_item(small, sizeof small, "repl", "big", ""));
    EXPECT_STREQ("xxx", small);
    uint32_t n = 0;
    EXPECT_RC(ERR_NOT_FOUND, repli_get_int(&n, "repl", "count", 42));
    EXPECT_EQ(42u, n);
    ASSERT_RC_OK(repli_set_int("repl", "count", 123));
    // Setting an existing item replaces its value, so 124 is read back and no second item appears.
    ASSERT_RC_OK(repli_set_int("repl", "count", 124));
    ASSERT_RC_OK(repli_get_int(&n, "repl", "count", 0));
    EXPECT_EQ(124u, n);
    const std::string long_name(40, 'k');
    ASSERT_RC_OK(repli_set_item("repl", long_name.c_str(), "cut"));
    // The 40-character name was cut to 31 when stored, so it is found under its first 31
    // characters. Two names that agree that far would share one item.
    ASSERT_RC_OK(repli_get_item(value, sizeof value, "repl", long_name.substr(0, 31).c_str(), ""));
    EXPECT_STREQ("cut", value);
    REPLTBL* t = tables_[0];
    ASSERT_RC_OK(repli_set_table_item(t, "group_dependencies", "G1"));
    // A table's items are kept under the table's name, so the general call with "Firm" reads the
    // same item.
    ASSERT_RC_OK(repli_get_item(value, sizeof value, "Firm", "group_dependencies", ""));
    EXPECT_STREQ("G1", value);
    ASSERT_RC_OK(repli_delete_table_item(t, "group_dependencies"));
    // Deleting an item that is no longer there succeeds, so a caller need not check for it first.
    EXPECT_RC_OK(repli_delete_table_item(t, "group_dependencies"));
    EXPECT_RC(ERR_NOT_FOUND,
              repli_get_table_item(value, sizeof value, t, "group_dependencies", ""));
    repl_commit(REPL_TBL);
}

}  // namespace
