// The transaction frame: TBL (the cache's transaction with the engine's counters, checksums and
// life number) and QUEUE (the out-queue), the first error of a transaction, and the fatal stops
// that protect the store.
#include "common/fatal.h"
#include "common/log.h"
#include "common/trace.h"
#include "server/queue/grnt.h"
#include "server/repl/repl.h"
#include "server/repl/repl_access.h"
#include "server/repl/repl_detail.h"
#include "store/tbl.h"

namespace {

// A group of TBL transactions is open in the store (repl_group_begin).
bool g_group_open = false;

const char* tbl_word(uint32_t flags) {
    return flags & REPL_TBL ? "TBL" : "";
}
const char* queue_word(uint32_t flags) {
    return flags & REPL_QUEUE ? "QUEUE" : "";
}

// Logs the error line and ends the process.
[[noreturn]] void fatal(core_result code, const char* line) {
    log_error(code, "%s", line);
    char text[256];
    err_text(text, sizeof text, code);
    fatal_stop("%s (%s)", line, text);
}

// The out-queue's commit hands its messages to the network. A message the network refuses (an
// address nobody can answer, a connection just lost) is lost like one lost on the way: its
// receiver asks again after its request time-out, or finds the gap in the revisions; what the
// transaction stored stays committed. The transport has logged its reason.
void note_refused_post(core_result rc, const char* where) {
    if (rc != CORE_OK) log_error(rc, "%s: a message could not be sent and is lost", where);
}

void save_counters() {
    for (uint32_t i = 0; i < g_repl.table_count; ++i) {
        REPLTBL* t = g_repl.tables[i];
        t->saved_nextID = t->nextID;
        t->saved_nextRev = t->nextRev;
        t->saved_initialised = t->initialised;
        if (t->input) t->input->saved_crc = t->input->crc;
        for (auto& output : t->outputs)
            output->saved_crc = output->crc;
    }
    g_repl.saved_life = g_repl.life;
}

void restore_counters() {
    for (uint32_t i = 0; i < g_repl.table_count; ++i) {
        REPLTBL* t = g_repl.tables[i];
        t->nextID = t->saved_nextID;
        t->nextRev = t->saved_nextRev;
        t->initialised = t->saved_initialised;
        if (t->input) t->input->crc = t->input->saved_crc;
        for (auto& output : t->outputs)
            output->crc = output->saved_crc;
    }
    g_repl.life = g_repl.saved_life;
}

}  // namespace

core_result repl_note_error(core_result code) {
    if (code == CORE_OK) return code;
    if (g_repl.first_error == CORE_OK) {
        g_repl.first_error = code;
    } else {
        log_error(code, "there were already errors in current transaction; this error skipped");
    }
    return code;
}

void repl_begintrans(uint32_t flags) {
    XTRACE("repl: begintrans(%s,%s) >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>",
           tbl_word(flags), queue_word(flags));
    if ((flags & REPL_TBL) && g_repl.tbl_open) fatal(ERR_TRANS_IN_PROGRESS, "repl_begintrans(tbl)");
    if ((flags & REPL_QUEUE) && g_repl.queue_open)
        fatal(ERR_TRANS_IN_PROGRESS, "repl_begintrans(queue)");
    if (flags & REPL_TBL) {
        const core_result rc = ctbl_begintrans();
        if (rc != CORE_OK) fatal(rc, "repl_begintrans(tbl)");
        save_counters();
        g_repl.tbl_open = 1;
    }
    if (flags & REPL_QUEUE) {
        const core_result rc = grnt_begintrans();
        if (rc != CORE_OK) fatal(rc, "repl_begintrans(queue)");
        g_repl.queue_open = 1;
    }
    repl_glue_hooks()->begintrans(flags);
    g_repl.first_error = CORE_OK;
}

void repl_commit(uint32_t flags) {
    XTRACE("repl: commit(%s,%s) <<<<<<<<<<", tbl_word(flags), queue_word(flags));
    if ((flags & REPL_TBL) && !g_repl.tbl_open) fatal(ERR_TRANS_NOT_STARTED, "repl_commit(tbl)");
    if ((flags & REPL_QUEUE) && !g_repl.queue_open)
        fatal(ERR_TRANS_NOT_STARTED, "repl_commit(queue)");
    if (g_repl.first_error != CORE_OK)
        fatal(g_repl.first_error,
              "repl: attempt to commit when there were errors during transaction");
    if ((flags & REPL_TBL) && g_repl.replicate_all) {
        XTRACE("repl: repli_replicate_all has called");
        g_repl.replicate_all = 0;
        // The order is a notice to the children; the rows commit even when it cannot leave.
        (void)repli_replicate_all();
    }
    const repl_glue* glue = repl_glue_hooks();
    glue->commit_mark(flags);
    core_result rc = CORE_OK;
    if (flags & REPL_TBL) {
        rc = ctbl_commit();
        g_repl.tbl_open = 0;
    }
    glue->commit();
    if (flags & REPL_QUEUE) {
        if (rc == CORE_OK) {
            note_refused_post(grnt_commit(), "repl_commit");
        } else {
            (void)grnt_rollback();
        }
        g_repl.queue_open = 0;
    }
    if (rc != CORE_OK) fatal(rc, "repl_commit");
    XTRACE("repl: commit(%s,%s) <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<",
           tbl_word(flags), queue_word(flags));
}

void repl_rollback(uint32_t flags) {
    XTRACE("repl: rollback(%s,%s) &&&&&&&&&&", tbl_word(flags), queue_word(flags));
    if ((flags & REPL_TBL) && !g_repl.tbl_open) fatal(ERR_TRANS_NOT_STARTED, "repl_rollback(tbl)");
    if ((flags & REPL_QUEUE) && !g_repl.queue_open)
        fatal(ERR_TRANS_NOT_STARTED, "repl_rollback(queue)");
    if (flags & REPL_TBL) g_repl.replicate_all = 0;
    const repl_glue* glue = repl_glue_hooks();
    glue->rollback_mark(flags);
    core_result rc = CORE_OK;
    if (flags & REPL_TBL) {
        rc = ctbl_rollback();
        restore_counters();
        g_repl.tbl_open = 0;
    }
    glue->rollback();
    if (flags & REPL_QUEUE) {
        const core_result queue_rc = grnt_rollback();
        if (rc == CORE_OK) rc = queue_rc;
        g_repl.queue_open = 0;
    }
    if (rc != CORE_OK) fatal(rc, "repl_rollback");
    XTRACE("repl: rollback(%s,%s) &&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&", tbl_word(flags),
           queue_word(flags));
}

void repl_group_begin() {
    if (g_repl.tbl_open || g_group_open) fatal(ERR_TRANS_IN_PROGRESS, "repl_group_begin");
    // The flat-file configuration has no store: its tables are final at each commit already.
    if (ctbl_flat_file()) return;
    for (int32_t i = 0; CTBL* t = ctbl_table_at(i); ++i)
        if (t->mode < CTBL_APPLYCOMMIT) return;
    const core_result rc = tbl_group_begin();
    if (rc != CORE_OK) fatal(rc, "repl_group_begin");
    g_group_open = true;
}

void repl_group_commit() {
    if (!g_group_open) return;
    if (g_repl.tbl_open) fatal(ERR_TRANS_IN_PROGRESS, "repl_group_commit");
    g_group_open = false;
    const core_result rc = tbl_group_commit();
    if (rc != CORE_OK) fatal(rc, "repl_group_commit");
}

void repl_group_abandon() {
    if (!g_group_open) return;
    if (g_repl.tbl_open) fatal(ERR_TRANS_IN_PROGRESS, "repl_group_abandon");
    g_group_open = false;
    // The store logs a group it lost; nothing of this one was kept, so that is no loss.
    (void)tbl_group_commit();
}

void grnt_repl_begintrans_queue() {
    const core_result rc = grnt_begintrans();
    g_repl.queue_open = 1;
    if (rc == CORE_OK) {
        XTRACE("repl: grnt_repl_begintrans_queue() <<<<<<<<<<<<<<<<<");
    } else {
        log_error(rc, "error: grnt_repl_begintrans_queue()");
    }
    g_repl.first_error = CORE_OK;
}

void grnt_repl_commit_queue() {
    if (g_repl.first_error != CORE_OK)
        fatal(g_repl.first_error,
              "repl: attempt to commit when there were errors during transaction");
    note_refused_post(grnt_commit(), "grnt_repl_commit_queue");
    g_repl.queue_open = 0;
    XTRACE("repl: grnt_repl_commit_queue() <<<<<<<<<<<<<<<<<");
}

void grnt_repl_rollback_queue() {
    const core_result rc = grnt_rollback();
    g_repl.queue_open = 0;
    if (rc != CORE_OK) fatal(rc, "error: grnt_repl_rollback_queue");
    XTRACE("repl: grnt_repl_rollback_queue()&&&&&&&&&&&&&&&");
}

core_result repl_receive(COREMSG* msg) {
    const core_result rc = grnt_get(msg);
    if (rc != CORE_OK && rc != ERR_TIMEOUT) repl_note_error(rc);
    return rc;
}
