// The table cache's transaction frame: the per-table log, the pending list of mode 2 with its
// key index, and the begin, commit and rollback over every open table.
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "common/fatal.h"
#include "common/log.h"
#include "common/sys.h"
#include "server/cache/ctbl.h"
#include "server/cache/ctbl_detail.h"
#include "server/cache/ctbl_ops.h"

namespace {

constexpr int32_t kInitialLogCapacity = 32;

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
            *item = {op, pos};
            index.insert(t->pending.count - 1);
            return CORE_OK;
        }
        CTBL_PENDING* item = pending_item(t, *found);
        if (op == 'a') {
            *item = {'u', pos};
        } else if (item->op == 'a') {
            item->op = 0;  // added and deleted within the transaction: never reaches the store
            index.erase(found);
        } else {
            *item = {'d', pos};
        }
        return CORE_OK;
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

// Replays the pending list of a mode 2 table into the store. The first failure's code.
core_result replay(CTBL* t) {
    core_result rc = CORE_OK;
    if (t->truncated) rc = tbl_truncate(t->store);
    for (int32_t i = 0; rc == CORE_OK && i < t->pending.count; ++i) {
        const CTBL_PENDING* item = pending_item(t, i);
        const uint8_t* rec = ctbl_log_record(t, item->pos);
        switch (item->op) {
            case 'a':
                rc = tbl_add_rec(t->store, rec);
                break;
            case 'd':
                rc = tbl_delete_rec(t->store, 0, rec);
                break;
            case 'u':
                rc = tbl_update_rec(t->store, 0, rec);
                break;
            default:
                break;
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
        fatal_stop();
    }
    t->log = static_cast<uint8_t*>(log);
    t->log_capacity = trlog;
}

// Undoes the table's log from its newest entry back, then empties and shrinks the log.
core_result undo_log(CTBL* t) {
    if (!t->log) return CORE_OK;
    RBTREE* db_tree = &t->trees[t->desc->db_index];
    for (int32_t pos = t->log_count - 1; pos >= 0; --pos) {
        const uint8_t* rec = ctbl_log_record(t, pos);
        const char op = ctbl_log_op(t, pos);
        core_result rc = CORE_OK;
        if (op == 'a') {
            RBNODE* node = tree_find(db_tree, rec);
            if (!node) return ERR_TBL_NOT_FOUND;
            void* cached = node->data;
            ctbl_unlink_entry(t, cached);
            free(cached);
        } else if (op == 'd') {
            rc = add_to_cache(t, rec);
        } else {
            rc = ERR_INVALID_PARAM;
        }
        if (rc != CORE_OK) return rc;
    }
    t->log_count = 0;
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
    free(t->log);
    t->log = nullptr;
    t->log_count = t->log_capacity = 0;
    if (t->pending_index) vec_clear(&t->pending);
    delete t->pending_index;
    t->pending_index = nullptr;
}

core_result table_log_trans(CTBL* t, char op, const void* rec) {
    if (!t->log) return CORE_OK;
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
    for (int32_t i = 0; CTBL* t = ctbl_table_at(i); ++i) {
        t->log_count = 0;
        table_shrink_log(t);
    }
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
    for (int32_t i = 0; CTBL* t = ctbl_table_at(i); ++i) {
        const core_result rc = undo_log(t);
        if (rc != CORE_OK) return rc;
    }
    return CORE_OK;
}
