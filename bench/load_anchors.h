// Loading an empty table of the cache and its SQLite anchor, shared by the load and the export
// benchmarks: the generated Quote records in replication's order (shuffled, revisions 1..n), the
// cache's load of them in transactions of 100 rows until its indexes are complete, and SQLite in
// memory loading them (a table of the seven indexes' columns and the record, the seven indexes
// made first, every row inserted in one transaction by one prepared statement).
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bench/quote_table.h"

namespace load_anchors {

inline constexpr uint32_t kRowsPerTransaction = 100;

inline std::vector<Quote_rec> make_rows(uint32_t n) {
    std::mt19937 rng(5);
    std::vector<Quote_rec> rows;
    rows.reserve(n);
    for (uint32_t id = 1; id <= n; ++id)
        rows.push_back(make_quote(id, id, rng));
    std::shuffle(rows.begin(), rows.end(), rng);  // replication sends rows by revision, not key
    for (uint32_t i = 0; i < n; ++i)
        rows[i].rev = i + 1;
    return rows;
}

// The process's resident memory in bytes (the cache maps its large blocks on its own, outside
// the heap's counts).
inline size_t resident_bytes() {
    size_t pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Seconds the cache takes to load rows into a new table; *bytes: the resident memory the table
// then holds, as its close gives it back (memory the load used on the way and the heap kept
// afterwards is not the table's).
inline double cache_load(const std::vector<Quote_rec>& rows, size_t* bytes) {
    CTBL* t = nullptr;
    const auto start = BenchClock::now();
    if (ctbl_open_table(&t, &Quote_desc) != CORE_OK) abort();
    if (ctbl_begintrans() != CORE_OK || ctbl_init_table(t) != CORE_OK) abort();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (ctbl_add_rec(t, &rows[i]) != CORE_OK) abort();
        if ((i + 1) % kRowsPerTransaction == 0 &&
            (ctbl_commit() != CORE_OK || ctbl_begintrans() != CORE_OK))
            abort();
    }
    if (ctbl_commit() != CORE_OK || ctbl_load_complete(t) != CORE_OK) abort();
    const double s = seconds_since(start);
    const size_t loaded = resident_bytes();
    if (ctbl_close_table(t) != CORE_OK) abort();
    const size_t closed = resident_bytes();
    *bytes = loaded > closed ? loaded - closed : 0;
    return s;
}

inline void sql(sqlite3* db, const char* text) {
    if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
}

inline double sqlite_load(const std::vector<Quote_rec>& rows) {
    const auto start = BenchClock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) abort();
    sql(db,
        "CREATE TABLE Quote(id INTEGER, rev INTEGER, issue_name TEXT, type TEXT, catalyst "
        "INTEGER, price BLOB, firm_name TEXT, rec BLOB)");
    sql(db, "CREATE UNIQUE INDEX IDX_ID ON Quote(id)");
    sql(db, "CREATE UNIQUE INDEX IDX_REV ON Quote(rev)");
    sql(db, "CREATE INDEX Q1 ON Quote(issue_name, type, catalyst, price)");
    sql(db, "CREATE INDEX Q2 ON Quote(issue_name, catalyst, price)");
    sql(db, "CREATE INDEX Q3 ON Quote(issue_name, type, price)");
    sql(db, "CREATE INDEX Q4 ON Quote(issue_name, firm_name)");
    sql(db, "CREATE INDEX Q5 ON Quote(firm_name)");
    sql(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO Quote VALUES(?,?,?,?,?,?,?,?)", -1, &insert, nullptr) !=
        SQLITE_OK)
        abort();
    for (const Quote_rec& q : rows) {
        const char type[2] = {q.type, 0};
        sqlite3_bind_int64(insert, 1, q.id);
        sqlite3_bind_int64(insert, 2, q.rev);
        sqlite3_bind_text(insert, 3, q.issue_name, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, type, 1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 5, q.catalyst);
        sqlite3_bind_blob(insert, 6, q.price, sizeof q.price, SQLITE_STATIC);
        sqlite3_bind_text(insert, 7, q.firm_name, -1, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 8, &q, sizeof q, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) abort();
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sql(db, "COMMIT");
    const double s = seconds_since(start);
    sqlite3_close(db);
    return s;
}

}  // namespace load_anchors
