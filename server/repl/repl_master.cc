// The write operations of a data server with the master role, and the replicate-all order.
#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/msg_holder.h"
#include "common/trace.h"
#include "schema/tables.h"
#include "server/repl/repl_access.h"
#include "server/repl/repl_detail.h"
#include "server/repl/repl_proto.h"
#include "server/repl/repli.h"

namespace {

// Index numbers, valid for a replicated table and for its marker table alike.
constexpr int32_t IDX_ID = 0;
constexpr int32_t IDX_REV = 1;
// Upper limit of rows that one repl_update_old_revisions call loads and rewrites, whatever count
// the caller asks for.
constexpr uint32_t kMaxMovedRevisions = 1000;

// Outside master mode: logs "repl: <op> allowed in master mode only\n" and returns false.
bool master_only(const char* op) {
    if (g_repl.master) return true;
    log_printf("repl: %s allowed in master mode only\n", op);
    return false;
}

// One table's part of the daily tasks; *budget shrinks by the markers removed.
core_result purge_markers(REPLTBL* t, int32_t* budget) {
    XTRACE("repl: daily tasks checking %s: nextID: %d; nextRev: %d", t->desc->name, t->nextID,
           t->nextRev);
    const char* name = t->desc->name;
    const char* markers_name = t->marker_desc->name.c_str();
    uint8_t* rec = t->rec1.get();
    int32_t found = 0;
    core_result rc = ctbl_get_min(t->table, IDX_REV, nullptr, nullptr, rec, &found);
    if (rc != CORE_OK) return log_error(rc, "cannot get min(rev) from %s", name);
    // Markers with a revision up to cutoff are removed. The start value is the largest valid
    // revision, so for an empty table only the newest marker, tested below, holds the cutoff down.
    uint32_t cutoff = 0x7FFFFFFF;
    uint32_t max_id = 0;
    if (found) {
        // Taken before the next query, which writes its row into the same rec1 buffer. A lowest
        // row revision of 50 gives cutoff 49: only markers older than every row qualify.
        cutoff = rec_rev(rec) - 1;
        XTRACE("repl: min(rev) from %s: %d", name, rec_rev(rec));
        rc = ctbl_get_max(t->table, IDX_ID, nullptr, nullptr, rec, &found);
        if (rc != CORE_OK) return log_error(rc, "cannot get max(id) from %s", name);
        max_id = rec_id(rec);
        XTRACE("repl: max(id) from %s: %d", name, max_id);
    }
    ReplDeleted_rec last{};
    rc = ctbl_get_max(t->markers, IDX_ID, nullptr, nullptr, &last, &found);
    if (rc != CORE_OK) return log_error(rc, "cannot get max(id) from %s", markers_name);
    // A marker whose id lies above every row's id must stay, so that the highest id remains on
    // record in one of the two tables. With max_id 100 and a last marker of id 120, rev 30, a
    // cutoff of 49 drops to 29 and marker 120 survives.
    if (found && last.id > max_id) {
        XTRACE("repl: %s.max(id) > %s.max(id): %d > %d", markers_name, name, last.id, max_id);
        cutoff = std::min(cutoff, last.rev - 1);
    }
    const ReplDeleted_rec upper{0, cutoff};
    CTBL_SNAPSHOT snap{};
    // The remaining budget limits how many markers are loaded. The caller enters only with a
    // positive budget, so the cast to unsigned keeps its value.
    rc = ctbl_snapshot(t->markers, IDX_REV, nullptr, &upper, 0, static_cast<uint32_t>(*budget),
                       &snap);
    if (rc != CORE_OK) {
        ctbl_free_snapshot(&snap);
        return log_error(rc, "repl: %s - cannot create snapshot of deleted records", name);
    }
    if (snap.count) XTRACE("repl: %s - removing %d deleted: rev !> %d", name, snap.count, cutoff);
    const auto* markers = static_cast<const ReplDeleted_rec*>(snap.data);
    // Removal works from the snapshot because it changes the marker table being read. The first
    // failure ends the loop.
    for (uint32_t k = 0; rc == CORE_OK && k < snap.count; ++k)
        rc = repli_remove_deleted(t, &markers[k]);
    *budget -= static_cast<int32_t>(snap.count);
    ctbl_free_snapshot(&snap);
    return rc;
}

}  // namespace

// Id and revision are drawn only after both checks pass, so a rejected record uses up no numbers.
// They are written into the caller's rec: with nextID 7 and nextRev 20 it comes back as id 7, rev
// 20, and the counters stand at 8 and 21. If repli_add_rec then fails, this function does not set
// the counters back.
core_result repl_add_rec(REPLTBL* t, void* rec) {
    if (!master_only("repl_add_rec")) return repl_note_error(ERR_INVALID_PARAM);
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) rc = repl_check_record(t, rec);
    if (rc == CORE_OK) {
        set_rec_id(rec, t->nextID++);
        set_rec_rev(rec, t->nextRev++);
        rc = repli_add_rec(t, rec);
        if (rc != CORE_OK) {
            log_error(rc, "repl: cannot add record %d to %s", rec_id(rec), t->desc->name);
        } else {
            XTRACE("repl: add_rec(%s,%d) successfull", t->desc->name, rec_id(rec));
        }
    }
    return repl_note_error(rc);
}

// The revision counter goes down by address, so repli_update_rec advances it, not this function.
// repl_add_rec and repl_delete_rec draw their number themselves before the call.
core_result repl_update_rec(REPLTBL* t, int32_t index, void* rec) {
    if (!master_only("repl_update_rec")) return repl_note_error(ERR_INVALID_PARAM);
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) rc = repl_check_record(t, rec);
    if (rc == CORE_OK) {
        rc = repli_update_rec(t, index, rec, &t->nextRev);
        if (rc != CORE_OK) {
            log_error(rc, "repl: cannot update record %d in %s", rec_id(rec), t->desc->name);
        } else {
            XTRACE("repl: update_rec(%s,%d) successfull", t->desc->name, rec_id(rec));
        }
    }
    return repl_note_error(rc);
}

// The marker's revision is drawn as the argument is evaluated, so the counter advances even when
// the deletion fails. Unlike the other row operations, this one does not pass its record through
// repl_check_record.
core_result repl_delete_rec(REPLTBL* t, int32_t index, void* key_rec) {
    if (!master_only("repl_delete_rec")) return repl_note_error(ERR_INVALID_PARAM);
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) {
        rc = repli_delete_rec(t, index, key_rec, t->nextRev++);
        if (rc != CORE_OK) {
            log_error(rc, "repl: cannot delete record %d from %s", rec_id(key_rec), t->desc->name);
        } else {
            XTRACE("repl: delete_rec(%s,%d) successfull", t->desc->name, rec_id(key_rec));
        }
    }
    return repl_note_error(rc);
}

// Empties the table and its markers and leaves a single new marker. That marker takes the next id
// and revision, so with nextID 101 and nextRev 501 the table's whole remaining history is marker
// 101, rev 501. Outside master mode this does nothing and still reports CORE_OK, where the row
// operations return ERR_INVALID_PARAM.
core_result repl_truncate_table(REPLTBL* t) {
    if (!master_only("repl_truncate_table")) return CORE_OK;
    const uint32_t id = t->nextID++;
    const uint32_t rev = t->nextRev++;
    core_result rc = ctbl_truncate(t->table);
    if (rc == CORE_OK) rc = ctbl_truncate(t->markers);
    if (rc == CORE_OK) {
        // The table and its markers are empty: every checksum starts again from the new marker.
        if (t->input) t->input->crc = 0;
        for (auto& output : t->outputs)
            output->crc = 0;
        rc = repli_register_deleted(t, id, rev);
    }
    if (rc == CORE_OK) g_repl.replicate_all = 1;
    return repl_note_error(rc);
}

// One budget runs through the tables in their order: of 100, a first table that loses 60 markers
// leaves 40 for the next. *done becomes 1 only if some budget is left over; using it up exactly
// gives 0, even when no marker remains to remove.
core_result repl_daily_tasks(int32_t budget, int32_t* done) {
    if (!master_only("repl_daily_tasks")) return CORE_OK;
    XTRACE("repl: daily tasks operations: %d", budget);
    core_result rc = CORE_OK;
    for (uint32_t i = 0; rc == CORE_OK && budget > 0 && i < g_repl.table_count; ++i)
        rc = purge_markers(g_repl.tables[i], &budget);
    *done = budget > 0 ? 1 : 0;
    if (*done) g_repl.replicate_all = 1;
    return rc;
}

// Rewrites the rows with the lowest revisions so that they get new ones. This raises the table's
// lowest revision, which is what limits purge_markers: of rows with revisions 5, 6 and 90, a count
// of 2 moves the first two, and the row limit for markers rises from 4 to 89.
core_result repl_update_old_revisions(REPLTBL* t, uint32_t count) {
    if (!master_only("repl_update_old_revisions")) return repl_note_error(ERR_INVALID_PARAM);
    if (count == 0) return CORE_OK;
    CTBL_SNAPSHOT snap{};
    // A snapshot is needed because each update moves its row within the revision index that is
    // being read.
    core_result rc =
        repl_snapshot(t, IDX_REV, nullptr, nullptr, 0, std::min(count, kMaxMovedRevisions), &snap);
    auto* rows = static_cast<uint8_t*>(snap.data);
    for (uint32_t k = 0; rc == CORE_OK && k < snap.count; ++k) {
        // Rows lie back to back, rec_size bytes each; the offset is computed in size_t so that it
        // does not wrap at 32 bits.
        uint8_t* row = rows + static_cast<size_t>(k) * t->desc->rec_size;
        // 0 is outside the valid numbers, so the row does not bring its old revision into the
        // update.
        set_rec_rev(row, 0);
        rc = repl_update_rec(t, IDX_ID, row);
    }
    log_printf("repli: %d records moved\n", snap.count);
    repl_free_snapshot(&snap);
    return rc;  // noted where it arose
}

core_result repl_replicate_all() {
    if (!master_only("repl_replicate_all")) return repl_note_error(ERR_INVALID_PARAM);
    return repli_replicate_all();
}

// Does not test the role itself; repl_replicate_all does that before calling. Having no children
// counts as success, since there is nobody to order.
core_result repli_replicate_all() {
    if (!g_repl.children[0]) {
        log_printf("repl: no children to order to replicate all\n");
        return CORE_OK;
    }
    CoreMsg order(REPLC_START_REPL, g_repl.priority);
    core_result rc = order.set_address(g_repl.children);
    if (rc == CORE_OK) return repl_send_msg(order.get());
    return repl_note_error(rc);
}
