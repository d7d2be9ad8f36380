// The relational store's table layer: the database side of the table cache. Rows are reached
// through table handles (TTable) opened over a record descriptor, and only inside a database
// transaction. Called from one thread at a time (the table cache's). The calls are served by the
// backend the process installs (tbl_services: the ODBC table layer store/nttbl, or the in-memory
// store store/memstore); until then every call fails with ERR_NOT_STARTED. A handle belongs to
// its opener until tbl_close.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "schema/schema.h"

// The store's table object; opaque to callers.
struct TTable;

// Called once per row of an enumeration with its sequence number (from 0), the row and the
// caller's context; returns non-zero to go on, 0 to stop. The row lives during the call only.
using tbl_enum_fn = int (*)(int32_t seq, const void* rec, void* context);

// Option bit of tbl_enum_recs: descending index order.
inline constexpr uint32_t TBL_DESCENDING = 1;

// Connects to the database; 0 marks the store started. flag is not used.
[[nodiscard]] core_result tbl_startup(uint32_t flag);
// Disconnects and marks the store stopped; traces "nttbl: tbl_cleanup".
void tbl_cleanup();

// Creates the database table of desc with every index of desc. 0 or the store's failure code.
[[nodiscard]] core_result tbl_create(const table_desc* desc);
// Opens the table over desc, whose index numbers the later calls use. On failure logs
// "nttbl: error - cannot open table '%s'\n", sets *table to null and returns the code.
[[nodiscard]] core_result tbl_open(TTable** table, const table_desc* desc);
// Frees the handle; null does nothing. Returns 0.
[[nodiscard]] core_result tbl_close(TTable* table);

// The record operations below need an open transaction (else ERR_TRANS_NOT_STARTED); an index
// number the handle's descriptor lacks gives ERR_INVALID_PARAM with "nttbl: index %s#%d not
// found\n" and "nttbl: <call>(%s) cannot set index\n"; a database error ERR_TBL_DB. A database
// error that ended the transaction (the database rolled it back on its own, or the connection was
// lost) fails the transaction: that call and every later one in it give ERR_TRANS_NOT_STARTED
// without touching the database, tbl_commit refuses it, and its rollback succeeds.

// Reads the row whose key in index equals rec's: *found 1 and the row in rec, or *found 0 and
// rec untouched.
[[nodiscard]] core_result tbl_get_rec(TTable* table, int32_t index, void* rec, int32_t* found);
// Calls fn for each row of index between lower and upper (both inclusive; null: unbounded), in
// index order (descending with TBL_DESCENDING), until fn returns 0.
[[nodiscard]] core_result tbl_enum_recs(TTable* table, int32_t index, const void* lower,
                                        const void* upper, uint32_t options, tbl_enum_fn fn,
                                        void* context);
// The first (tbl_get_min) or last (tbl_get_max) row of index between the bounds into rec with
// *found 1, or *found 0.
[[nodiscard]] core_result tbl_get_min(TTable* table, int32_t index, const void* lower,
                                      const void* upper, void* rec, int32_t* found);
[[nodiscard]] core_result tbl_get_max(TTable* table, int32_t index, const void* lower,
                                      const void* upper, void* rec, int32_t* found);
// Inserts rec; a duplicate key of a unique index is a database error (ERR_TBL_DB).
[[nodiscard]] core_result tbl_add_rec(TTable* table, const void* rec);
// Replaces the row whose key in index equals rec's with rec. Exactly one row must match: none
// gives ERR_TBL_NOT_FOUND, more ERR_TBL_DB.
[[nodiscard]] core_result tbl_update_rec(TTable* table, int32_t index, const void* rec);
// Deletes the row whose key in index equals rec's; row counts as tbl_update_rec.
[[nodiscard]] core_result tbl_delete_rec(TTable* table, int32_t index, const void* rec);
// Deletes every row of the table.
[[nodiscard]] core_result tbl_truncate(TTable* table);
// Calls the stored procedure name with rec's fields.
[[nodiscard]] core_result tbl_exec_sp(TTable* table, const char* name, const void* rec);

// The database transaction. Failures log "nttbl: cannot begin transaction" (commit, rollback)
// and give ERR_TBL_DB. A failed transaction (above) is not committed: tbl_commit logs "nttbl:
// cannot commit a failed transaction\n", ends it and gives ERR_TBL_DB. The end of a failed
// transaction, and a rollback the database refuses, reconnect to the database ("nttbl:
// reconnecting to the database\n", "nttbl: reconnected to the database\n"); a failed
// reconnection gives ERR_TBL_DB.
[[nodiscard]] core_result tbl_begintrans();
[[nodiscard]] core_result tbl_commit();
[[nodiscard]] core_result tbl_rollback();

// A group of transactions in one database transaction, for a caller that runs many small ones
// back to back: between tbl_group_begin and tbl_group_commit each tbl_commit keeps what its
// transaction did for the group, and the database makes all of them durable at once at
// tbl_group_commit, so that a crash leaves every transaction of the group done or none. A
// transaction of the group that changed nothing rolls back alone; one that changed rows cannot
// (the database has no undo of its own for it): its rollback ends the group. Whenever the group
// ends before its commit (that rollback, a database that ended the transaction by itself, a lost
// connection, a failed group commit), what its transactions committed is lost too: that call
// gives ERR_TBL_DB ("nttbl: the transactions of the group are lost\n"), and the caller must not
// go on as if they were stored. Call both outside a transaction. A backend without a database
// makes both a no-op.
[[nodiscard]] core_result tbl_group_begin();
[[nodiscard]] core_result tbl_group_commit();

// Outside a transaction: whether the store still answers, for an idle caller that would otherwise
// meet a lost database only at its next change. The database gets a one-row select; a connection
// that fails it is lost: "nttbl: the database connection is lost\n", then a reconnection as above
// (ERR_TBL_DB when that fails). Inside a transaction 0 without a check: its own calls meet a loss.
// ERR_NOT_STARTED before tbl_startup. In or out of a transaction, a SQLite database whose file was
// removed or replaced since the start ends the process (fatal_stop, exit code 13: "the database
// file PATH was removed"): every commit into the open file would be lost with it.
[[nodiscard]] core_result tbl_probe();

// A backend: one entry per call above, with the same contract.
struct tbl_services {
    core_result (*startup)(uint32_t flag);
    void (*cleanup)();
    core_result (*create)(const table_desc* desc);
    core_result (*open)(TTable** table, const table_desc* desc);
    core_result (*close)(TTable* table);
    core_result (*get_rec)(TTable* table, int32_t index, void* rec, int32_t* found);
    core_result (*enum_recs)(TTable* table, int32_t index, const void* lower, const void* upper,
                             uint32_t options, tbl_enum_fn fn, void* context);
    core_result (*get_min)(TTable* table, int32_t index, const void* lower, const void* upper,
                           void* rec, int32_t* found);
    core_result (*get_max)(TTable* table, int32_t index, const void* lower, const void* upper,
                           void* rec, int32_t* found);
    core_result (*add_rec)(TTable* table, const void* rec);
    core_result (*update_rec)(TTable* table, int32_t index, const void* rec);
    core_result (*delete_rec)(TTable* table, int32_t index, const void* rec);
    core_result (*truncate)(TTable* table);
    core_result (*exec_sp)(TTable* table, const char* name, const void* rec);
    core_result (*begintrans)();
    core_result (*commit)();
    core_result (*rollback)();
    core_result (*probe)();
    core_result (*group_begin)();
    core_result (*group_commit)();
};

// Makes services serve every later call and returns the backend that served before. Install
// only while no handle is open. services must live until it is replaced.
const tbl_services* tbl_install(const tbl_services* services);
