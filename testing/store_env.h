// The store a test program runs against, chosen by the environment variable MERIDEL_TEST_STORE:
// "memory" (default: store/memstore), "sqlite" (the ODBC table layer on a fresh SQLite file per
// database) or "pgsql:FILE" (the ODBC table layer on the PostgreSQL cluster that the suite's
// fixture started, a fresh schema per database; FILE holds the cluster's connection attributes).
// The SQL stores are configured from the sample INI files in config/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/schema.h"
#include "store/tbl.h"

enum class TestStore { memory, sqlite, pgsql };
TestStore test_store_kind();

// Installs the chosen backend; returns the one installed before.
const tbl_services* test_store_install();
// The INI sections that give the store a database of its own (empty for the memory store): the
// sample configuration with a connection string to a new SQLite file in dir or a new schema,
// without the sample's [cache] section (a test sets its tables' cache modes itself).
std::string test_store_ini(const std::string& dir);
// Forgets every database made so far (the memory store's tables; the schemas made for the test).
void test_store_reset();
// Copies of the rows of the table in the order of its first index, read straight from the
// backend in a transaction of their own (call it outside the cache's transaction).
std::vector<std::vector<uint8_t>> test_store_rows(const table_desc* desc);

// The sample configuration file config/<name>, read from the source tree.
std::string test_config_text(const std::string& name);
// The connection string of the suite's PostgreSQL cluster (its maintenance database), or "" when
// none was started.
std::string test_pgsql_connect();
// Makes a new schema in the cluster and returns a connection string whose search path is it.
std::string test_pgsql_new_schema();
// Runs SQL texts on a new connection with the connection string connect, outside a transaction
// (an ODBC error throws XDBEx).
void test_sql_run(const std::string& connect, const std::vector<std::string>& texts);
// The sample configuration's connection string on the cluster whose connection attributes are
// cluster, with the SQL settings (";"-separated) run after the sample's own at every connect.
std::string test_pgsql_connect_to(const std::string& cluster, const std::string& settings);
