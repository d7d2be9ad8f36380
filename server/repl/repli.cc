// The record layer: row changes with checksum upkeep and glue events, deletion markers, the
// counters at initialisation and clearing the database.
#include "server/repl/repli.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/trace.h"
#include "schema/tables.h"
#include "server/cache/ctbl_ops.h"
#include "server/repl/repl_detail.h"

namespace {

// These two index numbers serve both the row table and its marker table, so each pair must keep id
// and rev under the same numbers.
constexpr int32_t IDX_ID = 0;
constexpr int32_t IDX_REV = 1;
constexpr uint32_t kClearBatch = 100;

// Refuses an id or revision that no row or marker may carry.
core_result check_numbers(const REPLTBL* t, const char* what, uint32_t id, uint32_t rev) {
    if (repl_valid_number(id) && repl_valid_number(rev)) return CORE_OK;
    return log_error(ERR_INVALID_PARAM, "repli: %s %s(%u,%u) refused: id and rev must lie in 1..%u",
                     what, t->desc->name, id, rev, REPL_MAX_ID);
}

// One accumulator spans both walks, so the maxima and the sum cover rows and markers together. The
// checksum is a plain uint32_t sum that wraps, which makes it independent of the order of the
// records.
struct Counters {
    REPLTBL* t;
    bool tell_outputs;  // the initialisation's walk: each output's hooks count every row
    uint32_t max_id = 0, max_rev = 0, crc = 0;
};

int count_row(int32_t, const void* rec, void* context) {
    auto* c = static_cast<Counters*>(context);
    c->max_id = std::max(c->max_id, rec_id(rec));
    c->max_rev = std::max(c->max_rev, rec_rev(rec));
    c->crc += c->t->desc->rec_hash(rec);
    if (c->tell_outputs) {
        for (auto& output : c->t->outputs)
            repl_output_hooks_in_use()->output_count_row(c->t, output.get(), rec);
    }
    return 1;
}

// A marker adds id + rev to the checksum instead of a row hash, so marker {5,9} adds 14. This must
// match what repli_register_deleted adds and the two marker removals subtract.
int count_marker(int32_t, const void* rec, void* context) {
    auto* c = static_cast<Counters*>(context);
    c->max_id = std::max(c->max_id, rec_id(rec));
    c->max_rev = std::max(c->max_rev, rec_rev(rec));
    c->crc += rec_id(rec) + rec_rev(rec);
    return 1;
}

// Rows come first, then markers into the same totals; if the row walk fails, the markers are not
// read and the totals stay partial.
core_result walk_counters(REPLTBL* t, Counters* c) {
    core_result rc = ctbl_enum_recs(t->table, IDX_ID, nullptr, nullptr, 0, count_row, c);
    if (rc == CORE_OK)
        rc = ctbl_enum_recs(t->markers, IDX_ID, nullptr, nullptr, 0, count_marker, c);
    return rc;
}

// Deletes the row found by index's key of key_rec (which receives it), optionally leaving a
// marker.
core_result delete_row(REPLTBL* t, int32_t index, void* key_rec, bool marker, uint32_t marker_rev) {
    int32_t found = 0;
    // The lookup overwrites key_rec with the stored row. The marker's id, the hash to subtract and
    // the record given to the hooks all come from it, so the caller needs to fill in only the key
    // fields of the chosen index.
    core_result rc = ctbl_get_rec(t->table, index, key_rec, &found);
    if (rc != CORE_OK) return rc;
    if (!found) return ERR_TBL_NOT_FOUND;
    if (marker) {
        // The marker's numbers are checked before the row is deleted, so a refused marker_rev
        // leaves the row in place.
        rc = check_numbers(t, "delete", rec_id(key_rec), marker_rev);
        if (rc != CORE_OK) return rc;
    }
    rc = ctbl_delete_rec(t->table, index, key_rec);
    if (rc == CORE_OK && marker) rc = repli_register_deleted(t, rec_id(key_rec), marker_rev);
    if (rc != CORE_OK) return rc;
    repl_crc_sub(t, t->desc->rec_hash(key_rec));
    if (t->input) repl_glue_hooks()->on_delete(t, key_rec);
    // Outputs learn of a deletion through output_on_delete when a marker stays behind and through
    // output_on_remove when none does, while the glue hook above gets on_delete in both cases.
    const repl_output_hooks* hooks = repl_output_hooks_in_use();
    for (auto& output : t->outputs)
        (marker ? hooks->output_on_delete : hooks->output_on_remove)(t, output.get(), key_rec);
    return CORE_OK;
}

// Replaces the stored row old_rec with new_rec and moves the checksum.
core_result replace_row(REPLTBL* t, int32_t index, const void* old_rec, const void* new_rec) {
    const core_result rc = ctbl_update_rec(t->table, index, new_rec);
    if (rc != CORE_OK) return rc;
    // The checksum moves by the difference of the two hashes and does so before the hooks run, so
    // they see it already matching the new row.
    repl_crc_sub(t, t->desc->rec_hash(old_rec));
    repl_crc_add(t, t->desc->rec_hash(new_rec));
    if (t->input) repl_glue_hooks()->on_update(t, old_rec, new_rec);
    for (auto& output : t->outputs)
        repl_output_hooks_in_use()->output_on_update(t, output.get(), old_rec, new_rec);
    return CORE_OK;
}

}  // namespace

// The table is changed first; on a failed add neither the checksum nor any hook is touched.
core_result repli_add_rec(REPLTBL* t, const void* rec) {
    core_result rc = check_numbers(t, "add", rec_id(rec), rec_rev(rec));
    if (rc == CORE_OK) rc = ctbl_add_rec(t->table, rec);
    if (rc != CORE_OK) return rc;
    repl_crc_add(t, t->desc->rec_hash(rec));
    if (t->input) repl_glue_hooks()->on_add(t, rec);
    for (auto& output : t->outputs)
        repl_output_hooks_in_use()->output_on_add(t, output.get(), rec);
    return CORE_OK;
}

// The stored row is read into t->scratch, with rec copied there first to supply the key. So rec
// must not itself be t->scratch, or the lookup would overwrite the new values.
core_result repli_update_rec(REPLTBL* t, int32_t index, void* rec, uint32_t* rev_counter) {
    uint8_t* old_rec = t->scratch.get();
    memcpy(old_rec, rec, t->desc->rec_size);
    int32_t found = 0;
    core_result rc = ctbl_get_rec(t->table, index, old_rec, &found);
    if (rc != CORE_OK) return rc;
    if (!found) return ERR_TBL_NOT_FOUND;
    // A lookup through an index other than the id can find a row whose id differs from the
    // caller's. The stored id wins: if rec says 9 and the row says 4, rec is changed to 4 and the
    // update goes on.
    if (rec_id(rec) != rec_id(old_rec)) {
        XTRACE("repl: record id cannot be changed: table:%s; index_id:%d; old_id:%d; new_id:%d",
               t->desc->name, index, rec_id(old_rec), rec_id(rec));
        set_rec_id(rec, rec_id(old_rec));
    }
    if (t->desc->rec_equal(old_rec, rec)) {
        XTRACE("repl: skipping update of record: table:%s; index_id:%d; old_rev:%d; new_id:%d",
               t->desc->name, index, rec_rev(old_rec), rec_id(rec));
        return CORE_OK;
    }
    // The counter is checked before it is used, so a refusal leaves both it and rec's rev as they
    // were.
    rc = check_numbers(t, "update", rec_id(rec), *rev_counter);
    if (rc != CORE_OK) return rc;
    // The row takes the counter's present value and the counter then moves on: with 8 in it, the
    // row gets rev 8 and the next change gets 9.
    set_rec_rev(rec, (*rev_counter)++);
    return replace_row(t, index, old_rec, rec);
}

core_result real_update_rec_ex(REPLTBL* t, int32_t index, const void* old_rec, void* new_rec) {
    core_result rc = t->desc->rec_check(new_rec);
    if (rc != CORE_OK) return log_error(rc, "real_update_rec_ex");
    rc = check_numbers(t, "update", rec_id(new_rec), rec_rev(new_rec));
    if (rc != CORE_OK) return rc;
    // The checksum loses the stored row's hash, so the row must be the one the caller names.
    uint8_t* stored = t->scratch.get();
    // Here old_rec supplies the key, not new_rec, and the lookup then replaces the copy with what
    // the table holds.
    memcpy(stored, old_rec, t->desc->rec_size);
    int32_t found = 0;
    rc = ctbl_get_rec(t->table, index, stored, &found);
    if (rc != CORE_OK) return rc;
    if (!found) return ERR_TBL_NOT_FOUND;
    if (!t->desc->rec_equal(stored, old_rec))
        return log_error(ERR_INVALID_PARAM, "real_update_rec_ex: %s(%u) is not the stored row",
                         t->desc->name, rec_id(old_rec));
    // An equal revision is accepted: a row at rev 7 may be replaced by one at 7 or 8, but not 6.
    if (rec_id(new_rec) != rec_id(stored) || rec_rev(new_rec) < rec_rev(stored))
        return log_error(ERR_INVALID_PARAM,
                         "real_update_rec_ex: %s(%u,%u) cannot become (%u,%u): the id must stay "
                         "and the rev must not go back",
                         t->desc->name, rec_id(stored), rec_rev(stored), rec_id(new_rec),
                         rec_rev(new_rec));
    return replace_row(t, index, stored, new_rec);
}

core_result repli_delete_rec(REPLTBL* t, int32_t index, void* key_rec, uint32_t marker_rev) {
    return delete_row(t, index, key_rec, true, marker_rev);
}

core_result repli_remove_rec(REPLTBL* t, int32_t index, void* key_rec) {
    return delete_row(t, index, key_rec, false, 0);
}

core_result repli_register_deleted(REPLTBL* t, uint32_t id, uint32_t rev) {
    core_result rc = check_numbers(t, "register deleted", id, rev);
    if (rc == CORE_OK) {
        ReplDeleted_rec marker{id, rev};
        rc = ctbl_add_rec(t->markers, &marker);
    }
    if (rc != CORE_OK)
        return log_error(rc, "repli: cannot register deleted %s(%d,%d)\n", t->desc->name, id, rev);
    // The marker's share enters the checksum only once it is stored; for a deletion, delete_row
    // separately subtracts the row's hash.
    repl_crc_add(t, id + rev);
    return CORE_OK;
}

core_result repli_unregister_deleted(REPLTBL* t, uint32_t id, uint32_t rev) {
    // The lookup goes by id alone and fills in the stored rev. The rev argument is used only in
    // the log line, so a differing value does not prevent the removal.
    ReplDeleted_rec marker{id, 0};
    int32_t found = 0;
    core_result rc = ctbl_get_rec(t->markers, IDX_ID, &marker, &found);
    if (rc == CORE_OK && !found) rc = ERR_INVALID_PARAM;
    if (rc == CORE_OK) rc = ctbl_delete_rec(t->markers, IDX_ID, &marker);
    if (rc != CORE_OK)
        return log_error(rc, "repli: cannot unregister deleted %s(%d,%d)\n", t->desc->name, id,
                         rev);
    repl_crc_sub(t, marker.id + marker.rev);
    return CORE_OK;
}

// Unlike repli_unregister_deleted, a missing marker gives ERR_TBL_NOT_FOUND here, and the checksum
// changes only after a successful delete.
core_result repli_remove_deleted(REPLTBL* t, const void* marker_rec) {
    ReplDeleted_rec marker{rec_id(marker_rec), 0};
    int32_t found = 0;
    core_result rc = ctbl_get_rec(t->markers, IDX_ID, &marker, &found);
    if (rc == CORE_OK && !found) rc = ERR_TBL_NOT_FOUND;
    if (rc == CORE_OK) rc = ctbl_delete_rec(t->markers, IDX_ID, &marker);
    if (rc == CORE_OK) repl_crc_sub(t, marker.id + marker.rev);
    return rc;
}

// The row is read into t->rec1, so whatever the caller kept there is lost. On failure *rev is 0 as
// well, so only the return code tells an error from an empty table.
core_result repli_max_rev(REPLTBL* t, uint32_t* rev) {
    int32_t found = 0;
    const core_result rc = ctbl_get_max(t->table, IDX_REV, nullptr, nullptr, t->rec1.get(), &found);
    *rev = rc == CORE_OK && found ? rec_rev(t->rec1.get()) : 0;
    return rc;
}

core_result repli_max_deleted_rev(REPLTBL* t, uint32_t* rev) {
    ReplDeleted_rec marker{};
    int32_t found = 0;
    const core_result rc = ctbl_get_max(t->markers, IDX_REV, nullptr, nullptr, &marker, &found);
    *rev = rc == CORE_OK && found ? marker.rev : 0;
    return rc;
}

// Rows and markers go through the ordinary removal functions, so the checksum and hooks follow
// each step. The first failure ends the whole run, and later tables are not visited.
core_result repli_clear_database() {
    core_result rc = CORE_OK;
    for (uint32_t i = 0; rc == CORE_OK && i < g_repl.table_count; ++i) {
        REPLTBL* t = g_repl.tables[i];
        // Starting got at a full batch lets the loop run once; a short batch ends it. With 250
        // rows the batches are 100, 100 and 50; with 200 they are 100, 100 and an empty one.
        for (uint32_t got = kClearBatch; rc == CORE_OK && got == kClearBatch;) {
            CTBL_SNAPSHOT snap{};
            rc = ctbl_snapshot_ids(t->table, IDX_ID, nullptr, nullptr, 0, kClearBatch, &snap);
            got = snap.count;
            if (got) XTRACE("repl: removing %d real records from table %s", got, t->desc->name);
            for (uint32_t k = 0; rc == CORE_OK && k < got; ++k) {
                // The removal before this one left its whole row in rec1, so the buffer is cleared
                // before the next id is set as the key.
                memset(t->rec1.get(), 0, t->desc->rec_size);
                set_rec_id(t->rec1.get(), static_cast<const uint32_t*>(snap.data)[k]);
                rc = repli_remove_rec(t, IDX_ID, t->rec1.get());
            }
            ctbl_free_snapshot(&snap);
        }
        for (uint32_t got = kClearBatch; rc == CORE_OK && got == kClearBatch;) {
            CTBL_SNAPSHOT snap{};
            rc = ctbl_snapshot(t->markers, IDX_ID, nullptr, nullptr, 0, kClearBatch, &snap);
            got = snap.count;
            if (got) XTRACE("repl: removing %d deleted records from table %s", got, t->desc->name);
            const auto* markers = static_cast<const ReplDeleted_rec*>(snap.data);
            for (uint32_t k = 0; rc == CORE_OK && k < got; ++k)
                rc = repli_unregister_deleted(t, markers[k].id, markers[k].rev);
            // The snapshot is released on every pass, also when a removal failed, because the loop
            // condition is tested only afterwards.
            ctbl_free_snapshot(&snap);
        }
        // The revision restarts only after both rows and markers are gone; nextID is not reset
        // here.
        if (rc == CORE_OK) t->nextRev = 1;
    }
    if (rc != CORE_OK) log_error(rc, "cannot clear database");
    return rc;
}

core_result repli_compute_counters(REPLTBL* t) {
    if (!g_repl.tbl_open) return ERR_TRANS_NOT_STARTED;
    Counters c{t, true};
    const core_result rc = walk_counters(t, &c);
    if (rc != CORE_OK) return rc;
    // Markers count towards both maxima, so the number of a deleted row is not handed out again:
    // rows 3 and 8 with a marker for 11 give nextID 12. An empty table starts at 1, the lowest
    // valid number.
    t->nextID = c.max_id + 1;
    t->nextRev = c.max_rev + 1;
    // The input and every output start from the same sum, since all of them describe the same rows
    // and markers.
    if (t->input) t->input->crc = c.crc;
    for (auto& output : t->outputs)
        output->crc = c.crc;
    XTRACE("repl: table %s inited with nextID:%d; nextRev:%d", t->desc->name, t->nextID,
           t->nextRev);
    // Set last, so a failed walk does not mark the table as initialised and repl_check_ready does
    // not accept it on the strength of this call.
    t->initialised = 1;
    return CORE_OK;
}

core_result repli_recompute_crc(REPLTBL* t, uint32_t* crc) {
    // With tell_outputs false the output hooks are not called, so a check does not make them count
    // the rows a second time.
    Counters c{t, false};
    const core_result rc = walk_counters(t, &c);
    *crc = c.crc;
    return rc;
}

core_result repl_check_ready(const REPLTBL* t) {
    if (!t->initialised) {
        log_printf("repl: table %s not inited\n", t->desc->name);
        return ERR_INVALID_PARAM;
    }
    return g_repl.tbl_open ? CORE_OK : ERR_TRANS_NOT_STARTED;
}

core_result repl_check_record(const REPLTBL* t, void* rec) {
    const core_result rc = t->desc->rec_check(rec);
    if (rc == CORE_OK) return rc;
    // Codes in this range carry the field's index as their distance from the base: base + 3 means
    // field 3. Other codes get the plain message, and the caller receives rec_check's code
    // unchanged either way.
    if (rc >= ERR_INVALID_FIELD_BASE && rc <= ERR_INVALID_FIELD_BASE + 0xFF) {
        const uint32_t n = rc - ERR_INVALID_FIELD_BASE;
        log_printf("repl: incorrect record to move to %s (error in field %d: %s)\n", t->desc->name,
                   n, t->desc->fields[n].name ? t->desc->fields[n].name : "?");
    } else {
        log_printf("repl: incorrect record to move to %s\n", t->desc->name);
    }
    return rc;
}
