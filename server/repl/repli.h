// The engine's record layer: row changes with their checksum upkeep and glue events, deletion
// markers in each table's "<table>_repl" companion, clearing the database, and the registry
// ReplReg. Used by the replication client and the master-mode operations, inside a TBL
// transaction (the functions here do not check it). Records belong to the caller.
//
// Ids and revisions that come from outside are checked before anything changes: an id or
// revision outside 1..0x7FFFFFFF, an update that changes a row's id or moves its revision
// backwards, and an old record that is not the stored row are refused with ERR_INVALID_PARAM
// and an error line, so the checksum always equals the one recomputed from rows and markers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/repl/repl.h"

// Adds rec as it is (its own id and rev): the cache's code (ERR_TBL_DB for a duplicate key),
// rec_check's code, or ERR_INVALID_PARAM for an id or rev out of range.
[[nodiscard]] core_result repli_add_rec(REPLTBL* t, const void* rec);
// Master update: finds the stored row by index's key of rec (ERR_TBL_NOT_FOUND); rec keeps the
// stored id. A record equal to the stored one is skipped (0, nothing consumed); otherwise rec's
// rev becomes *rev_counter, which is increased, and the row is replaced.
[[nodiscard]] core_result repli_update_rec(REPLTBL* t, int32_t index, void* rec,
                                           uint32_t* rev_counter);
// Replaces the stored row old_rec (found by index's key; ERR_TBL_NOT_FOUND) with new_rec as it is.
// new_rec must pass rec_check ("real_update_rec_ex"), keep the row's id and not lower its rev.
[[nodiscard]] core_result real_update_rec_ex(REPLTBL* t, int32_t index, const void* old_rec,
                                             void* new_rec);
// Deletes the row found by index's key of key_rec (which receives the row; ERR_TBL_NOT_FOUND)
// and leaves the marker {id, marker_rev}.
[[nodiscard]] core_result repli_delete_rec(REPLTBL* t, int32_t index, void* key_rec,
                                           uint32_t marker_rev);
// As repli_delete_rec without a marker.
[[nodiscard]] core_result repli_remove_rec(REPLTBL* t, int32_t index, void* key_rec);
// Adds the marker {id, rev} ("repli: cannot register deleted %s(%d,%d)\n" on failure).
[[nodiscard]] core_result repli_register_deleted(REPLTBL* t, uint32_t id, uint32_t rev);
// Removes the marker of id (ERR_INVALID_PARAM when none; "repli: cannot unregister deleted
// %s(%d,%d)\n" on failure). The checksum loses the stored marker's id + rev.
[[nodiscard]] core_result repli_unregister_deleted(REPLTBL* t, uint32_t id, uint32_t rev);
// Removes the marker with marker_rec's id, without a log line.
[[nodiscard]] core_result repli_remove_deleted(REPLTBL* t, const void* marker_rec);
// The largest revision among the table's rows (repli_max_rev) or markers; 0 when none.
[[nodiscard]] core_result repli_max_rev(REPLTBL* t, uint32_t* rev);
[[nodiscard]] core_result repli_max_deleted_rev(REPLTBL* t, uint32_t* rev);
// Empties every table and its markers in batches of 100; each table's nextRev becomes 1.
[[nodiscard]] core_result repli_clear_database();

// The table's counters and checksum from its rows and markers (the last step of repl_init_table).
[[nodiscard]] core_result repli_compute_counters(REPLTBL* t);
// The checksum recomputed from the stored rows and markers (for checks; changes nothing).
[[nodiscard]] core_result repli_recompute_crc(REPLTBL* t, uint32_t* crc);

// Reads a required key of the INI file's [repl] section into buf; a missing one is named in the
// log and on standard error (ini_get_required) and ends the process with exit code 13.
void repli_read_required(char* buf, size_t size, const char* key);

// Registry items (table_name, item_name) -> text; names cut to 31 characters, values to 4095.
// Reading a missing item leaves the default and returns ERR_NOT_FOUND.
[[nodiscard]] core_result repli_get_item(char* out, size_t size, const char* table_name,
                                         const char* item_name, const char* def);
[[nodiscard]] core_result repli_set_item(const char* table_name, const char* item_name,
                                         const char* value);
[[nodiscard]] core_result repli_get_int(uint32_t* out, const char* table_name,
                                        const char* item_name, uint32_t def);
[[nodiscard]] core_result repli_set_int(const char* table_name, const char* item_name,
                                        uint32_t value);
[[nodiscard]] core_result repli_get_table_item(char* out, size_t size, const REPLTBL* t,
                                               const char* item_name, const char* def);
[[nodiscard]] core_result repli_set_table_item(const REPLTBL* t, const char* item_name,
                                               const char* value);
// Deleting a missing item is no error.
[[nodiscard]] core_result repli_delete_table_item(const REPLTBL* t, const char* item_name);

// ERR_INVALID_PARAM ("repl: table %s not inited\n") for a table not initialised,
// ERR_TRANS_NOT_STARTED without a TBL transaction, else 0.
[[nodiscard]] core_result repl_check_ready(const REPLTBL* t);
// rec_check of the table, logging "repl: incorrect record to move to %s ..." on failure.
[[nodiscard]] core_result repl_check_record(const REPLTBL* t, void* rec);
