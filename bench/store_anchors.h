// The databases' own load rate of the rows a data server replicated into its store, the anchor of
// the store case of the replication benchmark. Each copies the data server's table (its columns
// and indexes as the data server made them) into a fresh one and loads the same rows into it in
// revision order, in one transaction:
// - SQLite: a fresh file in WAL mode, one prepared INSERT per row, through the SQLite library.
// - PostgreSQL: a fresh schema, INSERTs of 1,000 rows a statement, through the same ODBC driver
//   as the data server (the statements' texts are made by the server before the clock starts).
// Each returns the seconds from the transaction's begin until its commit (-1 when something
// failed) and the number of rows in *rows.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/xdb/xdb.h"

namespace store_anchors {

using Clock = std::chrono::steady_clock;

inline bool exec(sqlite3* db, const std::string& text) {
    return sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

inline double sqlite_file(const std::string& source, const std::string& table,
                          const std::string& anchor, size_t* rows) {
    *rows = 0;
    sqlite3 *from = nullptr, *to = nullptr;
    sqlite3_stmt *schema = nullptr, *select = nullptr, *insert = nullptr;
    auto done = [&](double s) {
        for (sqlite3_stmt* st : {schema, select, insert})
            sqlite3_finalize(st);
        sqlite3_close(from);
        sqlite3_close(to);
        return s;
    };
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(anchor + suffix);
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_open(anchor.c_str(), &to) != SQLITE_OK || !exec(to, "PRAGMA journal_mode=WAL"))
        return done(-1);
    // The table first, then its indexes, as the data server made them.
    const std::string sql = "SELECT sql FROM sqlite_master WHERE tbl_name = '" + table +
                            "' AND sql IS NOT NULL ORDER BY type = 'index'";
    if (sqlite3_prepare_v2(from, sql.c_str(), -1, &schema, nullptr) != SQLITE_OK) return done(-1);
    while (sqlite3_step(schema) == SQLITE_ROW)
        if (!exec(to, reinterpret_cast<const char*>(sqlite3_column_text(schema, 0))))
            return done(-1);
    const std::string all = "SELECT * FROM \"" + table + "\" ORDER BY rev";
    if (sqlite3_prepare_v2(from, all.c_str(), -1, &select, nullptr) != SQLITE_OK) return done(-1);
    const int columns = sqlite3_column_count(select);
    std::vector<sqlite3_value*> values;
    while (sqlite3_step(select) == SQLITE_ROW)
        for (int c = 0; c < columns; ++c)
            values.push_back(sqlite3_value_dup(sqlite3_column_value(select, c)));
    std::string params;
    for (int c = 0; c < columns; ++c)
        params += c ? ",?" : "?";
    const std::string text = "INSERT INTO \"" + table + "\" VALUES(" + params + ")";
    double s = -1;
    if (sqlite3_prepare_v2(to, text.c_str(), -1, &insert, nullptr) == SQLITE_OK) {
        const auto start = Clock::now();
        bool ok = exec(to, "BEGIN");
        for (size_t at = 0; ok && at < values.size(); at += columns) {
            for (int c = 0; c < columns; ++c)
                sqlite3_bind_value(insert, c + 1, values[at + c]);
            ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
        }
        if (ok && exec(to, "COMMIT"))
            s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    for (sqlite3_value* v : values)
        sqlite3_value_free(v);
    *rows = columns ? values.size() / columns : 0;
    return done(s);
}

// Runs text on db's connection; false when the driver refuses it.
inline bool odbc_exec(XDB& db, const std::string& text) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db.Handle(), &stmt))) return false;
    std::string copy = text;
    const SQLRETURN rc =
        SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(copy.data()), static_cast<SQLINTEGER>(copy.size()));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
}

// The first column of every row of a select, as texts of any length.
inline std::vector<std::string> odbc_texts(XDB& db, const std::string& text) {
    std::vector<std::string> out;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db.Handle(), &stmt))) return out;
    std::string copy = text;
    if (SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(copy.data()), SQL_NTS))) {
        while (SQL_SUCCEEDED(SQLFetch(stmt))) {
            std::string value;
            char part[65536];
            SQLLEN got = 0;
            for (SQLRETURN rc; SQL_SUCCEEDED(rc = SQLGetData(stmt, 1, SQL_C_CHAR, part, sizeof part, &got));) {
                if (got == SQL_NULL_DATA) break;
                const size_t n = got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof part)
                                     ? sizeof part - 1
                                     : static_cast<size_t>(got);
                value.append(part, n);
                if (rc == SQL_SUCCESS) break;
            }
            out.push_back(std::move(value));
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return out;
}

inline double pgsql_inserts(const std::string& connect, const std::string& source_schema,
                            const std::string& table, const std::string& anchor_schema,
                            size_t* rows) {
    *rows = 0;
    XDB db;
    try {
        db.Open(connect.c_str(), 0);
    } catch (const XDBEx&) {
        return -1;
    }
    const std::string from = source_schema + ".\"" + table + "\"";
    const std::string to = anchor_schema + ".\"" + table + "\"";
    if (!odbc_exec(db, "drop schema if exists " + anchor_schema + " cascade") ||
        !odbc_exec(db, "create schema " + anchor_schema) ||
        !odbc_exec(db, "create table " + to + " (like " + from + " including all)"))
        return -1;
    // Each statement's rows as literals, made by the server from the source table.
    const std::vector<std::string> names = odbc_texts(
        db, "select quote_ident(column_name) from information_schema.columns where table_schema = '" +
                source_schema + "' and table_name = '" + table + "' order by ordinal_position");
    std::string literals;
    for (const std::string& n : names)
        literals += (literals.empty() ? "quote_nullable(" : ", ',', quote_nullable(") + n + ")";
    const std::vector<std::string> batches = odbc_texts(
        db, "select string_agg('(' || concat(" + literals + ") || ')', ',' order by rev) from "
            "(select *, (row_number() over (order by rev) - 1) / 1000 as batch from " + from +
            ") r group by batch order by batch");
    const std::string count = odbc_texts(db, "select count(*) from " + from).at(0);
    *rows = std::stoul(count);
    const auto start = Clock::now();
    try {
        db.BeginTrans();
        for (const std::string& values : batches)
            if (!odbc_exec(db, "insert into " + to + " values " + values)) return -1;
        db.Commit();
    } catch (const XDBEx&) {
        return -1;
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    (void)odbc_exec(db, "drop schema " + anchor_schema + " cascade");
    return s;
}

}  // namespace store_anchors
