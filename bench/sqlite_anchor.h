// The SQLite anchor of the loading benchmarks: n generated Quote records in replication order
// (shuffled keys, revisions 1 to n), and the seconds SQLite in memory takes to store them in a
// table with the cache's seven indexes (made first), in one transaction by one prepared statement.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "bench/quote_table.h"

// n Quote records as replication sends them: by revision, not by key.
inline std::vector<Quote_rec> replication_rows(uint32_t n) {
    std::mt19937 rng(5);
    std::vector<Quote_rec> rows;
    rows.reserve(n);
    for (uint32_t id = 1; id <= n; ++id)
        rows.push_back(make_quote(id, id, rng));
    std::shuffle(rows.begin(), rows.end(), rng);
    for (uint32_t i = 0; i < n; ++i)
        rows[i].rev = i + 1;
    return rows;
}

inline void sqlite_exec(sqlite3* db, const char* text) {
    if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
}

inline double sqlite_load(const std::vector<Quote_rec>& rows) {
    const auto start = BenchClock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) abort();
    sqlite_exec(db,
                "CREATE TABLE Quote(id INTEGER, rev INTEGER, issue_name TEXT, type TEXT, catalyst "
                "INTEGER, price BLOB, firm_name TEXT, rec BLOB)");
    sqlite_exec(db, "CREATE UNIQUE INDEX IDX_ID ON Quote(id)");
    sqlite_exec(db, "CREATE UNIQUE INDEX IDX_REV ON Quote(rev)");
    sqlite_exec(db, "CREATE INDEX Q1 ON Quote(issue_name, type, catalyst, price)");
    sqlite_exec(db, "CREATE INDEX Q2 ON Quote(issue_name, catalyst, price)");
    sqlite_exec(db, "CREATE INDEX Q3 ON Quote(issue_name, type, price)");
    sqlite_exec(db, "CREATE INDEX Q4 ON Quote(issue_name, firm_name)");
    sqlite_exec(db, "CREATE INDEX Q5 ON Quote(firm_name)");
    sqlite_exec(db, "BEGIN");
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
    sqlite_exec(db, "COMMIT");
    const double s = seconds_since(start);
    sqlite3_close(db);
    return s;
}
