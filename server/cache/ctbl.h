// The table cache: one handle (CTBL) per open table, its records held in memory (server/cache/
// ctbl_rows.h: entries from large blocks, one B+-tree of key bytes per index) and/or in the
// relational store (store/tbl.h) by the table's cache mode, and the transaction frame over all open
// tables (a per-table log that a rollback undoes; in mode 2 a pending list of store operations that
// the commit replays). No locks: one thread at a time (the index build of a large bulk load
// shares its work with helper threads that end before it returns). The cache owns its handles,
// cached records, logs and lists; descriptors are not owned.
//
// Settings, [cache], read at ctbl_startup (trlog, flat_file) and per table:
//   trlog         0     log size (records) to which a log is cut back after a transaction: below
//                       1 becomes 256, then below 33 becomes 32
//   flat_file     0     non-zero: no store; every table in mode 3, loaded from and saved to the
//                       archive file
//   archive_name  ""    path of the flat-file archive (at most 511 characters)
//   <table name>  0     the table's mode (0 to 2; a value outside is taken as the nearest)
// The INI file is the operator's: the cache reads it and never writes it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "common/vec.h"
#include "schema/schema.h"
#include "store/tbl.h"

// Cache modes.
inline constexpr int32_t CTBL_NOCACHE = 0;       // every call goes to the store
inline constexpr int32_t CTBL_WRITETHROUGH = 1;  // trees; changes written to the store at once
inline constexpr int32_t CTBL_APPLYCOMMIT = 2;   // trees; changes replayed into the store at commit
inline constexpr int32_t CTBL_MEMORY = 3;        // trees only (the flat-file configuration)

// Indexes a table may have.
inline constexpr int32_t CTBL_MAX_INDEXES = 32;

// Slots of the registry of open tables; the last stays empty, so at most 127 tables are open.
inline constexpr int32_t CTBL_REGISTRY_SLOTS = 128;

// The index of the pending list of mode 2 and the cached rows (internals of the cache).
struct CTBL_PENDING_INDEX;
class CachedRows;

// One open table. A bulk load of an empty table (initial replication, an import, the archive)
// appends its rows and builds the indexes once, when a reader needs them or ctbl_load_complete
// says the input is complete.
struct CTBL {
    TTable* store;                      // the store's handle; null in the flat-file configuration
    const table_desc* desc;             // not owned
    table_desc* store_desc;             // modes 1 and 2: desc with the database index only; owned
    std::unique_ptr<CachedRows> rows;   // the cached records and their indexes
    int32_t index_count;                // indexes of desc
    uint8_t* log;                       // entries: the record, then 'a' (added), 'd' (removed)
                                        // or 'e' (the table was empty: see from_empty)
    int32_t log_count;                  // entries in use
    int32_t from_empty;                 // an import began in the empty table in the open
                                        // transaction ('e'): later changes are not logged, a
                                        // rollback empties the table back to that point
    int32_t log_capacity;               // entries allocated
    VEC pending;                        // mode 2: pending items (CTBL_PENDING) in replay order
    int32_t truncated;                  // mode 2: truncated in the open transaction
    int32_t rec_count;                  // records in the trees
    int32_t mode;                       // CTBL_NOCACHE .. CTBL_MEMORY
    CTBL_PENDING_INDEX* pending_index;  // mode 2: the live pending items by database-index key
    int32_t touched;                    // its log changed in the open transaction
};

// A pending store operation of mode 2: 'a' insert, 'u' update or 'd' delete of the record of log
// entry pos; op 0 marks an item dropped because its record never reaches the store. orig is the
// log entry holding the row as the store has it ('u' and 'd'; -1 for 'a').
struct CTBL_PENDING {
    char op;
    int32_t pos;
    int32_t orig;
};

// Starts the cache: the settings, and (without flat_file) the store with
// batch_flag. 0 or the store's failure code.
[[nodiscard]] core_result ctbl_startup(uint32_t batch_flag);
// Stops the cache and the store. Every table must be closed.
void ctbl_cleanup();
// Non-zero when the running cache is in the flat-file configuration (no store).
int ctbl_flat_file();

// Creates desc's table in the store; in the flat-file configuration deletes the archive file
// instead (a failed deletion is logged with "ctbl_construct_table" and its code returned).
[[nodiscard]] core_result ctbl_construct_table(const table_desc* desc);
// Opens desc's table with empty trees, registers it and stores its handle in *table. On failure
// nothing stays allocated or registered and *table is untouched: the store's code, the tree
// module's, ERR_NO_MEMORY, ERR_INVALID_PARAM for more than CTBL_MAX_INDEXES indexes, or
// ERR_TOO_MANY when 127 tables are open already.
[[nodiscard]] core_result ctbl_open_table(CTBL** table, const table_desc* desc);
// Decides the table's mode and fills its trees (the first initialisation of a flat-file run
// loads the archive into every open table). Call inside a transaction. A table that runs out of
// memory while loading falls back to mode 0 with result 0 (not in the flat-file configuration).
[[nodiscard]] core_result ctbl_init_table(CTBL* table);
// Ends a bulk load of the table's rows: builds its indexes now instead of at the first read.
// 0, or ERR_NO_MEMORY (the indexes are then built at the first read).
[[nodiscard]] core_result ctbl_load_complete(CTBL* table);
// Ends the table's use; the first call after initialisations saves the flat-file archive and
// returns that result. The trees stay filled.
[[nodiscard]] core_result ctbl_deinit_table(CTBL* table);
// Closes the store side, unregisters and frees the table and every cached record. The store's
// close result.
[[nodiscard]] core_result ctbl_close_table(CTBL* table);

// The transaction over every open table. A failing store begin, commit or rollback logs "Error in
// %s(%d):\n\t%s\n" and ends the process with exit code 13. ctbl_commit returns a replay failure
// of mode 2 without committing (the caller ends the process); ctbl_rollback returns an undo
// failure. Otherwise 0. Mode 2's replay first deletes the deleted rows and the rows whose new
// unique key another row gives up in the transaction, then updates the others in place, then
// inserts the added rows and the new versions of the deleted ones, so that no intermediate
// state breaks a unique index.
[[nodiscard]] core_result ctbl_begintrans();
[[nodiscard]] core_result ctbl_commit();
[[nodiscard]] core_result ctbl_rollback();

// The table's descriptor and record size.
const table_desc* ctbl_get_desc(const CTBL* table);
int32_t ctbl_rec_size(const CTBL* table);
// The i-th open table in opening order, or null past the last.
CTBL* ctbl_table_at(int32_t i);
