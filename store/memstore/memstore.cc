/*
 * Keeps a relational database in process memory behind the same call table as a real one. Each row
 * is a single heap block, and every index of its table holds a pointer to it in a multiset sorted
 * by that index's key. The calls work through a handle that maps the opener's index numbers to the
 * table's own indexes, and row calls are refused unless a transaction is open. Each change also
 * adds an entry to one shared undo list, which a commit drops and a rollback plays backwards.
 */
#include "store/memstore/memstore.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/log.h"
#include "common/trace.h"

namespace {

// Orders rows (or key records) by one index's key_compare.
struct RowLess {
    using is_transparent = void;
    key_compare_fn compare;
    // Taking untyped pointers lets a caller's const record be looked up directly among the stored
    // rows. Order comes from the key content, not from the addresses.
    bool operator()(const void* a, const void* b) const { return compare(a, b) < 0; }
};
using RowSet = std::multiset<uint8_t*, RowLess>;

struct DbIndex {
    std::string name;
    bool unique;
    // A multiset even for a unique index: the container refuses nothing, so duplicate() must be
    // asked before a row goes in.
    RowSet rows;
};

// A database table: its rows, each in every index. The first index owns the row blocks.
struct DbTable {
    std::string name;
    uint32_t rec_size = 0;
    std::vector<DbIndex> indexes;

    ~DbTable() {
        // One index is enough to reach every block, since each row is in all of them; walking the
        // others too would free rows twice.
        for (uint8_t* row : indexes.front().rows)
            delete[] row;
    }
    void attach(uint8_t* row) {
        for (DbIndex& index : indexes)
            index.rows.insert(row);
    }
    // The search goes by key content, so the row must still hold the bytes it was attached with.
    void detach(uint8_t* row) {
        for (DbIndex& index : indexes) {
            auto [it, end] = index.rows.equal_range(row);
            // Rows with equal keys are told apart by address. With three rows of key 5 in a
            // non-unique index, erasing by key would drop all three; this drops just the one asked
            // for.
            while (it != end && *it != row)
                ++it;
            if (it != end) index.rows.erase(it);
        }
    }
    // The first unique index holding another row with rec's key, or null.
    const DbIndex* duplicate(const void* rec, const uint8_t* self) const {
        for (const DbIndex& index : indexes) {
            if (!index.unique) continue;
            auto [it, end] = index.rows.equal_range(rec);
            // An update passes its own row as self, so a row that keeps key 7 does not clash with
            // itself; an insert passes null, and then a single match is a duplicate.
            for (; it != end; ++it)
                if (*it != self) return &index;
        }
        return nullptr;
    }
};

}  // namespace

// An open handle (what a TTable* of this backend points to): the table and, per index of the
// opener's descriptor, its database index.
struct MemTable {
    DbTable* table;
    // Numbered as in the opener's descriptor, which may list the indexes in another order than the
    // table does. The pointers hold because a table's index list does not change after its
    // creation.
    std::vector<DbIndex*> indexes;
    std::unique_ptr<uint8_t[]> buffer;  // the row handed to enumeration callbacks
};

namespace {

MemTable* mem(TTable* handle) {
    return reinterpret_cast<MemTable*>(handle);
}

// One change of the open transaction, undone by a rollback: 'a' row attached (undo: detach and
// free), 'd' row detached and kept here (undo: attach), 'u' row content replaced (undo: restore).
struct Undo {
    DbTable* table;
    char op;
    uint8_t* row;
    // Filled for 'u' only: the whole row as it was before the update.
    std::vector<uint8_t> old;
};

struct Database {
    // Handles and undo entries keep plain DbTable pointers; the unique_ptr keeps those addresses
    // steady while other tables are added.
    std::map<std::string, std::unique_ptr<DbTable>> tables;
    bool started = false;
    bool in_trans = false;
    std::vector<Undo> undo;
};
Database g_db;

// Ends the transaction: a commit frees the rows that deletions kept for the undo; a rollback
// undoes every change in reverse order.
void end_transaction(bool commit) {
    if (commit) {
        // A deleted row is in no index any more, so its undo entry is the last pointer to it. A
        // row both added and deleted in the transaction is freed once, through its 'd' entry.
        for (Undo& u : g_db.undo)
            if (u.op == 'd') delete[] u.row;
    } else {
        // For a row added, updated and then deleted, the reverse order attaches it, restores its
        // content, then detaches and frees it. Going forwards would free the block first and then
        // use it.
        for (auto u = g_db.undo.rbegin(); u != g_db.undo.rend(); ++u) {
            switch (u->op) {
                case 'a':
                    u->table->detach(u->row);
                    delete[] u->row;
                    break;
                case 'd':
                    u->table->attach(u->row);
                    break;
                default:
                    // The row leaves the indexes before its bytes change: a key altered in place
                    // would break the sort order, and later searches could miss the row.
                    u->table->detach(u->row);
                    memcpy(u->row, u->old.data(), u->old.size());
                    u->table->attach(u->row);
                    break;
            }
        }
    }
    g_db.undo.clear();
    g_db.in_trans = false;
}

// The database index behind the handle's index number, or null after logging the failure.
DbIndex* index_of(MemTable* t, int32_t index, const char* call) {
    if (index >= 0 && static_cast<size_t>(index) < t->indexes.size()) return t->indexes[index];
    log_printf("nttbl: index %s#%d not found\n", t->table->name.c_str(), index);
    log_printf("nttbl: %s(%s) cannot set index\n", call, t->table->name.c_str());
    return nullptr;
}

// The rows of index between the bounds (inclusive), as a half-open iterator range.
std::pair<RowSet::iterator, RowSet::iterator> range(DbIndex* index, const void* lower,
                                                    const void* upper) {
    RowSet& rows = index->rows;
    auto first = lower ? rows.lower_bound(lower) : rows.begin();
    auto last = upper ? rows.upper_bound(upper) : rows.end();
    // Reversed bounds give an empty range. With keys 10, 20 and 30, lower 30 and upper 10, first
    // is at 30 and last at 20, so a walk from first would never meet last.
    if (lower && upper && rows.key_comp()(upper, lower)) last = first;
    return {first, last};
}

core_result ms_startup(uint32_t) {
    g_db.started = true;
    return CORE_OK;
}

void ms_cleanup() {
    XTRACE("nttbl: tbl_cleanup");
    if (g_db.in_trans) end_transaction(false);
    g_db.started = false;
}

// Creating a table needs no transaction and leaves no undo entry, so a rollback does not remove
// it.
core_result ms_create(const table_desc* desc) {
    if (g_db.tables.count(desc->name)) {
        log_printf("nttbl: create(%s) - table exists\n", desc->name);
        return ERR_TBL_DB;
    }
    auto table = std::make_unique<DbTable>();
    table->name = desc->name;
    table->rec_size = desc->rec_size;
    // The descriptor's index list ends at the entry with a null name.
    for (const index_desc* i = desc->indexes; i->name; ++i)
        table->indexes.push_back({i->name, i->unique != 0, RowSet(RowLess{i->key_compare})});
    if (table->indexes.empty()) return ERR_INVALID_PARAM;
    g_db.tables[desc->name] = std::move(table);
    return CORE_OK;
}

core_result ms_open(TTable** out, const table_desc* desc) {
    *out = nullptr;
    auto found = g_db.tables.find(desc->name);
    // The record sizes must agree: rows are copied by the table's size into a buffer made by the
    // descriptor's.
    if (found == g_db.tables.end() || found->second->rec_size != desc->rec_size) {
        log_printf("nttbl: error - cannot open table '%s'\n", desc->name);
        return ERR_TBL_DB;
    }
    auto t = std::make_unique<MemTable>();
    t->table = found->second.get();
    t->buffer = std::make_unique<uint8_t[]>(desc->rec_size);
    // Indexes are matched by name. One the table lacks fails the open, and the half-built handle
    // is freed on return.
    for (const index_desc* i = desc->indexes; i->name; ++i) {
        DbIndex* match = nullptr;
        for (DbIndex& db : t->table->indexes)
            if (db.name == i->name) match = &db;
        if (!match) {
            log_printf("nttbl: error - cannot open table '%s'\n", desc->name);
            return ERR_TBL_DB;
        }
        t->indexes.push_back(match);
    }
    *out = reinterpret_cast<TTable*>(t.release());
    return CORE_OK;
}

core_result ms_close(TTable* handle) {
    // Only the handle goes. Undo entries refer to the table itself, so changes made through a
    // closed handle can still be rolled back.
    delete mem(handle);
    return CORE_OK;
}

// rec is both input and output: its key fields for the index select the row, and the whole record
// is overwritten on a match. Without a match it stays as it was.
core_result ms_get_rec(TTable* handle, int32_t index, void* rec, int32_t* found) {
    MemTable* t = mem(handle);
    if (!g_db.in_trans) return ERR_TRANS_NOT_STARTED;
    DbIndex* db = index_of(t, index, "get_rec");
    if (!db) return ERR_INVALID_PARAM;
    auto it = db->rows.find(rec);
    *found = it != db->rows.end();
    if (*found) memcpy(rec, *it, t->table->rec_size);
    return CORE_OK;
}

core_result ms_enum_recs(TTable* handle, int32_t index, const void* lower, const void* upper,
                         uint32_t options, tbl_enum_fn fn, void* context) {
    MemTable* t = mem(handle);
    if (!g_db.in_trans) return ERR_TRANS_NOT_STARTED;
    DbIndex* db = index_of(t, index, "enum_recs");
    if (!db) return ERR_INVALID_PARAM;
    // The walk uses iterators into the live index, so fn must not delete or update rows of this
    // table.
    auto [first, last] = range(db, lower, upper);
    const uint32_t size = t->table->rec_size;
    int32_t seq = 0;
    if (options & TBL_DESCENDING) {
        while (last != first) {
            // last stands one past the final row, so it steps back before each read.
            --last;
            // fn sees a copy, which the next row overwrites; it must copy whatever it wants to
            // keep.
            memcpy(t->buffer.get(), *last, size);
            if (!fn(seq++, t->buffer.get(), context)) break;
        }
    } else {
        for (; first != last; ++first) {
            memcpy(t->buffer.get(), *first, size);
            if (!fn(seq++, t->buffer.get(), context)) break;
        }
    }
    return CORE_OK;
}

core_result get_end(MemTable* t, int32_t index, const void* lower, const void* upper, void* rec,
                    int32_t* found, bool last_row, const char* call) {
    if (!g_db.in_trans) return ERR_TRANS_NOT_STARTED;
    DbIndex* db = index_of(t, index, call);
    if (!db) return ERR_INVALID_PARAM;
    auto [first, last] = range(db, lower, upper);
    *found = first != last;
    if (*found) memcpy(rec, last_row ? *std::prev(last) : *first, t->table->rec_size);
    return CORE_OK;
}

core_result ms_get_min(TTable* handle, int32_t index, const void* lower, const void* upper, void* rec,
                       int32_t* found) {
    MemTable* t = mem(handle);
    return get_end(t, index, lower, upper, rec, found, false, "get_min");
}

core_result ms_get_max(TTable* handle, int32_t index, const void* lower, const void* upper, void* rec,
                       int32_t* found) {
    MemTable* t = mem(handle);
    return get_end(t, index, lower, upper, rec, found, true, "get_max");
}

core_result ms_add_rec(TTable* handle, const void* rec) {
    MemTable* t = mem(handle);
    if (!g_db.in_trans) return ERR_TRANS_NOT_STARTED;
    DbTable* table = t->table;
    // Checked before anything is allocated or attached, so a refused insert leaves nothing to
    // undo.
    if (const DbIndex* dup = table->duplicate(rec, nullptr)) {
        log_printf("nttbl: insert(%s) - duplicate key in index %s\n", table->name.c_str(),
                   dup->name.c_str());
        return ERR_TBL_DB;
    }
    auto* row = new uint8_t[table->rec_size];
    memcpy(row, rec, table->rec_size);
    table->attach(row);
    g_db.undo.push_back({table, 'a', row, {}});
    return CORE_OK;
}

// The one row of index whose key equals rec's: ERR_TBL_NOT_FOUND for none and ERR_TBL_DB for
// several, logged with call.
core_result single_row(MemTable* t, int32_t index, const void* rec, const char* call, uint8_t** row) {
    if (!g_db.in_trans) return ERR_TRANS_NOT_STARTED;
    DbIndex* db = index_of(t, index, call);
    if (!db) return ERR_INVALID_PARAM;
    auto [it, end] = db->rows.equal_range(rec);
    const auto count = static_cast<int>(std::distance(it, end));
    if (count == 0) {
        log_printf("nttbl: %s(%s) - record not found\n", call, t->table->name.c_str());
        return ERR_TBL_NOT_FOUND;
    }
    // Several rows can only match through a non-unique index; the caller then changes none of
    // them.
    if (count != 1) {
        log_printf("nttbl: %s(%s) - incorrect row count: %d\n", call, t->table->name.c_str(),
                   count);
        return ERR_TBL_DB;
    }
    *row = *it;
    return CORE_OK;
}

// rec both finds the row and supplies its new content, so the key of the chosen index cannot
// change here, while the keys of other indexes can.
core_result ms_update_rec(TTable* handle, int32_t index, const void* rec) {
    MemTable* t = mem(handle);
    uint8_t* row = nullptr;
    core_result rc = single_row(t, index, rec, "update", &row);
    if (rc != CORE_OK) return rc;
    DbTable* table = t->table;
    if (const DbIndex* dup = table->duplicate(rec, row)) {
        log_printf("nttbl: update(%s) - duplicate key in index %s\n", table->name.c_str(),
                   dup->name.c_str());
        return ERR_TBL_DB;
    }
    // The old content is saved before the copy below overwrites it.
    g_db.undo.push_back({table, 'u', row, std::vector<uint8_t>(row, row + table->rec_size)});
    table->detach(row);
    memcpy(row, rec, table->rec_size);
    table->attach(row);
    return CORE_OK;
}

core_result ms_delete_rec(TTable* handle, int32_t index, const void* rec) {
    MemTable* t = mem(handle);
    uint8_t* row = nullptr;
    core_result rc = single_row(t, index, rec, "delete", &row);
    if (rc != CORE_OK) return rc;
    t->table->detach(row);
    // The block stays allocated, held by this entry, until the transaction ends.
    g_db.undo.push_back({t->table, 'd', row, {}});
    return CORE_OK;
}

core_result ms_truncate(TTable* handle) {
    MemTable* t = mem(handle);
    if (!g_db.in_trans) return ERR_TRANS_NOT_STARTED;
    DbTable* table = t->table;
    RowSet& owner = table->indexes.front().rows;
    // Every row gets its own 'd' entry before the indexes are cleared, since they hold the only
    // pointers to the rows.
    for (uint8_t* row : owner)
        g_db.undo.push_back({table, 'd', row, {}});
    for (DbIndex& index : table->indexes)
        index.rows.clear();
    return CORE_OK;
}

// There are no stored procedures here, so a call inside a transaction always ends in a database
// error.
core_result ms_exec_sp(TTable* handle, const char* name, const void*) {
    MemTable* t = mem(handle);
    if (!g_db.in_trans) return ERR_TRANS_NOT_STARTED;
    log_printf("nttbl: exec_sp(%s) - no procedure %s\n", t->table->name.c_str(), name);
    return ERR_TBL_DB;
}

core_result ms_begintrans() {
    if (!g_db.started) {
        log_printf("nttbl: cannot begin transaction\n");
        return ERR_TBL_DB;
    }
    g_db.in_trans = true;
    return CORE_OK;
}

core_result ms_commit() {
    // With no transaction open the undo list is empty, and this changes nothing.
    end_transaction(true);
    return CORE_OK;
}

core_result ms_rollback() {
    end_transaction(false);
    return CORE_OK;
}

// Memory is never lost.
core_result ms_probe() {
    return CORE_OK;
}

// Each transaction is final at its commit already: nothing waits for the group.
core_result ms_group() {
    return CORE_OK;
}

// The entries are matched by position, so their order must follow the fields of tbl_services. The
// last two are the group's begin and commit, and one function serves both.
constexpr tbl_services kServices = {
    ms_startup,   ms_cleanup, ms_create,     ms_open,    ms_close,      ms_get_rec,
    ms_enum_recs, ms_get_min, ms_get_max,    ms_add_rec, ms_update_rec, ms_delete_rec,
    ms_truncate,  ms_exec_sp, ms_begintrans, ms_commit,  ms_rollback,   ms_probe,
    ms_group,     ms_group,
};

}  // namespace

const tbl_services* memstore_services() {
    return &kServices;
}

void memstore_reset_for_test() {
    // Must come before the tables go: the undo entries point into them.
    if (g_db.in_trans) end_transaction(false);
    g_db.tables.clear();
}

std::vector<std::vector<uint8_t>> memstore_rows_for_test(const char* name) {
    std::vector<std::vector<uint8_t>> rows;
    auto found = g_db.tables.find(name);
    if (found == g_db.tables.end()) return rows;
    const DbTable& table = *found->second;
    // Changes of a transaction still open are included.
    for (const uint8_t* row : table.indexes.front().rows)
        rows.emplace_back(row, row + table.rec_size);
    return rows;
}
