/*
 * Carries out the record operations on a table: lookups, range walks, snapshots, changes, imports
 * and a consistency check. In mode 0 most calls pass straight to the store; otherwise reads are
 * answered from the cached rows. A change in mode 1 reaches the store first, then the trees and
 * the log, while modes 2 and 3 look for duplicate keys in the trees themselves. Cursors and range
 * searches need built indexes, so they follow a successful ready(), and the paths that can answer
 * without it spare a bulk load an early build.
 */
#include "server/cache/ctbl_ops.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/sys.h"
#include "server/cache/ctbl_detail.h"

namespace {

// Guards the cached paths only; in mode 0 the index goes to the store as given.
bool valid_index(const CTBL* t, int32_t index) {
    return index >= 0 && index < t->index_count;
}

int compare(const CTBL* t, int32_t index, const void* a, const void* b) {
    return t->desc->indexes[index].key_compare(a, b);
}

// The first unique index, in index order, that holds a record with rec's key; with changed
// given, only indexes whose key changes are looked at. -1 when there is none, or with *rc set
// when the indexes cannot be built.
int32_t duplicate_index(CTBL* t, const void* rec, const bool* changed, core_result* rc) {
    for (int32_t i = 0; i < t->index_count; ++i) {
        // With changed given, an index whose key stays the same is skipped, because the row being
        // updated is still in it and would be found as its own duplicate.
        if (!t->desc->indexes[i].unique || (changed && !changed[i])) continue;
        if (t->rows->find(i, rec, rc) != CachedRows::kNone) return i;
        if (*rc != CORE_OK) return -1;
    }
    return -1;
}

// Modes 2 and 3 refuse here, before the trees or the log have changed; the caller puts back what
// it has unlinked.
core_result refuse_duplicate(const CTBL* t, int32_t index) {
    log_printf("ctbl_add_rec: table %s Duplicated index %s\n", t->desc->name,
               t->desc->indexes[index].name);
    return ERR_TBL_DB;
}

core_result out_of_memory() {
    log_critical("Out of memory in  add_to_cache(%s, %d)\n", __FILE_NAME__, __LINE__);
    return ERR_NO_MEMORY;
}

// Puts entry back into the indexes marked in changed. 0 or ERR_NO_MEMORY.
core_result relink(CTBL* t, uint32_t ref, const bool* changed) {
    return t->rows->relink(ref, changed) ? CORE_OK : out_of_memory();
}

// State of one snapshot walk. snap->count never exceeds capacity, and capacity never exceeds
// max_count.
struct SnapshotState {
    uint32_t max_count;  // 0xFFFFFFFF: no limit
    uint32_t capacity;   // elements allocated
    uint32_t elem_size;
    CTBL_SNAPSHOT* snap;
};

// Collects the first elem_size bytes of each record, growing the array by a quarter (at least
// 64 elements, at most up to max_count), so that a large snapshot costs few reallocations.
int CreateSnapshotCB(int32_t, const void* rec, void* context) {
    auto* s = static_cast<SnapshotState*>(context);
    CTBL_SNAPSHOT* snap = s->snap;
    if (snap->count + 1 > s->capacity) {
        // Capacities run 0, 64, 128, 192, 256, 320, 400: the quarter takes over from 64 once it is
        // larger. With max_count 100 the second step stops at 100. The sum is taken in 64 bits so
        // that it cannot wrap before the limit is applied.
        const uint64_t wanted = uint64_t{s->capacity} + std::max<uint32_t>(64, s->capacity / 4);
        const auto grown = static_cast<uint32_t>(std::min<uint64_t>(wanted, s->max_count));
        void* data = mem_realloc(snap->data, static_cast<size_t>(grown) * s->elem_size);
        // snap->data still holds the earlier block, so ctbl_free_snapshot can release what was
        // collected.
        if (!data) {
            log_error(ERR_NO_MEMORY, "CreateSnapshotCB");
            return 0;
        }
        snap->data = data;
        s->capacity = grown;
    }
    memcpy(static_cast<uint8_t*>(snap->data) + static_cast<size_t>(snap->count) * s->elem_size, rec,
           s->elem_size);
    ++snap->count;
    // Returning 0 at the limit ends the walk: with max_count 3 the third record is stored and no
    // fourth is asked for.
    return snap->count < s->max_count;
}

core_result snapshot(CTBL* t, int32_t index, const void* lower, const void* upper, uint32_t options,
                     uint32_t max_count, uint32_t elem_size, CTBL_SNAPSHOT* snap) {
    // Cleared before anything can fail, so the caller may free the snapshot whatever the result.
    snap->count = 0;
    snap->data = nullptr;
    SnapshotState state = {max_count ? max_count : 0xFFFFFFFF, 0, elem_size, snap};
    return ctbl_enum_recs(t, index, lower, upper, options, CreateSnapshotCB, &state);
}

// The first (last_record false) or last record of the range, or null.
const void* range_end(CTBL* t, int32_t index, const void* lower, const void* upper,
                      bool last_record) {
    const KeyIndex& ix = t->rows->index(index);
    KeyIndex::Cursor c;
    // Both bounds are inclusive. With keys 10, 20, 30 and the range 12 to 25, the search for 12
    // lands on 20, which is not above 25 and is returned. For 21 to 29 it lands on 30, which lies
    // past the range, so the result is null.
    if (!last_record) {
        c = lower ? ix.lower_bound(t->rows->probe_key(index, lower)) : ix.first();
        if (c == ix.end()) return nullptr;
        const void* rec = t->rows->record(ix.ref(c));
        return upper && compare(t, index, rec, upper) > 0 ? nullptr : rec;
    }
    // upper_bound gives the position after the last key not above upper, so one step back reaches
    // the candidate. For 12 to 25 it stands on 30 and steps back to 20; for 21 to 29 it also
    // reaches 20, which is below 21, so the result is null.
    c = upper ? ix.upper_bound(t->rows->probe_key(index, upper)) : ix.end();
    if (!ix.prev(c)) return nullptr;
    const void* rec = t->rows->record(ix.ref(c));
    return lower && compare(t, index, rec, lower) < 0 ? nullptr : rec;
}

core_result get_end(CTBL* t, int32_t index, const void* lower, const void* upper, void* rec,
                    int32_t* found, bool last_record) {
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    core_result rc = CORE_OK;
    const void* cached = nullptr;
    if (!lower && !upper) {
        // The whole index's end: a bulk load answers it without building.
        const uint32_t ref = t->rows->extreme(index, last_record, &rc);
        if (ref != CachedRows::kNone) cached = t->rows->record(ref);
    } else {
        rc = t->rows->ready();
        if (rc == CORE_OK) cached = range_end(t, index, lower, upper, last_record);
    }
    // On failure neither found nor rec is touched; when the range is empty, found is 0 and rec
    // keeps its contents.
    if (rc != CORE_OK) return rc;
    *found = cached != nullptr;
    if (cached) memcpy(rec, cached, t->desc->rec_size);
    return CORE_OK;
}

// True when a bulk load's rows all lie above upper or below lower, so that the range holds none
// of them (replication's cut before each block asks for such a range): no build is needed.
bool outside_load(CTBL* t, int32_t index, const void* lower, const void* upper) {
    // Only a load in progress is worth the test; built indexes answer the range directly.
    if (!t->rows->loading()) return false;
    core_result rc = CORE_OK;
    if (upper) {
        // For loaded keys 100 to 200, an upper bound of 50 lies below the first row, so the range
        // is empty. An upper bound of 150 proves nothing and the caller builds. A failing
        // extreme() gives kNone, which also leaves the decision to the caller's ready().
        const uint32_t first = t->rows->extreme(index, false, &rc);
        if (first != CachedRows::kNone && compare(t, index, t->rows->record(first), upper) > 0)
            return true;
    }
    if (lower) {
        const uint32_t last = t->rows->extreme(index, true, &rc);
        if (last != CachedRows::kNone && compare(t, index, t->rows->record(last), lower) < 0)
            return true;
    }
    return false;
}

// Takes ref out of every index, logs it as removed ('d') and frees it. The log's code.
core_result remove_entry(CTBL* t, uint32_t ref, bool pending) {
    // The order matters: the log copies the record after it has left the indexes but before
    // release, which may hand its memory to another row.
    ctbl_unlink_entry(t, ref);
    const void* rec = t->rows->record(ref);
    const core_result rc = pending ? ctbl_log_change(t, 'd', rec) : table_log_trans(t, 'd', rec);
    t->rows->release(ref);
    return rc;
}

// Fetches the rows a walk in index order reaches next into the processor's cache while the
// walk's caller works on the current one: the rows lie in their arrival order, not the index's.
class RowPrefetch {
  public:
    static constexpr int kAhead = 8;  // rows

    // Starts kAhead rows after from (descending: before it); from is where the walk starts.
    RowPrefetch(CTBL* t, const KeyIndex& ix, KeyIndex::Cursor from, bool descending)
        : t_(t), ix_(ix), at_(from), descending_(descending) {
        // Going up, from is itself the first row, so it is fetched here. Going down, from is the
        // position after the first row and may be the end, so the first fetch follows a step back.
        if (!descending_) {
            done_ = at_ == ix_.end();
            if (done_) return;
            fetch();
        }
        // Seven steps here and one at the top of the walk's first pass put an ascending prefetch
        // eight rows past the row in hand.
        for (int i = 1; i < kAhead; ++i)
            step();
    }
    // One row further.
    void step() {
        if (done_) return;
        // Once either end is reached, done_ keeps the cursor from moving again, while the walk
        // itself goes on through the remaining rows.
        if (descending_ ? !ix_.prev(at_) : (ix_.next(at_), at_ == ix_.end())) {
            done_ = true;
            return;
        }
        fetch();
    }

  private:
    void fetch() const {
        const auto* rec = static_cast<const char*>(t_->rows->record(ix_.ref(at_)));
        // One hint for each 64 bytes of the record: a 100-byte record gives two, at offsets 0 and
        // 64. The hints affect speed, not results.
        for (size_t at = 0; at < t_->desc->rec_size; at += 64)
            __builtin_prefetch(rec + at);
    }

    CTBL* t_;
    const KeyIndex& ix_;
    KeyIndex::Cursor at_;
    bool descending_;
    bool done_ = false;
};

}  // namespace

// The record's bytes stay readable after this until the caller releases ref.
void ctbl_unlink_entry(CTBL* t, uint32_t ref) {
    t->rows->unlink(ref, nullptr);
    --t->rec_count;
}

void ctbl_free_entries(CTBL* t) {
    if (t->rows) t->rows->clear();
    t->rec_count = 0;
}

// Neither checks for duplicates nor logs: ctbl_add_rec does both around it, and the initial load
// needs neither.
core_result add_to_cache(CTBL* t, const void* rec) {
    if (t->rows->add(rec) == CachedRows::kNone) return out_of_memory();
    ++t->rec_count;
    return CORE_OK;
}

core_result ctbl_get_rec(CTBL* t, int32_t index, void* rec, int32_t* found) {
    if (t->mode == CTBL_NOCACHE) return tbl_get_rec(t->store, index, rec, found);
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    core_result rc = CORE_OK;
    // rec is both the question and the answer: its key fields for this index select the row, and
    // the whole record is overwritten only when one is found.
    const uint32_t ref = t->rows->find(index, rec, &rc);
    if (rc != CORE_OK) return rc;
    *found = ref != CachedRows::kNone;
    if (*found) memcpy(rec, t->rows->record(ref), t->desc->rec_size);
    return CORE_OK;
}

core_result ctbl_enum_recs(CTBL* t, int32_t index, const void* lower, const void* upper,
                           uint32_t options, ctbl_enum_fn fn, void* context) {
    if (t->mode == CTBL_NOCACHE)
        return tbl_enum_recs(t->store, index, lower, upper, options, fn, context);
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    // An empty result is returned before ready(), so asking for it does not build the indexes of a
    // running bulk load.
    if (t->rec_count == 0 || outside_load(t, index, lower, upper)) return CORE_OK;
    const core_result rc = t->rows->ready();
    if (rc != CORE_OK) return rc;
    const KeyIndex& ix = t->rows->index(index);
    int32_t passed = 0;
    if (options & CTBL_DESCENDING) {
        // Starts one position past the last key not above upper, as the loop steps back before it
        // reads. With keys 10, 20, 30 and the range 15 to 30, it passes 30 as row 0 and 20 as row
        // 1, then stops at 10.
        KeyIndex::Cursor c = upper ? ix.upper_bound(t->rows->probe_key(index, upper)) : ix.end();
        RowPrefetch ahead(t, ix, c, true);
        while (passed < t->rec_count && ix.prev(c)) {
            ahead.step();
            const void* rec = t->rows->record(ix.ref(c));
            if (lower && compare(t, index, rec, lower) < 0) break;
            // A callback that returns 0 ends the walk, and the result is still CORE_OK; a callback
            // with a failure to report must keep it in its context.
            if (!fn(passed++, rec, context)) break;
        }
        return CORE_OK;
    }
    KeyIndex::Cursor c = lower ? ix.lower_bound(t->rows->probe_key(index, lower)) : ix.first();
    RowPrefetch ahead(t, ix, c, false);
    // passed is also held below rec_count, so a walk reports no more rows than the table counts.
    while (c != ix.end() && passed < t->rec_count) {
        ahead.step();
        const void* rec = t->rows->record(ix.ref(c));
        if (upper && compare(t, index, rec, upper) > 0) break;
        if (!fn(passed++, rec, context)) break;
        ix.next(c);
    }
    return CORE_OK;
}

core_result ctbl_enum_db(CTBL* t, int32_t index, const void* lower, const void* upper,
                         uint32_t options, ctbl_enum_fn fn, void* context) {
    // Reads the store whatever the mode. In mode 2 the open transaction's changes are not there
    // before the commit replays them, and in modes 1 and 2 the store side knows only the database
    // index, as number 0.
    if (!t->store) return ERR_NOT_IMPLEMENTED;
    return tbl_enum_recs(t->store, index, lower, upper, options, fn, context);
}

core_result ctbl_get_min(CTBL* t, int32_t index, const void* lower, const void* upper, void* rec,
                         int32_t* found) {
    if (t->mode == CTBL_NOCACHE) return tbl_get_min(t->store, index, lower, upper, rec, found);
    return get_end(t, index, lower, upper, rec, found, false);
}

core_result ctbl_get_max(CTBL* t, int32_t index, const void* lower, const void* upper, void* rec,
                         int32_t* found) {
    if (t->mode == CTBL_NOCACHE) return tbl_get_max(t->store, index, lower, upper, rec, found);
    return get_end(t, index, lower, upper, rec, found, true);
}

core_result ctbl_snapshot(CTBL* t, int32_t index, const void* lower, const void* upper,
                          uint32_t options, uint32_t max_count, CTBL_SNAPSHOT* snap) {
    return snapshot(t, index, lower, upper, options, max_count, t->desc->rec_size, snap);
}

core_result ctbl_snapshot_ids(CTBL* t, int32_t index, const void* lower, const void* upper,
                              uint32_t options, uint32_t max_count, CTBL_SNAPSHOT* snap) {
    // Each element is the first four bytes of a record, so this suits tables whose record begins
    // with a 32-bit id.
    return snapshot(t, index, lower, upper, options, max_count, sizeof(uint32_t), snap);
}

// Frees the array only; the struct stays with the caller, and a second call does nothing.
void ctbl_free_snapshot(CTBL_SNAPSHOT* snap) {
    free(snap->data);
    snap->data = nullptr;
    snap->count = 0;
}

core_result ctbl_add_rec(CTBL* t, const void* rec) {
    if (t->mode == CTBL_NOCACHE) return tbl_add_rec(t->store, rec);
    if (t->mode == CTBL_WRITETHROUGH) {
        // The store goes first: if it refuses the row, the trees and the log are still as they
        // were.
        const core_result rc = tbl_add_rec(t->store, rec);
        if (rc != CORE_OK) return rc;
    } else {
        core_result rc = CORE_OK;
        const int32_t dup = duplicate_index(t, rec, nullptr, &rc);
        if (rc != CORE_OK) return rc;
        if (dup >= 0) return refuse_duplicate(t, dup);
    }
    // The row must be in the trees before its 'a' entry is written, since a rollback takes out the
    // rows logged as added.
    core_result rc = add_to_cache(t, rec);
    if (rc == CORE_OK) rc = ctbl_log_change(t, 'a', rec);
    return rc;
}

core_result ctbl_update_rec(CTBL* t, int32_t index, const void* rec) {
    if (t->mode == CTBL_NOCACHE) return tbl_update_rec(t->store, index, rec);
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    core_result rc = t->rows->ready();
    if (rc != CORE_OK) return rc;
    // The row is found by rec's own key in this index, so an update can change the keys of the
    // other indexes but not of this one.
    const uint32_t ref = t->rows->find(index, rec, &rc);
    if (ref == CachedRows::kNone) return rc != CORE_OK ? rc : ERR_TBL_NOT_FOUND;
    void* entry = t->rows->record(ref);
    if (t->mode == CTBL_WRITETHROUGH) {
        // The store finds the row by its database key, so a new key there cannot be an update.
        // With a lookup by name, a row of id 5 that becomes id 7 is deleted under 5 and added
        // under 7.
        if (ctbl_db_compare(t)(rec, entry) != 0) {
            rc = ctbl_delete_rec(t, index, rec);
            return rc != CORE_OK ? rc : ctbl_add_rec(t, rec);
        }
        rc = tbl_update_rec(t->store, 0, rec);
        if (rc != CORE_OK) return rc;
    }
    // Only the indexes whose key changes move the entry.
    bool changed[CTBL_MAX_INDEXES];
    // Compared while entry still holds the old record. If only the name differs, the name index
    // alone is marked, and unlink, the duplicate check and relink leave the others alone.
    for (int32_t i = 0; i < t->index_count; ++i)
        changed[i] = compare(t, i, rec, entry) != 0;
    // The entry must leave these indexes under its old key, before the copy below replaces the
    // bytes they are ordered by.
    t->rows->unlink(ref, changed);
    if (t->mode >= CTBL_APPLYCOMMIT) {
        const int32_t dup = duplicate_index(t, rec, changed, &rc);
        if (dup >= 0) {
            (void)relink(t, ref, changed);
            return refuse_duplicate(t, dup);
        }
    }
    // An update is logged as a pair: 'd' with the old record before the copy, 'a' with the new one
    // after it. Swapping the log call and the copy would lose the old contents a rollback needs.
    rc = ctbl_log_change(t, 'd', entry);
    if (rc != CORE_OK) {
        // The record stays as it was, in every index.
        (void)relink(t, ref, changed);
        return rc;
    }
    memcpy(entry, rec, t->desc->rec_size);
    rc = relink(t, ref, changed);
    const core_result log_rc = ctbl_log_change(t, 'a', rec);
    return rc != CORE_OK ? rc : log_rc;
}

core_result ctbl_delete_rec(CTBL* t, int32_t index, const void* rec) {
    if (t->mode == CTBL_NOCACHE) return tbl_delete_rec(t->store, index, rec);
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    core_result rc = t->rows->ready();
    if (rc != CORE_OK) return rc;
    const uint32_t ref = t->rows->find(index, rec, &rc);
    if (ref == CachedRows::kNone) return rc != CORE_OK ? rc : ERR_TBL_NOT_FOUND;
    if (t->mode == CTBL_WRITETHROUGH) {
        // The store gets the cached record rather than rec: rec may hold only the key fields of
        // the index asked for, while the store side looks up by its index 0, the database index.
        rc = tbl_delete_rec(t->store, 0, t->rows->record(ref));
        if (rc != CORE_OK) return rc;
    }
    return remove_entry(t, ref, true);
}

core_result ctbl_truncate(CTBL* t) {
    if (t->mode == CTBL_NOCACHE) return tbl_truncate(t->store);
    if (t->mode == CTBL_WRITETHROUGH) {
        const core_result rc = tbl_truncate(t->store);
        if (rc != CORE_OK) return rc;
    }
    core_result rc = t->rows->ready();
    if (rc != CORE_OK) return rc;
    // first() is asked again in every round, because each removal changes the index.
    const KeyIndex& db = t->rows->index(static_cast<int32_t>(t->desc->db_index));
    while (t->rec_count > 0) {
        // Rows go one at a time so that the log can take each one for a rollback. They skip the
        // pending list, which is emptied as a whole below.
        rc = remove_entry(t, db.ref(db.first()), false);
        if (rc != CORE_OK) return rc;
    }
    if (t->mode == CTBL_APPLYCOMMIT) {
        // Tells the commit that the store's rows must go too, since no pending deletes stand for
        // them.
        t->truncated = 1;
        ctbl_pending_clear(t);
    }
    return CORE_OK;
}

core_result ctbl_exec_sp(CTBL* t, const char* name, const void* rec) {
    if (g_ctbl.flat_file) return ERR_NOT_IMPLEMENTED;
    return tbl_exec_sp(t->store, name, rec);
}

core_result ctbl_import_rec(CTBL* t, const void* rec) {
    // A cached table takes the record into its trees too, and in mode 2 into the pending list
    // behind the deletes that emptied the table, so that the store receives both in order.
    if (t->mode == CTBL_NOCACHE) return tbl_add_rec(t->store, rec);
    // Must come before the row is added, as it acts only on an empty table. Importing 1000 rows
    // into an empty mode 3 table then costs one 'e' entry instead of 1000 'a' entries.
    const core_result rc = ctbl_log_from_empty(t);
    return rc != CORE_OK ? rc : ctbl_add_rec(t, rec);
}

// Checks that the trees hold rec exactly: every unique index must lead to the same entry, and its
// fields must equal rec's. In mode 0 there are no trees, so nothing is compared.
core_result ctbl_check_rec(CTBL* t, const void* rec) {
    if (t->mode == CTBL_NOCACHE) return CORE_OK;
    core_result rc = t->rows->ready();
    if (rc != CORE_OK) return rc;
    uint32_t reference = CachedRows::kNone;
    for (int32_t i = 0; i < t->index_count; ++i) {
        if (!t->desc->indexes[i].unique) continue;
        const uint32_t ref = t->rows->find(i, rec, &rc);
        if (ref == CachedRows::kNone) {
            log_printf("_DEBUG ctbl_check_rec: tree_find() error, index %d\n", i);
            return ERR_UNKNOWN_ERRNO;
        }
        // The first unique index sets the entry that the later ones are measured against.
        if (reference == CachedRows::kNone) reference = ref;
        if (ref != reference) {
            log_printf("_DEBUG ctbl_check_rec: records found by index %d and prev. differ\n", i);
            return ERR_UNKNOWN_ERRNO;
        }
        if (!t->rows->holds(i, reference)) {
            log_printf("_DEBUG ctbl_check_rec: CACHEENTRY_BACKPTR for index %d mismuch\n", i);
            return ERR_UNKNOWN_ERRNO;
        }
    }
    const auto* given = static_cast<const uint8_t*>(rec);
    const auto* cached = static_cast<const uint8_t*>(t->rows->record(reference));
    for (const field_desc* f = t->desc->fields; f->name; ++f) {
        // Compares all f->size bytes, so bytes behind a string's terminator count as well; gaps
        // between fields do not.
        if (memcmp(given + f->offset, cached + f->offset, f->size) == 0) continue;
        const index_desc& db = t->desc->indexes[t->desc->db_index];
        // The first key field of the database index is logged to identify the row; the check ends
        // at the first field that differs.
        const field_desc& key = t->desc->fields[db.fields[0]];
        log_printf("_DEBUG ctbl_check_rec: table %s, field %s\n", t->desc->name, f->name);
        log_printf("default index %s field 0: %#.*Z\n", db.name, static_cast<int>(key.size),
                   given + key.offset);
        return ERR_UNKNOWN_ERRNO;
    }
    return CORE_OK;
}
