// The table cache's transaction frame: the per-table log, the pending list of mode 2 with its
// key index, and the begin, commit and rollback over every open table.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "common/fatal.h"
#include "common/log.h"
#include "common/sys.h"
#include "server/cache/ctbl.h"
#include "server/cache/ctbl_detail.h"
#include "server/cache/ctbl_ops.h"

namespace {

constexpr int32_t kInitialLogCapacity = 32;

// The tables whose log changed in the open transaction: commit and rollback reset these alone,
// not every open table (a row's commit would otherwise visit each of them).
CTBL* g_touched[CTBL_REGISTRY_SLOTS];
int32_t g_touched_count = 0;

void touch(CTBL* t) {
    if (t->touched) return;
    t->touched = 1;
    g_touched[g_touched_count++] = t;
}

void untouch(CTBL* t) {
    if (!t->touched) return;
    t->touched = 0;
    CTBL** end = g_touched + g_touched_count;
    std::remove(g_touched, end, t);
    --g_touched_count;
}

// Ends the touched list after a commit or a rollback.
void clear_touched() {
    for (int32_t i = 0; i < g_touched_count; ++i)
        g_touched[i]->touched = 0;
    g_touched_count = 0;
}

// A live pending item's record, or a record given for a look-up.
struct RecordProbe {
    const void* rec;
};

// Orders live pending items (by their number in the list) by their record's database-index key,
// so that a change finds its record's item without walking the list. At most one live item per
// key exists: every change of a key merges into the item found for it.
struct PendingLess {
    using is_transparent = void;
    const CTBL* t;
    const void* record(int32_t item) const {
        const auto* items = static_cast<const CTBL_PENDING*>(t->pending.data);
        return ctbl_log_record(t, items[item].pos);
    }
    const void* record(RecordProbe probe) const { return probe.rec; }
    template <class A, class B>
    bool operator()(A a, B b) const {
        return ctbl_db_compare(t)(record(a), record(b)) < 0;
    }
};

}  // namespace

struct CTBL_PENDING_INDEX {
    std::set<int32_t, PendingLess> items;
};

namespace {

CTBL_PENDING* pending_item(CTBL* t, int32_t i) {
    return static_cast<CTBL_PENDING*>(t->pending.data) + i;
}

// Merges the newest log entry into the pending list.
core_result pending_note(CTBL* t) {
    const int32_t pos = t->log_count - 1;
    const char op = ctbl_log_op(t, pos);
    auto& index = t->pending_index->items;
    try {
        auto found = index.find(RecordProbe{ctbl_log_record(t, pos)});
        if (found == index.end()) {
            auto* item = static_cast<CTBL_PENDING*>(vec_add_n(&t->pending, 1));
            if (!item) return ERR_NO_MEMORY;
            *item = {op, pos, op == 'd' ? pos : -1};
            index.insert(t->pending.count - 1);
            return CORE_OK;
        }
        CTBL_PENDING* item = pending_item(t, *found);
        if (op == 'a') {
            *item = {'u', pos, item->orig};
        } else if (item->op == 'a') {
            item->op = 0;  // added and deleted within the transaction: never reaches the store
            index.erase(found);
        } else {
            *item = {'d', pos, item->orig};
        }
        return CORE_OK;
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

// The unique indexes other than the database index, whose keys rows may trade in a transaction.
std::vector<int32_t> traded_indexes(const CTBL* t) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < t->index_count; ++i)
        if (t->desc->indexes[i].unique && i != static_cast<int32_t>(t->desc->db_index))
            out.push_back(i);
    return out;
}

// Marks the updates that must reach the store as a delete and an insert: those whose new key in
// a unique index is a key that another changed row gives up (the store still holds it until
// that row's change is replayed; rows trading keys would otherwise collide).
std::vector<bool> moving_updates(CTBL* t) {
    std::vector<bool> moving(t->pending.count, false);
    for (const int32_t index : traded_indexes(t)) {
        const key_compare_fn cmp = t->desc->indexes[index].key_compare;
        auto less = [cmp](const void* a, const void* b) { return cmp(a, b) < 0; };
        std::set<const void*, decltype(less)> vacated(less);
        for (int32_t i = 0; i < t->pending.count; ++i) {
            const CTBL_PENDING* item = pending_item(t, i);
            if (item->op != 'd' && item->op != 'u') continue;
            const uint8_t* orig = ctbl_log_record(t, item->orig);
            if (item->op == 'd' || cmp(orig, ctbl_log_record(t, item->pos)) != 0)
                vacated.insert(orig);
        }
        for (int32_t i = 0; i < t->pending.count; ++i) {
            const CTBL_PENDING* item = pending_item(t, i);
            if (item->op != 'u') continue;
            const uint8_t* rec = ctbl_log_record(t, item->pos);
            if (cmp(ctbl_log_record(t, item->orig), rec) != 0 && vacated.count(rec))
                moving[i] = true;
        }
    }
    return moving;
}

// Replays the pending list of a mode 2 table into the store: deletes (and the old rows of
// moving updates) first, then updates in place, then inserts, so that every key a row takes is
// free by then. The first failure's code.
core_result replay(CTBL* t) {
    core_result rc = CORE_OK;
    if (t->truncated) rc = tbl_truncate(t->store);
    std::vector<bool> moving;
    try {
        moving = moving_updates(t);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    for (int phase = 0; phase < 3; ++phase) {
        for (int32_t i = 0; rc == CORE_OK && i < t->pending.count; ++i) {
            const CTBL_PENDING* item = pending_item(t, i);
            const uint8_t* rec = ctbl_log_record(t, item->pos);
            const bool moves = item->op == 'u' && moving[i];
            if (phase == 0 && (item->op == 'd' || moves))
                rc = tbl_delete_rec(t->store, 0, rec);
            else if (phase == 1 && item->op == 'u' && !moves)
                rc = tbl_update_rec(t->store, 0, rec);
            else if (phase == 2 && (item->op == 'a' || moves))
                rc = tbl_add_rec(t->store, rec);
        }
    }
    return rc;
}

// Cuts a log that grew past trlog + trlog / 4 entries back to trlog; a failure is fatal.
void table_shrink_log(CTBL* t) {
    const int32_t trlog = g_ctbl.trlog;
    if (!t->log || t->log_capacity <= trlog + trlog / 4) return;
    void* log = mem_realloc(t->log, static_cast<size_t>(trlog) * ctbl_log_stride(t));
    if (!log) {
        log_error(ERR_NO_MEMORY, "table_shrink_log");
        fatal_stop("no memory for a table's transaction log");
    }
    t->log = static_cast<uint8_t*>(log);
    t->log_capacity = trlog;
}

// Undoes the table's log from its newest entry back, then empties and shrinks the log.
core_result undo_log(CTBL* t) {
    if (!t->log) return CORE_OK;
    const auto db = static_cast<int32_t>(t->desc->db_index);
    for (int32_t pos = t->log_count - 1; pos >= 0; --pos) {
        const uint8_t* rec = ctbl_log_record(t, pos);
        const char op = ctbl_log_op(t, pos);
        core_result rc = CORE_OK;
        if (op == 'a') {
            // A 'd' undone before may have started a bulk load: the indexes are needed now.
            rc = t->rows->ready();
            const uint32_t ref = rc == CORE_OK ? t->rows->find(db, rec, &rc) : CachedRows::kNone;
            if (rc != CORE_OK) return rc;
            if (ref == CachedRows::kNone) return ERR_TBL_NOT_FOUND;
            ctbl_unlink_entry(t, ref);
            t->rows->release(ref);
        } else if (op == 'd') {
            rc = add_to_cache(t, rec);
        } else if (op == 'e') {
            // Every row now held came in after this point.
            ctbl_free_entries(t);
        } else {
            rc = ERR_INVALID_PARAM;
        }
        if (rc != CORE_OK) return rc;
    }
    t->log_count = 0;
    t->from_empty = 0;
    table_shrink_log(t);
    return CORE_OK;
}

}  // namespace

core_result ctbl_alloc_log(CTBL* t) {
    if (t->log) return CORE_OK;
    t->log = static_cast<uint8_t*>(malloc(kInitialLogCapacity * ctbl_log_stride(t)));
    if (!t->log) return ERR_NO_MEMORY;
    t->log_capacity = kInitialLogCapacity;
    t->log_count = 0;
    return CORE_OK;
}

core_result ctbl_pending_start(CTBL* t) {
    if (t->pending_index) return CORE_OK;
    vec_init(&t->pending, sizeof(CTBL_PENDING));
    t->truncated = 0;
    t->pending_index =
        new (std::nothrow) CTBL_PENDING_INDEX{std::set<int32_t, PendingLess>(PendingLess{t})};
    return t->pending_index ? CORE_OK : ERR_NO_MEMORY;
}

void ctbl_free_log(CTBL* t) {
    untouch(t);
    free(t->log);
    t->log = nullptr;
    t->log_count = t->log_capacity = 0;
    t->from_empty = 0;
    if (t->pending_index) vec_clear(&t->pending);
    delete t->pending_index;
    t->pending_index = nullptr;
}

core_result table_log_trans(CTBL* t, char op, const void* rec) {
    if (!t->log || t->from_empty) return CORE_OK;
    touch(t);
    const size_t entry_size = ctbl_log_stride(t);
    if (t->log_count == t->log_capacity) {
        const int32_t capacity = t->log_capacity + t->log_capacity / 4;
        void* log = mem_realloc(t->log, capacity * entry_size);
        if (!log) return log_error(ERR_NO_MEMORY, "table_log_trans");
        t->log = static_cast<uint8_t*>(log);
        t->log_capacity = capacity;
    }
    uint8_t* entry = ctbl_log_record(t, t->log_count);
    memcpy(entry, rec, t->desc->rec_size);
    entry[t->desc->rec_size] = static_cast<uint8_t>(op);
    ++t->log_count;
    return CORE_OK;
}

core_result ctbl_log_change(CTBL* t, char op, const void* rec) {
    core_result rc = table_log_trans(t, op, rec);
    if (rc == CORE_OK && t->mode == CTBL_APPLYCOMMIT && t->log) rc = pending_note(t);
    return rc;
}

core_result ctbl_log_from_empty(CTBL* t) {
    // Mode 2 replays its log into the store: every change keeps its entry there.
    if (!t->log || t->from_empty || t->rec_count != 0 || t->mode == CTBL_APPLYCOMMIT)
        return CORE_OK;
    std::vector<uint8_t> none(t->desc->rec_size);
    const core_result rc = table_log_trans(t, 'e', none.data());
    if (rc == CORE_OK) t->from_empty = 1;
    return rc;
}

void ctbl_pending_clear(CTBL* t) {
    if (!t->pending_index) return;
    t->pending_index->items.clear();
    t->pending.count = 0;
}

core_result ctbl_begintrans() {
    if (!g_ctbl.flat_file) {
        const core_result rc = tbl_begintrans();
        if (rc != CORE_OK) FATAL_EXIT(rc);
    }
    return CORE_OK;
}

core_result ctbl_commit() {
    if (!g_ctbl.flat_file) {
        core_result rc = CORE_OK;
        for (int32_t i = 0; CTBL* t = ctbl_table_at(i); ++i) {
            if (t->mode != CTBL_APPLYCOMMIT) continue;
            if (rc == CORE_OK) rc = replay(t);
            t->truncated = 0;
            ctbl_pending_clear(t);
        }
        if (rc != CORE_OK) return rc;
        rc = tbl_commit();
        if (rc != CORE_OK) FATAL_EXIT(rc);
    }
    for (int32_t i = 0; i < g_touched_count; ++i) {
        CTBL* t = g_touched[i];
        t->log_count = 0;
        t->from_empty = 0;
        table_shrink_log(t);
    }
    clear_touched();
    return CORE_OK;
}

core_result ctbl_rollback() {
    if (!g_ctbl.flat_file) {
        for (int32_t i = 0; CTBL* t = ctbl_table_at(i); ++i) {
            if (t->mode != CTBL_APPLYCOMMIT) continue;
            t->truncated = 0;
            ctbl_pending_clear(t);
        }
        const core_result rc = tbl_rollback();
        if (rc != CORE_OK) FATAL_EXIT(rc);
    }
    // A failed undo leaves the list whole: what is left of it is undone by a later rollback.
    for (int32_t i = 0; i < g_touched_count; ++i) {
        const core_result rc = undo_log(g_touched[i]);
        if (rc != CORE_OK) return rc;
    }
    clear_touched();
    return CORE_OK;
}
