// Table access for holders of a REPLTBL: look-ups, walks, snapshots and cursors.
#include "server/repl/repl_access.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/log.h"
#include "server/repl/repl_detail.h"
#include "server/repl/repli.h"

// Gives readers of a replicated table their look-ups, walks and snapshots, passing most calls
// through a readiness check to the cache and noting a failure as the transaction's first error.
// The cursor adds state of its own: it holds one snapshot block at a time and steps through it in
// memory. When a full block is used up, fetch_block takes the next one, starting at a copy of the
// last record seen. A null current record is how the end shows, after a failed fetch as well.
struct repl_cursor {
    CTBL* table = nullptr;
    const table_desc* desc = nullptr;
    int32_t index = 0;
    uint32_t rec_size = 0;
    uint32_t block_size = 0;
    uint32_t flags = 0;
    // Whole-record copies, so they outlive both the caller's buffers and the block they came from.
    std::vector<uint8_t> lower, upper, last;  // empty: none
    bool block_present = false;
    CTBL_SNAPSHOT block{};
    uint32_t position = 0;
    // Points into block.data, so it dies with the block.
    const uint8_t* current = nullptr;
};

namespace {

constexpr uint32_t kCursorBytes = 65536;

const uint8_t* block_rec(const repl_cursor* c, uint32_t i) {
    return static_cast<const uint8_t*>(c->block.data) + static_cast<size_t>(i) * c->rec_size;
}

const void* bound(const std::vector<uint8_t>& key) {
    return key.empty() ? nullptr : key.data();
}

// Fetches the block that follows the kept last record (the range's start at first).
core_result fetch_block(repl_cursor* c) {
    // The old block can go first because last is a copy, not a pointer into it.
    ctbl_free_snapshot(&c->block);
    c->position = 0;
    c->current = nullptr;
    const bool descending = c->flags & CTBL_DESCENDING;
    const void* lower = bound(c->lower);
    const void* upper = bound(c->upper);
    // The walk resumes at the last record seen, which replaces the bound it started from: upper
    // when descending, else lower.
    if (!c->last.empty()) (descending ? upper : lower) = c->last.data();
    const core_result rc =
        ctbl_snapshot(c->table, c->index, lower, upper, c->flags, c->block_size, &c->block);
    c->block_present = true;
    if (rc != CORE_OK || c->block.count == 0) return rc;
    c->current = block_rec(c, 0);
    const key_compare_fn same = c->desc->indexes[c->index].key_compare;
    // The bound is inclusive, so the resumed block normally repeats the last record, which is
    // skipped. The comparison is needed because that row may be gone by now, and then the first
    // record is a new one. With blocks of 3 over keys 1 to 5: the first gives 1, 2, 3, the second
    // 3, 4, 5 starting at position 1, the third only 5, which ends the walk.
    if (!c->last.empty() && same(c->current, c->last.data()) == 0) {
        c->position = 1;
        c->current = c->block.count > 1 ? block_rec(c, 1) : nullptr;
    }
    if (!c->current) return CORE_OK;
    try {
        c->last.assign(block_rec(c, c->block.count - 1), block_rec(c, c->block.count));
    } catch (const std::bad_alloc&) {
        c->current = nullptr;
        return ERR_NO_MEMORY;
    }
    return CORE_OK;
}

}  // namespace

void repl_cursor_deleter::operator()(repl_cursor* c) const {
    repl_close_cursor(c);
}

core_result repl_get_rec(REPLTBL* t, int32_t index, void* key_rec, int32_t* found) {
    // The pattern of the wrappers below: the cache is called only when the check passes, and
    // repl_note_error hands back either code, recording nothing for 0.
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) rc = ctbl_get_rec(t->table, index, key_rec, found);
    return repl_note_error(rc);
}

core_result repl_check_rec(REPLTBL* t, const void* rec) {
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) rc = ctbl_check_rec(t->table, rec);
    return repl_note_error(rc);
}

core_result repl_enum_db(REPLTBL* t, ctbl_enum_fn fn, void* context) {
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) rc = ctbl_enum_db(t->table, 0, nullptr, nullptr, 0, fn, context);
    return repl_note_error(rc);
}

core_result repl_enum_recs(REPLTBL* t, int32_t index, const void* lower, const void* upper,
                           uint32_t flags, ctbl_enum_fn fn, void* context) {
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) rc = ctbl_enum_recs(t->table, index, lower, upper, flags, fn, context);
    return repl_note_error(rc);
}

core_result repl_snapshot(REPLTBL* t, int32_t index, const void* lower, const void* upper,
                          uint32_t flags, uint32_t max_count, repl_snapshot_t* snap) {
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) rc = ctbl_snapshot(t->table, index, lower, upper, flags, max_count, snap);
    return repl_note_error(rc);
}

core_result repl_snapshot_ids(REPLTBL* t, int32_t index, const void* lower, const void* upper,
                              uint32_t flags, uint32_t max_count, repl_snapshot_t* snap) {
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK)
        rc = ctbl_snapshot_ids(t->table, index, lower, upper, flags, max_count, snap);
    return repl_note_error(rc);
}

void repl_free_snapshot(repl_snapshot_t* snap) {
    ctbl_free_snapshot(snap);
}

core_result repl_get_first(REPLTBL* t, int32_t index, const void* lower, const void* upper,
                           void* rec, int32_t* found) {
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) rc = ctbl_get_min(t->table, index, lower, upper, rec, found);
    return repl_note_error(rc);
}

core_result repl_get_last(REPLTBL* t, int32_t index, const void* lower, const void* upper,
                          void* rec, int32_t* found) {
    core_result rc = repl_check_ready(t);
    if (rc == CORE_OK) rc = ctbl_get_max(t->table, index, lower, upper, rec, found);
    return repl_note_error(rc);
}

core_result repl_exec_sp(REPLTBL* t, const char* name, const void* rec) {
    return repl_note_error(ctbl_exec_sp(t->table, name, rec));
}

core_result repl_create_cursor(repl_cursor_ptr* out, REPLTBL* t, int32_t index, const void* lower,
                               const void* upper, uint32_t flags) {
    // Frees any cursor the caller still held there and leaves null for every failure return below.
    out->reset();
    core_result rc = repl_check_ready(t);
    if (rc != CORE_OK) return repl_note_error(rc);
    // The range test must come first, as it guards the array access. Uniqueness matters because
    // fetch_block resumes by key and skips a single record.
    if (index < 0 || index > t->last_index || !t->desc->indexes[index].unique) {
        log_printf("repli: error in create_cursor: index %s#%d is not unique\n", t->desc->name,
                   index);
        return repl_note_error(ERR_INVALID_PARAM);
    }
    repl_cursor_ptr c(new (std::nothrow) repl_cursor);
    if (!c) return repl_note_error(ERR_NO_MEMORY);
    c->table = t->table;
    c->desc = t->desc;
    c->index = index;
    c->rec_size = t->desc->rec_size;
    // Records of 100 bytes give 655 per block; records of 40000 bytes would give 1, raised to 3. A
    // block of 1 could hold just the repeated record, and the walk would stop early.
    c->block_size = std::max<uint32_t>(kCursorBytes / c->rec_size, 3);
    c->flags = flags;
    try {
        const auto* lo = static_cast<const uint8_t*>(lower);
        const auto* up = static_cast<const uint8_t*>(upper);
        if (lo) c->lower.assign(lo, lo + c->rec_size);
        if (up) c->upper.assign(up, up + c->rec_size);
    } catch (const std::bad_alloc&) {
        return repl_note_error(ERR_NO_MEMORY);
    }
    rc = fetch_block(c.get());
    if (rc != CORE_OK) return repl_note_error(rc);
    *out = std::move(c);
    return CORE_OK;
}

core_result repl_cursor_next(repl_cursor* c) {
    // Calling again at the end is harmless and returns 0, so callers detect the end through
    // repl_cursor_rec, not the result.
    if (!c->current) return CORE_OK;
    if (++c->position < c->block.count) {
        c->current = block_rec(c, c->position);
        return CORE_OK;
    }
    // A block that came back short had reached the end of the range, so no further fetch is made.
    if (c->block.count < c->block_size) {
        c->current = nullptr;
        return CORE_OK;
    }
    return repl_note_error(fetch_block(c));
}

const void* repl_cursor_rec(const repl_cursor* c) {
    return c->current;
}

uint32_t repl_cursor_block_size(const repl_cursor* c) {
    return c->block_size;
}

// Also the deleter's work, so a cursor still owned by a repl_cursor_ptr must not be passed here,
// or it would be freed twice.
void repl_close_cursor(repl_cursor* c) {
    if (!c) return;
    ctbl_free_snapshot(&c->block);
    delete c;
}
