// The transaction frame's fatal stops: each ends the process with exit code 13 after its error
// line, says once in the log and on standard error that the process stops, why and with which
// code, and the store then holds exactly the last committed state. Each case runs in a child
// process; the child's exit handler plays the database's part when a connection dies (the open
// store transaction is discarded) and writes the rows the store holds to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/msg_holder.h"
#include "store/tbl.h"
#include "testing/repl_env.h"
#include "testing/tbl_recorder.h"
#include "testing/text_file.h"

namespace {

std::string g_dump_path;

// "id:rev" of every Firm row the store holds once its open transaction is discarded.
void dump_store_at_exit() {
    (void)tbl_rollback();
    std::ofstream out(g_dump_path);
    Strings lines;
    for (const auto& row : memstore_rows_for_test("Firm")) {
        Firm_rec r;
        memcpy(&r, row.data(), sizeof r);
        lines.push_back(std::to_string(r.id) + ":" + std::to_string(r.rev));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines)
        out << l << "\n";
}

class ReplFatal : public ReplEnv {};

TEST_F(ReplFatal, FatalStopsLeaveTheLastCommittedState) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string committed = "1:1\n2:2\n";
    struct Case {
        const char* what;
        uint32_t flags;  // of the transaction holding the changes
        std::function<void()> trigger;
        const char* line;
        const std::string* store;
    };
    const Case cases[] = {
        {"nested begin", REPL_TBL, [] { repl_begintrans(REPL_TBL); }, "repl_begintrans(tbl)",
         &committed},
        {"nested queue begin", REPL_TBL_QUEUE, [] { repl_begintrans(REPL_QUEUE); },
         "repl_begintrans(queue)", &committed},
        {"commit of a queue transaction not open", REPL_TBL, [] { repl_commit(REPL_TBL_QUEUE); },
         "repl_commit(queue)", &committed},
        {"rollback of a queue transaction not open", REPL_TBL,
         [] { repl_rollback(REPL_TBL_QUEUE); }, "repl_rollback(queue)", &committed},
        {"commit of a table transaction not open", REPL_QUEUE, [] { repl_commit(REPL_TBL); },
         "repl_commit(tbl)", &committed},
        {"commit after a noted error", REPL_TBL,
         [] {
             Firm_rec dup = firm(2, 9, "DUP");
             repl_note_error(repli_add_rec(repl_table_at(0), &dup));
             repl_commit(REPL_TBL);
         },
         "repl: attempt to commit when there were errors during transaction", &committed},
        {"failed store commit", REPL_TBL,
         [] {
             tbl_recorder_start();
             tbl_recorder_fail("commit", 1, ERR_TBL_DB);
             repl_commit(REPL_TBL);
         },
         "Error in ctbl_trans.cc", &committed},
        {"queue-only commit after a noted error", REPL_TBL,
         [] {
             grnt_repl_begintrans_queue();
             repl_note_error(ERR_TBL_DB);
             grnt_repl_commit_queue();
         },
         "repl: attempt to commit when there were errors during transaction", &committed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_dump_path = path("store.txt");
        const std::string log = path("fatal.log");
        start("client", {&Firm_desc}, "[cache]\nFirm=1\n[options]\nlogfile=" + log + "\n");
        REPLTBL* t = tables_[0];
        repl_begintrans(REPL_TBL);
        for (uint32_t id : {1u, 2u}) {
            Firm_rec r = firm(id, id, ("N" + std::to_string(id)).c_str());
            ASSERT_RC_OK(repli_add_rec(t, &r));
        }
        repl_commit(REPL_TBL);
        auto child = [&] {
            std::at_quick_exit(dump_store_at_exit);
            repl_begintrans(c.flags);
            if (c.flags & REPL_TBL) {
                Firm_rec add = firm(3, 3, "N3");
                (void)repli_add_rec(t, &add);
                Firm_rec old = firm(1, 1, "N1");
                Firm_rec upd = firm(1, 5, "N1");
                (void)real_update_rec_ex(t, 0, &old, &upd);
            }
            c.trigger();
        };
        const size_t log_before = read("fatal.log").size();
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(13), " stops: .+: exit code 13\n");
        const std::string log_after = read("fatal.log").substr(log_before);
        EXPECT_NE(std::string::npos, log_after.find(c.line)) << log_after;
        // The stop, once, with the error line's reason and the code.
        EXPECT_EQ(carrow_testing::count_of(log_after, " stops: "), 1u) << log_after;
        const size_t at = log_after.find(" stops: ");
        const std::string stop_line = log_after.substr(at, log_after.find('\n', at) - at);
        EXPECT_NE(std::string::npos, stop_line.find(c.line)) << stop_line;
        EXPECT_EQ(stop_line.substr(stop_line.size() - 14), ": exit code 13") << stop_line;
        EXPECT_EQ(*c.store, read("store.txt"));
        std::filesystem::remove(g_dump_path);
        stop();
        memstore_reset_for_test();
    }
}

}  // namespace
