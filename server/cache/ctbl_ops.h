// The record operations of the table cache on one open table (server/cache/ctbl.h): reads by
// key, index ranges, snapshots, and changes that the cache logs for its transaction. Each one
// works by the table's mode: mode 0 passes its arguments to the store, the others work on the
// trees (mode 1 also writing the store at once). Same thread rule as the cache. Records and key
// records belong to the caller; snapshot arrays to the snapshot until ctbl_free_snapshot.
#pragma once

#include <cstdint>

#include "server/cache/ctbl.h"

// Enumeration callback: sequence number from 0, the record (for a cached table the cached record
// itself, valid until it is removed; not to be changed), the caller's context. Non-zero goes on.
// It must not add or remove records of the table it walks.
using ctbl_enum_fn = tbl_enum_fn;

// Option bit of the enumerations and snapshots: descending index order.
inline constexpr uint32_t CTBL_DESCENDING = TBL_DESCENDING;

// Copies of the records (or of their 4-byte ids) of a range; data is an array of count
// elements, owned by the snapshot until ctbl_free_snapshot.
struct CTBL_SNAPSHOT {
    uint32_t count;
    void* data;
};

// Finds the first record whose key in index equals rec's: *found 1 and the record copied into
// rec, or *found 0 and rec untouched.
[[nodiscard]] core_result ctbl_get_rec(CTBL* table, int32_t index, void* rec, int32_t* found);
// Calls fn for each record of index from lower to upper (both inclusive, null: unbounded) in
// index order, descending with CTBL_DESCENDING, until fn returns 0. 0 whatever fn returned.
[[nodiscard]] core_result ctbl_enum_recs(CTBL* table, int32_t index, const void* lower,
                                         const void* upper, uint32_t options, ctbl_enum_fn fn,
                                         void* context);
// As ctbl_enum_recs, always through the store (for a table with a store side).
[[nodiscard]] core_result ctbl_enum_db(CTBL* table, int32_t index, const void* lower,
                                       const void* upper, uint32_t options, ctbl_enum_fn fn,
                                       void* context);
// The first (ctbl_get_min) or last (ctbl_get_max) record of the range into rec with *found 1,
// or *found 0.
[[nodiscard]] core_result ctbl_get_min(CTBL* table, int32_t index, const void* lower,
                                       const void* upper, void* rec, int32_t* found);
[[nodiscard]] core_result ctbl_get_max(CTBL* table, int32_t index, const void* lower,
                                       const void* upper, void* rec, int32_t* found);
// Fills snap (emptied first) with copies of the records (ctbl_snapshot) or their ids
// (ctbl_snapshot_ids) of the range, at most max_count of them (0: no limit). When the array
// cannot grow, "CreateSnapshotCB" is logged with ERR_NO_MEMORY and the snapshot ends there.
// The enumeration's result.
[[nodiscard]] core_result ctbl_snapshot(CTBL* table, int32_t index, const void* lower,
                                        const void* upper, uint32_t options, uint32_t max_count,
                                        CTBL_SNAPSHOT* snap);
[[nodiscard]] core_result ctbl_snapshot_ids(CTBL* table, int32_t index, const void* lower,
                                            const void* upper, uint32_t options, uint32_t max_count,
                                            CTBL_SNAPSHOT* snap);
// Frees the array; count 0 and data null.
void ctbl_free_snapshot(CTBL_SNAPSHOT* snap);

// Adds rec. Modes 2 and 3 refuse a key that a unique index holds with ERR_TBL_DB and the line
// "ctbl_add_rec: table %s Duplicated index %s\n", leaving table, log and pending list unchanged;
// mode 1 writes the store first and leaves the cache unchanged when it refuses.
[[nodiscard]] core_result ctbl_add_rec(CTBL* table, const void* rec);
// Replaces the record whose key in index equals rec's with rec (ERR_TBL_NOT_FOUND when none).
// A key collision in a unique index is refused as for ctbl_add_rec, the record staying findable
// by every index.
[[nodiscard]] core_result ctbl_update_rec(CTBL* table, int32_t index, const void* rec);
// Deletes the record whose key in index equals rec's (ERR_TBL_NOT_FOUND when none).
[[nodiscard]] core_result ctbl_delete_rec(CTBL* table, int32_t index, const void* rec);
// Deletes every record.
[[nodiscard]] core_result ctbl_truncate(CTBL* table);
// Calls the store's procedure name with rec; ERR_NOT_IMPLEMENTED in the flat-file configuration.
[[nodiscard]] core_result ctbl_exec_sp(CTBL* table, const char* name, const void* rec);
// The import's add: straight into the store in mode 0, ctbl_add_rec in the cached modes. Rows
// imported into a table that was empty cost no log entry each (outside mode 2): a rollback
// empties the table back to that point.
[[nodiscard]] core_result ctbl_import_rec(CTBL* table, const void* rec);
// Checks that the cached copy of rec is found by every unique index through its own back
// pointers and equals rec field by field; ERR_UNKNOWN_ERRNO with a "_DEBUG ctbl_check_rec" line
// otherwise. Mode 0 returns 0.
[[nodiscard]] core_result ctbl_check_rec(CTBL* table, const void* rec);
// Puts a copy of rec into every tree, neither logged nor written to the store. 0, or
// ERR_NO_MEMORY with "Out of memory in  add_to_cache(%s, %d)\n" logged as critical.
[[nodiscard]] core_result add_to_cache(CTBL* table, const void* rec);
