#include "server/cache/ctbl_ops.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/sys.h"
#include "server/cache/ctbl_detail.h"

namespace {

bool valid_index(const CTBL* t, int32_t index) {
    return index >= 0 && index < t->index_count;
}

int compare(const CTBL* t, int32_t index, const void* a, const void* b) {
    return t->desc->indexes[index].key_compare(a, b);
}

// The first unique index, in index order, whose tree holds a record with rec's key; with changed
// given, only indexes whose key changes are looked at. -1 when there is none.
int32_t duplicate_index(const CTBL* t, const void* rec, const bool* changed) {
    for (int32_t i = 0; i < t->index_count; ++i) {
        if (!t->desc->indexes[i].unique || (changed && !changed[i])) continue;
        if (tree_find(&t->trees[i], rec)) return i;
    }
    return -1;
}

core_result refuse_duplicate(const CTBL* t, int32_t index) {
    log_printf("ctbl_add_rec: table %s Duplicated index %s\n", t->desc->name,
               t->desc->indexes[index].name);
    return ERR_TBL_DB;
}

// Puts entry back into the trees of the indexes marked in changed. 0 or ERR_NO_MEMORY.
core_result relink(CTBL* t, void* entry, const bool* changed) {
    RBNODE** nodes = ctbl_entry_nodes(t, entry);
    core_result rc = CORE_OK;
    for (int32_t i = 0; i < t->index_count; ++i) {
        if (!changed[i]) continue;
        nodes[i] = tree_insert(&t->trees[i], entry);
        if (!nodes[i]) rc = ERR_NO_MEMORY;
    }
    if (rc != CORE_OK)
        log_critical("Out of memory in  add_to_cache(%s, %d)\n", __FILE_NAME__, __LINE__);
    return rc;
}

struct SnapshotState {
    uint32_t max_count;  // 0xFFFFFFFF: no limit
    uint32_t capacity;   // elements allocated
    uint32_t elem_size;
    CTBL_SNAPSHOT* snap;
};

// Collects the first elem_size bytes of each record, growing the array by 64 elements.
int CreateSnapshotCB(int32_t, const void* rec, void* context) {
    auto* s = static_cast<SnapshotState*>(context);
    CTBL_SNAPSHOT* snap = s->snap;
    if (snap->count + 1 > s->capacity) {
        void* data = mem_realloc(snap->data, static_cast<size_t>(s->capacity + 64) * s->elem_size);
        if (!data) {
            log_error(ERR_NO_MEMORY, "CreateSnapshotCB");
            return 0;
        }
        snap->data = data;
        s->capacity += 64;
    }
    memcpy(static_cast<uint8_t*>(snap->data) + static_cast<size_t>(snap->count) * s->elem_size, rec,
           s->elem_size);
    ++snap->count;
    return snap->count < s->max_count;
}

core_result snapshot(CTBL* t, int32_t index, const void* lower, const void* upper, uint32_t options,
                     uint32_t max_count, uint32_t elem_size, CTBL_SNAPSHOT* snap) {
    snap->count = 0;
    snap->data = nullptr;
    SnapshotState state = {max_count ? max_count : 0xFFFFFFFF, 0, elem_size, snap};
    return ctbl_enum_recs(t, index, lower, upper, options, CreateSnapshotCB, &state);
}

// The first (last_record false) or last record of the range, or null.
const void* range_end(const CTBL* t, int32_t index, const void* lower, const void* upper,
                      bool last_record) {
    const RBTREE* tree = &t->trees[index];
    if (!last_record) {
        RBNODE* node = lower ? tree_lower_bound(tree, lower) : tree_first(tree);
        if (node == tree_end(tree)) return nullptr;
        if (upper && compare(t, index, node->data, upper) > 0) return nullptr;
        return node->data;
    }
    RBNODE* node = upper ? tree_upper_bound(tree, upper) : tree_end(tree);
    if (node == tree_first(tree)) return nullptr;
    node = tree_prev(node);
    if (lower && compare(t, index, node->data, lower) < 0) return nullptr;
    return node->data;
}

core_result get_end(CTBL* t, int32_t index, const void* lower, const void* upper, void* rec,
                    int32_t* found, bool last_record) {
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    const void* cached = range_end(t, index, lower, upper, last_record);
    *found = cached != nullptr;
    if (cached) memcpy(rec, cached, t->desc->rec_size);
    return CORE_OK;
}

}  // namespace

void ctbl_unlink_entry(CTBL* t, void* entry) {
    RBNODE** nodes = ctbl_entry_nodes(t, entry);
    for (int32_t i = 0; i < t->index_count; ++i)
        tree_erase(&t->trees[i], nodes[i]);
    --t->rec_count;
}

void ctbl_free_entries(CTBL* t) {
    if (!t->trees || t->index_count == 0 || !t->trees[t->desc->db_index].header) return;
    RBTREE* db_tree = &t->trees[t->desc->db_index];
    while (t->rec_count > 0) {
        void* entry = tree_first(db_tree)->data;
        ctbl_unlink_entry(t, entry);
        free(entry);
    }
}

core_result add_to_cache(CTBL* t, const void* rec) {
    const size_t size = ctbl_nodes_offset(t) + t->index_count * sizeof(RBNODE*);
    void* entry = malloc(size);
    if (!entry) {
        log_critical("Out of memory in  add_to_cache(%s, %d)\n", __FILE_NAME__, __LINE__);
        return ERR_NO_MEMORY;
    }
    memcpy(entry, rec, t->desc->rec_size);
    RBNODE** nodes = ctbl_entry_nodes(t, entry);
    for (int32_t i = 0; i < t->index_count; ++i) {
        nodes[i] = tree_insert(&t->trees[i], entry);
        if (nodes[i]) continue;
        while (--i >= 0)
            tree_erase(&t->trees[i], nodes[i]);
        free(entry);
        log_critical("Out of memory in  add_to_cache(%s, %d)\n", __FILE_NAME__, __LINE__);
        return ERR_NO_MEMORY;
    }
    ++t->rec_count;
    return CORE_OK;
}

core_result ctbl_get_rec(CTBL* t, int32_t index, void* rec, int32_t* found) {
    if (t->mode == CTBL_NOCACHE) return tbl_get_rec(t->store, index, rec, found);
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    RBNODE* node = tree_find(&t->trees[index], rec);
    *found = node != nullptr;
    if (node) memcpy(rec, node->data, t->desc->rec_size);
    return CORE_OK;
}

core_result ctbl_enum_recs(CTBL* t, int32_t index, const void* lower, const void* upper,
                           uint32_t options, ctbl_enum_fn fn, void* context) {
    if (t->mode == CTBL_NOCACHE)
        return tbl_enum_recs(t->store, index, lower, upper, options, fn, context);
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    if (t->rec_count == 0) return CORE_OK;
    const RBTREE* tree = &t->trees[index];
    int32_t passed = 0;
    if (options & CTBL_DESCENDING) {
        RBNODE* node = upper ? tree_upper_bound(tree, upper) : tree_end(tree);
        RBNODE* first = tree_first(tree);
        while (node != first && passed < t->rec_count) {
            node = tree_prev(node);
            if (lower && compare(t, index, node->data, lower) < 0) break;
            if (!fn(passed++, node->data, context)) break;
        }
        return CORE_OK;
    }
    RBNODE* node = lower ? tree_lower_bound(tree, lower) : tree_first(tree);
    RBNODE* end = tree_end(tree);
    while (node != end && passed < t->rec_count &&
           (!upper || compare(t, index, node->data, upper) <= 0)) {
        if (!fn(passed++, node->data, context)) break;
        node = tree_next(node);
    }
    return CORE_OK;
}

core_result ctbl_enum_db(CTBL* t, int32_t index, const void* lower, const void* upper,
                         uint32_t options, ctbl_enum_fn fn, void* context) {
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
    return snapshot(t, index, lower, upper, options, max_count, sizeof(uint32_t), snap);
}

void ctbl_free_snapshot(CTBL_SNAPSHOT* snap) {
    free(snap->data);
    snap->data = nullptr;
    snap->count = 0;
}

core_result ctbl_add_rec(CTBL* t, const void* rec) {
    if (t->mode == CTBL_NOCACHE) return tbl_add_rec(t->store, rec);
    if (t->mode == CTBL_WRITETHROUGH) {
        const core_result rc = tbl_add_rec(t->store, rec);
        if (rc != CORE_OK) return rc;
    } else {
        const int32_t dup = duplicate_index(t, rec, nullptr);
        if (dup >= 0) return refuse_duplicate(t, dup);
    }
    core_result rc = add_to_cache(t, rec);
    if (rc == CORE_OK) rc = ctbl_log_change(t, 'a', rec);
    return rc;
}

core_result ctbl_update_rec(CTBL* t, int32_t index, const void* rec) {
    if (t->mode == CTBL_NOCACHE) return tbl_update_rec(t->store, index, rec);
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    RBNODE* node = tree_find(&t->trees[index], rec);
    if (!node) return ERR_TBL_NOT_FOUND;
    void* entry = node->data;
    if (t->mode == CTBL_WRITETHROUGH) {
        if (ctbl_db_compare(t)(rec, entry) != 0) {
            const core_result rc = ctbl_delete_rec(t, index, rec);
            return rc != CORE_OK ? rc : ctbl_add_rec(t, rec);
        }
        const core_result rc = tbl_update_rec(t->store, 0, rec);
        if (rc != CORE_OK) return rc;
    }
    // Only the trees whose key changes move the entry.
    bool changed[CTBL_MAX_INDEXES];
    RBNODE** nodes = ctbl_entry_nodes(t, entry);
    for (int32_t i = 0; i < t->index_count; ++i) {
        changed[i] = compare(t, i, rec, entry) != 0;
        if (changed[i]) tree_erase(&t->trees[i], nodes[i]);
    }
    if (t->mode >= CTBL_APPLYCOMMIT) {
        const int32_t dup = duplicate_index(t, rec, changed);
        if (dup >= 0) {
            (void)relink(t, entry, changed);
            return refuse_duplicate(t, dup);
        }
    }
    core_result rc = ctbl_log_change(t, 'd', entry);
    if (rc != CORE_OK) {
        // The record stays as it was, in every tree.
        (void)relink(t, entry, changed);
        return rc;
    }
    memcpy(entry, rec, t->desc->rec_size);
    rc = relink(t, entry, changed);
    const core_result log_rc = ctbl_log_change(t, 'a', rec);
    return rc != CORE_OK ? rc : log_rc;
}

core_result ctbl_delete_rec(CTBL* t, int32_t index, const void* rec) {
    if (t->mode == CTBL_NOCACHE) return tbl_delete_rec(t->store, index, rec);
    if (!valid_index(t, index)) return ERR_INVALID_PARAM;
    RBNODE* node = tree_find(&t->trees[index], rec);
    if (!node) return ERR_TBL_NOT_FOUND;
    void* entry = node->data;
    if (t->mode == CTBL_WRITETHROUGH) {
        const core_result rc = tbl_delete_rec(t->store, 0, entry);
        if (rc != CORE_OK) return rc;
    }
    ctbl_unlink_entry(t, entry);
    const core_result rc = ctbl_log_change(t, 'd', entry);
    free(entry);
    return rc;
}

core_result ctbl_truncate(CTBL* t) {
    if (t->mode == CTBL_NOCACHE) return tbl_truncate(t->store);
    if (t->mode == CTBL_WRITETHROUGH) {
        const core_result rc = tbl_truncate(t->store);
        if (rc != CORE_OK) return rc;
    }
    RBTREE* db_tree = &t->trees[t->desc->db_index];
    while (t->rec_count > 0) {
        void* entry = tree_first(db_tree)->data;
        ctbl_unlink_entry(t, entry);
        const core_result rc = table_log_trans(t, 'd', entry);
        free(entry);
        if (rc != CORE_OK) return rc;
    }
    if (t->mode == CTBL_APPLYCOMMIT) {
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
    if (t->mode != CTBL_NOCACHE) return ctbl_add_rec(t, rec);
    return tbl_add_rec(t->store, rec);
}

core_result ctbl_check_rec(CTBL* t, const void* rec) {
    if (t->mode == CTBL_NOCACHE) return CORE_OK;
    void* reference = nullptr;
    for (int32_t i = 0; i < t->index_count; ++i) {
        if (!t->desc->indexes[i].unique) continue;
        RBNODE* node = tree_find(&t->trees[i], rec);
        if (!node) {
            log_printf("_DEBUG ctbl_check_rec: tree_find() error, index %d\n", i);
            return ERR_UNKNOWN_ERRNO;
        }
        if (!reference) reference = node->data;
        if (node->data != reference) {
            log_printf("_DEBUG ctbl_check_rec: records found by index %d and prev. differ\n", i);
            return ERR_UNKNOWN_ERRNO;
        }
        if (ctbl_entry_nodes(t, reference)[i] != node) {
            log_printf("_DEBUG ctbl_check_rec: CACHEENTRY_BACKPTR for index %d mismuch\n", i);
            return ERR_UNKNOWN_ERRNO;
        }
    }
    const auto* given = static_cast<const uint8_t*>(rec);
    const auto* cached = static_cast<const uint8_t*>(reference);
    for (const field_desc* f = t->desc->fields; f->name; ++f) {
        if (memcmp(given + f->offset, cached + f->offset, f->size) == 0) continue;
        const index_desc& db = t->desc->indexes[t->desc->db_index];
        const field_desc& key = t->desc->fields[db.fields[0]];
        log_printf("_DEBUG ctbl_check_rec: table %s, field %s\n", t->desc->name, f->name);
        log_printf("default index %s field 0: %#.*Z\n", db.name, static_cast<int>(key.size),
                   given + key.offset);
        return ERR_UNKNOWN_ERRNO;
    }
    return CORE_OK;
}
