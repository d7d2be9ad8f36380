// Table access for holders of a REPLTBL (keyed look-ups, walks, snapshots, cursors over a unique
// index block by block, stored procedures) and the write operations of a data server with the
// master role (adds, updates and deletes with ids and revisions given out by the engine,
// truncation, the daily purge of old deletion markers, moving the oldest rows to new revisions,
// the order to replicate everything again). Unless said otherwise each one requires the table
// initialised and a TBL transaction open (repl_check_ready) and notes a failure as the
// transaction's first error. Records, keys, snapshots and cursors belong to the caller.
#pragma once

#include <cstdint>
#include <memory>

#include "server/cache/ctbl_ops.h"
#include "server/repl/repl.h"

using repl_snapshot_t = CTBL_SNAPSHOT;

[[nodiscard]] core_result repl_get_rec(REPLTBL* t, int32_t index, void* key_rec, int32_t* found);
[[nodiscard]] core_result repl_check_rec(REPLTBL* t, const void* rec);
// Walks the rows in the relational store itself by index 0 (bypassing the cache);
// ERR_NOT_IMPLEMENTED on a flat-file cache.
[[nodiscard]] core_result repl_enum_db(REPLTBL* t, ctbl_enum_fn fn, void* context);
[[nodiscard]] core_result repl_enum_recs(REPLTBL* t, int32_t index, const void* lower,
                                         const void* upper, uint32_t flags, ctbl_enum_fn fn,
                                         void* context);
// Whole records (repl_snapshot) or ids of a range, at most max_count (0: no limit).
[[nodiscard]] core_result repl_snapshot(REPLTBL* t, int32_t index, const void* lower,
                                        const void* upper, uint32_t flags, uint32_t max_count,
                                        repl_snapshot_t* snap);
[[nodiscard]] core_result repl_snapshot_ids(REPLTBL* t, int32_t index, const void* lower,
                                            const void* upper, uint32_t flags, uint32_t max_count,
                                            repl_snapshot_t* snap);
void repl_free_snapshot(repl_snapshot_t* snap);
[[nodiscard]] core_result repl_get_first(REPLTBL* t, int32_t index, const void* lower,
                                         const void* upper, void* rec, int32_t* found);
[[nodiscard]] core_result repl_get_last(REPLTBL* t, int32_t index, const void* lower,
                                        const void* upper, void* rec, int32_t* found);
// The store's procedure name with rec, without the readiness check; ERR_NOT_IMPLEMENTED on a
// flat-file cache.
[[nodiscard]] core_result repl_exec_sp(REPLTBL* t, const char* name, const void* rec);

// A walk over a unique index in blocks of 65536 / record size records (at least 3), each block a
// snapshot that starts at the previous block's last record. Every row of the range [lower, upper]
// comes once, in index order, or from upper down to lower with CTBL_DESCENDING.
struct repl_cursor;
struct repl_cursor_deleter {
    void operator()(repl_cursor* c) const;
};
using repl_cursor_ptr = std::unique_ptr<repl_cursor, repl_cursor_deleter>;

// *out is the cursor at the range's first record, or null on failure: ERR_INVALID_PARAM for an
// index that is not unique ("repli: error in create_cursor: index %s#%d is not unique\n"),
// ERR_NO_MEMORY, or the first block's failure.
[[nodiscard]] core_result repl_create_cursor(repl_cursor_ptr* out, REPLTBL* t, int32_t index,
                                             const void* lower, const void* upper, uint32_t flags);
// Advances; a failed block fetch is noted and returned (the cursor is then at its end).
[[nodiscard]] core_result repl_cursor_next(repl_cursor* c);
// The current record, null at the end; valid until the next repl_cursor_next.
const void* repl_cursor_rec(const repl_cursor* c);
// Records per block.
uint32_t repl_cursor_block_size(const repl_cursor* c);
// Frees the cursor (as the deleter does).
void repl_close_cursor(repl_cursor* c);

// Master-mode writes (outside master mode: "repl: <op> allowed in master mode only\n").
// Adds rec with the next id and revision (written into rec).
[[nodiscard]] core_result repl_add_rec(REPLTBL* t, void* rec);
// Replaces the row found by index's key of rec, giving it the next revision (an equal record
// is skipped).
[[nodiscard]] core_result repl_update_rec(REPLTBL* t, int32_t index, void* rec);
// Deletes the row found by index's key of key_rec, leaving a marker with the next revision.
[[nodiscard]] core_result repl_delete_rec(REPLTBL* t, int32_t index, void* key_rec);
// Empties the table and its markers and leaves one marker {nextID, nextRev} (both consumed);
// sets the replicate-all mark. Outside master mode: 0, nothing done.
[[nodiscard]] core_result repl_truncate_table(REPLTBL* t);
// Removes at most budget markers older than every live row of their table (the marker with the
// largest id stays), table by table; *done is 1 when the budget was not used up (then the
// replicate-all mark is set). Outside master mode: 0, *done not written.
[[nodiscard]] core_result repl_daily_tasks(int32_t budget, int32_t* done);
// Gives the count oldest rows (at most 1000) the newest revisions.
[[nodiscard]] core_result repl_update_old_revisions(REPLTBL* t, uint32_t count);
// Orders every child to replicate again (REPLC_START_REPL to [repl] children).
[[nodiscard]] core_result repl_replicate_all();
// The same without the master check; with no [repl] children nothing is sent and
// "repl: no children to order to replicate all\n" is logged.
[[nodiscard]] core_result repli_replicate_all();
