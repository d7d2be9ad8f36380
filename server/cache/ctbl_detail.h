// Internals shared by the table cache's files: the process-wide settings, the cached-entry layout,
// the transaction log and the pending list. Same thread rule as the cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/cache/ctbl.h"
#include "server/cache/ctbl_rows.h"

// Settings and flags of the run, set by ctbl_startup.
struct ctbl_settings {
    int32_t trlog;     // log size a log is cut back to after a transaction
    int flat_file;     // non-zero: no store, every table in mode 3
    int first_init;    // set until the first ctbl_init_table of the run (archive load)
    int cache_in_use;  // set by ctbl_init_table, cleared by ctbl_deinit_table (archive save)
};
extern ctbl_settings g_ctbl;

// Size of an archive path, terminator included.
inline constexpr size_t CTBL_ARCHIVE_NAME_SIZE = 512;

// The database index's comparison of the table's records.
inline key_compare_fn ctbl_db_compare(const CTBL* t) {
    return t->desc->indexes[t->desc->db_index].key_compare;
}
// A log entry holds its record first, so that the record stays aligned, then its operation
// byte; entries are rounded up to the record's alignment.
inline size_t ctbl_log_stride(const CTBL* t) {
    return (t->desc->rec_size + 1 + 7) & ~size_t{7};
}
inline uint8_t* ctbl_log_record(const CTBL* t, int32_t pos) {
    return t->log + static_cast<size_t>(pos) * ctbl_log_stride(t);
}
inline char ctbl_log_op(const CTBL* t, int32_t pos) {
    return static_cast<char>(ctbl_log_record(t, pos)[t->desc->rec_size]);
}

// Takes the cached record ref out of every index and counts it down; the caller then releases
// it (t->rows->release), after which its record may be reused.
void ctbl_unlink_entry(CTBL* t, uint32_t ref);
// Drops every cached record.
void ctbl_free_entries(CTBL* t);

// Allocates the log (32 entries) unless the table has one. 0 or ERR_NO_MEMORY.
[[nodiscard]] core_result ctbl_alloc_log(CTBL* t);
// Starts the pending list and its index (mode 2) unless the table has them. 0 or ERR_NO_MEMORY.
[[nodiscard]] core_result ctbl_pending_start(CTBL* t);
// Frees the log, the pending list and its index.
void ctbl_free_log(CTBL* t);

// Records op ('a', 'd' or 'e') with a copy of rec as the table's next log entry; a table without
// a log, or with from_empty set, records nothing. 0, or ERR_NO_MEMORY logged as
// "table_log_trans" when the log cannot grow.
[[nodiscard]] core_result table_log_trans(CTBL* t, char op, const void* rec);
// table_log_trans, then in mode 2 merges the new entry into the pending list.
[[nodiscard]] core_result ctbl_log_change(CTBL* t, char op, const void* rec);
// Before an import's first row: when the table is empty and not in mode 2, logs 'e' and sets
// from_empty, so that the import's rows cost no log entry each (a rollback empties the table
// instead of taking them out one by one). 0, or table_log_trans's failure.
[[nodiscard]] core_result ctbl_log_from_empty(CTBL* t);
// Empties the pending list and its index (mode 2).
void ctbl_pending_clear(CTBL* t);
