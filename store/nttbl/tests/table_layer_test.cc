// The ODBC table layer on a real database (SQLite, or PostgreSQL in the "pgsql:" runs): every
// column type stored and read back unchanged, index ranges against the cache's walk, the record
// operations' results, stored procedures, failures inside the transaction and a lost connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "store/nttbl/db_file.h"
#include "store/nttbl/tests/records.h"
#include "store/nttbl/tests/store_fixture.h"
#include "testing/poll.h"
#include "testing/small_disk.h"
#include "testing/text_file.h"

namespace {

using Row = std::vector<uint8_t>;

class TableLayer : public StoreFixture {
  protected:
    // Runs writes on the Firm table in a child process on the store of ini, which kills itself
    // with SIGKILL when they succeeded; then starts this process's store on ini.
    void killed_writer(const std::string& ini, const std::function<bool(TTable*)>& writes) {
        const pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            start(ini);
            if (!writes(open({&Firm_desc})[0])) _exit(3);
            kill(getpid(), SIGKILL);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
        start(ini);
    }
};

TEST_F(TableLayer, EveryColumnTypeRoundTripsUnchanged) {
    start(store_ini());
    std::vector<const table_desc*> descs;
    for (const table_list_entry* e = table_list; e->desc; ++e)
        descs.push_back(e->desc);
    descs.push_back(&ReplReg_desc);
    descs.push_back(&ReplDeleted_desc);
    const std::vector<TTable*> tables = open(descs);
    ASSERT_RC_OK(tbl_begintrans());
    for (size_t i = 0; i < descs.size(); ++i) {
        for (int k = 0; k < kEdgeRecords; ++k) {
            Row rec = edge_record(descs[i], k);
            ASSERT_RC_OK(descs[i]->rec_check(rec.data())) << descs[i]->name << " " << k;
            ASSERT_RC_OK(tbl_add_rec(tables[i], rec.data())) << descs[i]->name << " " << k;
        }
    }
    ASSERT_RC_OK(tbl_commit());
    ASSERT_RC_OK(tbl_begintrans());
    for (size_t i = 0; i < descs.size(); ++i) {
        SCOPED_TRACE(descs[i]->name);
        const std::vector<Row> rows = store_walk(tables[i], descs[i], 0, nullptr, nullptr, 0);
        ASSERT_EQ(static_cast<size_t>(kEdgeRecords), rows.size());
        for (int k = 0; k < kEdgeRecords; ++k) {
            const Row expected = edge_record(descs[i], k);
            Row key(descs[i]->rec_size);
            descs[i]->rec_clear(key.data());
            const index_desc& first = descs[i]->indexes[0];
            for (int c = 0; c < INDEX_MAX_COLUMNS && first.fields[c] >= 0; ++c) {
                const field_desc& fd = descs[i]->fields[first.fields[c]];
                memcpy(key.data() + fd.offset, expected.data() + fd.offset, fd.size);
            }
            int32_t found = 0;
            ASSERT_RC_OK(tbl_get_rec(tables[i], 0, key.data(), &found));
            ASSERT_EQ(1, found) << k;
            for (const field_desc* fd = descs[i]->fields; fd->name; ++fd)
                EXPECT_EQ(0, memcmp(expected.data() + fd->offset, key.data() + fd->offset, fd->size))
                    << "record " << k << " field " << fd->name;
        }
    }
    ASSERT_RC_OK(tbl_commit());
}

// A Quote with the key columns of its indexes from small alphabets, so that keys tie often.
Row random_quote(std::mt19937& rng, uint32_t id) {
    Row rec = edge_record(&Quote_desc, 0);
    Quote_rec& q = *reinterpret_cast<Quote_rec*>(rec.data());
    q.id = q.rev = id;
    const char* names[] = {"A", "AB", "B", "b"};
    strcpy(q.issue_name, names[rng() % 4]);
    strcpy(q.firm_name, names[rng() % 4]);
    q.type = "BS"[rng() % 2];
    q.catalyst = static_cast<uint8_t>(rng() % 3);
    const std::string price = std::to_string(rng() % 4) + "." + std::to_string(rng() % 10);
    EXPECT_RC_OK(bcd_from_text(q.price, (16 << 16) | 5, price.c_str()));
    return rec;
}

TEST_F(TableLayer, RangesSelectTheRowsBetweenTheKeysInIndexOrder) {
    start(store_ini());
    TTable* t = open({&Quote_desc})[0];
    std::mt19937 rng(5);
    std::vector<Row> rows;
    ASSERT_RC_OK(tbl_begintrans());
    for (uint32_t id = 1; id <= 80; ++id) {
        rows.push_back(random_quote(rng, id));
        ASSERT_RC_OK(tbl_add_rec(t, rows.back().data()));
    }
    for (int32_t index : {2, 3, 4, 5}) {
        const key_compare_fn cmp = Quote_desc.indexes[index].key_compare;
        SCOPED_TRACE(Quote_desc.indexes[index].name);
        for (int round = 0; round < 25; ++round) {
            const Row lower = random_quote(rng, 0), upper = random_quote(rng, 0);
            const bool use_lower = round % 4 != 1, use_upper = round % 4 != 2;
            for (uint32_t options : {0u, TBL_DESCENDING}) {
                // The cache's walk: every row between the bounds, in key order.
                std::vector<Row> expected;
                for (const Row& r : rows)
                    if ((!use_lower || cmp(r.data(), lower.data()) >= 0) &&
                        (!use_upper || cmp(r.data(), upper.data()) <= 0))
                        expected.push_back(r);
                std::stable_sort(expected.begin(), expected.end(), [&](const Row& a, const Row& b) {
                    return cmp(a.data(), b.data()) < 0;
                });
                if (options) std::reverse(expected.begin(), expected.end());
                const std::vector<Row> got =
                    store_walk(t, &Quote_desc, index, use_lower ? lower.data() : nullptr,
                               use_upper ? upper.data() : nullptr, options);
                ASSERT_EQ(expected.size(), got.size()) << "round " << round;
                for (size_t i = 0; i < got.size(); ++i)
                    EXPECT_EQ(0, cmp(expected[i].data(), got[i].data())) << round << " " << i;
                Row end(Quote_desc.rec_size);
                int32_t found = -1;
                const core_result rc =
                    options ? tbl_get_max(t, index, use_lower ? lower.data() : nullptr,
                                          use_upper ? upper.data() : nullptr, end.data(), &found)
                            : tbl_get_min(t, index, use_lower ? lower.data() : nullptr,
                                          use_upper ? upper.data() : nullptr, end.data(), &found);
                ASSERT_RC_OK(rc);
                EXPECT_EQ(expected.empty() ? 0 : 1, found);
                if (found) {
                    EXPECT_EQ(0, cmp(expected.front().data(), end.data()));
                }
            }
        }
    }
    ASSERT_RC_OK(tbl_commit());
}

Firm_rec firm(uint32_t id, const char* name) {
    Firm_rec r;
    Firm_desc.rec_clear(&r);
    r.id = r.rev = id;
    strcpy(r.name, name);
    return r;
}

TEST_F(TableLayer, RecordOperationResults) {
    start(store_ini());
    TTable* t = open({&Firm_desc})[0];
    Firm_rec a = firm(1, "A");
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_add_rec(t, &a));
    int32_t found = 7;
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_get_rec(t, 0, &a, &found));
    EXPECT_EQ(7, found);
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(tbl_add_rec(t, &a));
    // A missing key: found 0 and the record untouched.
    Firm_rec missing = firm(9, "Q");
    const Firm_rec before = missing;
    ASSERT_RC_OK(tbl_get_rec(t, 0, &missing, &found));
    EXPECT_EQ(0, found);
    EXPECT_EQ(0, memcmp(&before, &missing, sizeof missing));
    std::string out = capture([&] { EXPECT_RC(ERR_TBL_NOT_FOUND, tbl_update_rec(t, 0, &missing)); });
    EXPECT_NE(std::string::npos, out.find("nttbl: update(Firm) - record not found\n"));
    out = capture([&] { EXPECT_RC(ERR_TBL_NOT_FOUND, tbl_delete_rec(t, 0, &missing)); });
    EXPECT_EQ(std::string::npos, out.find("nttbl: delete(Firm) - "));  // a trace line only
    EXPECT_NE(std::string::npos, out.find("nttbl: delete(Firm) record not found\n"));
    out = capture([&] { EXPECT_RC(ERR_INVALID_PARAM, tbl_get_rec(t, 3, &a, &found)); });
    EXPECT_NE(std::string::npos, out.find("nttbl: index Firm#3 not found\n"));
    EXPECT_NE(std::string::npos, out.find("nttbl: get_rec(Firm) cannot set index\n"));
    // Update by the name index, then delete.
    a.rev = 5;
    ASSERT_RC_OK(tbl_update_rec(t, 2, &a));
    Firm_rec key = firm(1, "");
    ASSERT_RC_OK(tbl_get_rec(t, 0, &key, &found));
    EXPECT_EQ(5u, key.rev);
    const Firm_rec b = firm(2, "B");
    ASSERT_RC_OK(tbl_add_rec(t, &b));
    int calls = 0;
    auto stop = [](int32_t, const void*, void* c) {
        ++*static_cast<int*>(c);
        return 0;
    };
    ASSERT_RC_OK(tbl_enum_recs(t, 0, nullptr, nullptr, 0, stop, &calls));
    EXPECT_EQ(1, calls);
    ASSERT_RC_OK(tbl_delete_rec(t, 0, &a));
    ASSERT_RC_OK(tbl_truncate(t));
    EXPECT_TRUE(store_walk(t, &Firm_desc, 0, nullptr, nullptr, 0).empty());
    ASSERT_RC_OK(tbl_rollback());
}

// A stored procedure is called with the record's columns as its parameters, inside the
// transaction; one the database does not have is a database error that leaves the transaction
// standing. (SQLite has no stored procedures: only the error there.)
TEST_F(TableLayer, StoredProceduresTakeTheRecordsColumns) {
    const std::string ini = store_ini();
    start(ini);
    TTable* t = open({&ReplDeleted_desc})[0];
    const bool pgsql = test_store_kind() == TestStore::pgsql;
    if (pgsql) {
        const size_t at = ini.find("connect=") + 8;
        test_sql_run(ini.substr(at, ini.find('\n', at) - at),
                     {"create function shifted(a bigint, b bigint) returns void as 'insert into "
                      "\"ReplDeleted\" values (a + 100, b + 100)' language sql"});
    }
    const ReplDeleted_rec one{1, 2}, two{3, 4};
    ASSERT_RC_OK(tbl_begintrans());
    if (pgsql) {
        ASSERT_RC_OK(tbl_exec_sp(t, "shifted", &one));
        ASSERT_RC_OK(tbl_exec_sp(t, "shifted", &two));
    }
    const std::string out =
        capture([&] { EXPECT_RC(ERR_TBL_DB, tbl_exec_sp(t, "no_such_procedure", &one)); });
    EXPECT_NE(std::string::npos, out.find("XDB nttbl: exec_sp(")) << out;
    ASSERT_RC_OK(tbl_add_rec(t, &one));
    ASSERT_RC_OK(tbl_commit());
    std::vector<std::string> pairs;
    for (const Row& row : test_store_rows(&ReplDeleted_desc)) {
        const auto* r = reinterpret_cast<const ReplDeleted_rec*>(row.data());
        pairs.push_back(std::to_string(r->id) + ":" + std::to_string(r->rev));
    }
    const std::vector<std::string> expected =
        pgsql ? std::vector<std::string>{"1:2", "101:102", "103:104"}
              : std::vector<std::string>{"1:2"};
    EXPECT_EQ(expected, pairs);
}

TEST_F(TableLayer, NamesAreQuotedAndValuesBound) {
    start(store_ini("\n"));
    // The trace of every executed text is on for this test.
    ASSERT_RC_OK(ini_write_int("trace", "XDB: executing '%s'", 1));
    XDBResetTraceFlags();  // the connection ran statements already, its switch read then
    TTable* t = open({&Limit_desc})[0];
    ASSERT_RC_OK(tbl_begintrans());
    Row rec = edge_record(&Limit_desc, 3);  // texts with quotes and comment marks
    std::string out = capture([&] { ASSERT_RC_OK(tbl_add_rec(t, rec.data())); });
    EXPECT_NE(std::string::npos, out.find("insert into \"Limit\" ( \"id\", \"rev\", "));
    EXPECT_NE(std::string::npos, out.find(" ) values( ?, ?, "));
    EXPECT_EQ(std::string::npos, out.find("'; --"));
    Row key(Limit_desc.rec_size);
    Limit_desc.rec_clear(key.data());
    memcpy(key.data(), rec.data(), 4);
    int32_t found = 0;
    out = capture([&] { ASSERT_RC_OK(tbl_get_rec(t, 0, key.data(), &found)); });
    EXPECT_NE(std::string::npos, out.find(" from \"Limit\" where \"id\"=?'"));
    EXPECT_EQ(1, found);
    EXPECT_EQ(0, memcmp(rec.data(), key.data(), rec.size()));
    ASSERT_RC_OK(tbl_commit());
}

TEST_F(TableLayer, FailedStatementKeepsTheTransactionAndRollbackStoresNothing) {
    start(store_ini());
    TTable* t = open({&Firm_desc})[0];
    const Firm_rec a = firm(1, "A"), b = firm(2, "B"), dup = firm(1, "C"), c = firm(3, "C");
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        ASSERT_RC_OK(tbl_begintrans());
        ASSERT_RC_OK(tbl_add_rec(t, &a));
        ASSERT_RC_OK(tbl_add_rec(t, &b));
        EXPECT_RC(ERR_TBL_DB, tbl_add_rec(t, &dup));
        // The transaction goes on after the refused statement.
        ASSERT_RC_OK(tbl_add_rec(t, &c));
        ASSERT_RC_OK(commit ? tbl_commit() : tbl_rollback());
        const auto rows = test_store_rows(&Firm_desc);
        EXPECT_EQ(commit ? 3u : 0u, rows.size());
    }
}

// A full disk in the middle of a long SQLite transaction: SQLite rolls the whole transaction
// back on its own. The layer then runs nothing more in it (no row written outside a
// transaction), refuses to commit it, ends it on a new connection, and the file holds exactly
// the last committed transaction.
TEST_F(TableLayer, TransactionEndedByTheDatabaseIsFailed) {
    if (test_store_kind() != TestStore::sqlite) GTEST_SKIP() << "a SQLite file on a full disk";
    carrow_testing::SmallDisk disk(dir_, 16);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // SQLite's own page cache (2 MB) after the sample's settings: the sample's holds a
    // transaction's pages until its commit, so the full disk would come only after hundreds of
    // thousands of rows; with this one the transaction writes its pages out, and meets it, early.
    std::string ini = test_store_ini(disk.dir());
    const carrow_testing::ValueSpan sql = carrow_testing::ini_value_span(ini, "connect_sql");
    ASSERT_NE(std::string::npos, sql.at) << ini;
    ini.insert(sql.end, ";PRAGMA cache_size=-2000");
    start(ini);
    TTable* t = open({&Quote_desc})[0];
    std::mt19937 rng(5);
    ASSERT_RC_OK(tbl_begintrans());
    for (uint32_t id = 1; id <= 100; ++id)
        ASSERT_RC_OK(tbl_add_rec(t, random_quote(rng, id).data()));
    ASSERT_RC_OK(tbl_commit());

    disk.fill();
    ASSERT_RC_OK(tbl_begintrans());
    core_result rc = CORE_OK;
    uint32_t id = 101;
    for (; rc == CORE_OK && id < 1000000; ++id)
        rc = tbl_add_rec(t, random_quote(rng, id).data());
    EXPECT_RC(ERR_TRANS_NOT_STARTED, rc) << "row " << id;
    const std::string out = capture([&] {
        EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_add_rec(t, random_quote(rng, id).data()));
        EXPECT_RC(ERR_TBL_DB, tbl_commit());
    });
    EXPECT_NE(std::string::npos, out.find("nttbl: add_rec: refused in a failed transaction\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("nttbl: cannot commit a failed transaction\n")) << out;
    EXPECT_NE(std::string::npos, out.find("nttbl: reconnected to the database\n")) << out;

    disk.free();
    EXPECT_EQ(100u, test_store_rows(&Quote_desc).size());
    // The new connection works on.
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(tbl_add_rec(t, random_quote(rng, id).data()));
    ASSERT_RC_OK(tbl_commit());
    EXPECT_EQ(101u, test_store_rows(&Quote_desc).size());
}

// SQLite's log is copied into the database beside the commits, not by the commit that passes the
// log's checkpoint interval (which would wait for both files' syncs): the committed rows reach the
// database file while the committing connection is far from its interval (the sample's 512 MB;
// these rows take a few pages), and the store reads them all.
TEST_F(TableLayer, TheLogIsCopiedIntoTheDatabaseBesideTheCommits) {
    if (test_store_kind() != TestStore::sqlite) GTEST_SKIP() << "SQLite's log";
    const std::string ini = store_ini();
    const std::string file = nttbl_sqlite_file(carrow_testing::ini_value(ini, "connect"));
    ASSERT_FALSE(file.empty()) << ini;
    start(ini);
    TTable* t = open({&Quote_desc})[0];
    const uintmax_t before = std::filesystem::file_size(file);
    std::mt19937 rng(7);
    for (uint32_t id = 1; id <= 100; id += 10) {
        ASSERT_RC_OK(tbl_begintrans());
        for (uint32_t n = id; n < id + 10; ++n)
            ASSERT_RC_OK(tbl_add_rec(t, random_quote(rng, n).data()));
        ASSERT_RC_OK(tbl_commit());
    }
    EXPECT_TRUE(wait_until([&] { return std::filesystem::file_size(file) > before; }))
        << "the database file kept its " << before << " bytes";
    EXPECT_EQ(100u, test_store_rows(&Quote_desc).size());
}

// The stop copies SQLite's log into the database a last time. On a full disk that copy fails (the
// database file cannot grow for the rows the log holds): the stop says which file keeps them and
// why, and the next start, on a free disk, has every committed row.
TEST_F(TableLayer, AStopThatCannotCopyTheLogSaysSo) {
    if (test_store_kind() != TestStore::sqlite) GTEST_SKIP() << "SQLite's log on a full disk";
    carrow_testing::SmallDisk disk(dir_, 16);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string ini = test_store_ini(disk.dir());
    const std::string connect = carrow_testing::ini_value(ini, "connect");
    const std::string wal = nttbl_sqlite_file(connect) + "-wal";
    start(ini);
    TTable* t = open({&Firm_desc})[0];
    // Rows in key order: a later commit changes only the pages at the end of each index.
    const auto commit_rows = [&](uint32_t from, uint32_t to) {
        ASSERT_RC_OK(tbl_group_begin());
        ASSERT_RC_OK(tbl_begintrans());
        char name[16];
        for (uint32_t id = from; id <= to; ++id) {
            snprintf(name, sizeof name, "N%05u", id);
            const Firm_rec r = firm(id, name);
            ASSERT_RC_OK(tbl_add_rec(t, &r));
        }
        ASSERT_RC_OK(tbl_commit());
        ASSERT_RC_OK(tbl_group_commit());
    };
    // The log, copied whole, takes the next commit's pages without growing; the database file
    // must grow for them.
    commit_rows(1, 3000);
    test_sql_run(connect, {"PRAGMA wal_checkpoint(FULL)"});
    disk.fill();
    commit_rows(3001, 3300);

    ASSERT_RC_OK(tbl_close(t));
    tables_.clear();
    const std::string out = capture([] { tbl_cleanup(); });
    EXPECT_NE(std::string::npos,
              out.find("nttbl: cannot copy the log " + wal + " into the database at the stop: "))
        << out;
    EXPECT_NE(std::string::npos, out.find("full")) << out;
    EXPECT_TRUE(std::filesystem::exists(wal));

    disk.free();
    start(ini);
    EXPECT_EQ(3300u, test_store_rows(&Firm_desc).size());
}

// The SQLite sample's database has pages of 8 KB in WAL mode, and the driver compiles a group's
// many-row INSERT once for all of its executions: it compiles any statement that does not read as
// a query again at every execution, which its trace shows.
TEST_F(TableLayer, TheSqliteSampleKeepsAGroupsInsertCompiledOnLargePages) {
    if (test_store_kind() != TestStore::sqlite) GTEST_SKIP() << "SQLite's driver";
    std::string ini = store_ini();
    const std::string file = nttbl_sqlite_file(carrow_testing::ini_value(ini, "connect"));
    ASSERT_FALSE(file.empty()) << ini;
    const std::string trace = path("driver.trace");
    ini.insert(carrow_testing::ini_value_span(ini, "connect").end, ";Tracefile=" + trace);
    start(ini);
    TTable* t = open({&Firm_desc})[0];
    for (uint32_t group = 0; group < 3; ++group) {
        ASSERT_RC_OK(tbl_group_begin());
        ASSERT_RC_OK(tbl_begintrans());
        for (uint32_t id = group * 100 + 1; id <= group * 100 + 64; ++id) {
            const Firm_rec r = firm(id, ("N" + std::to_string(id)).c_str());
            ASSERT_RC_OK(tbl_add_rec(t, &r));
        }
        ASSERT_RC_OK(tbl_commit());
        ASSERT_RC_OK(tbl_group_commit());
    }
    EXPECT_EQ(192u, test_store_rows(&Firm_desc).size());

    std::istringstream lines(carrow_testing::read_file(trace));
    size_t compiled = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-- sqlite3_prepare_v2: ", 0) == 0 &&
            line.find("\"Firm\"") != std::string::npos && line.find("), (") != std::string::npos)
            ++compiled;
    EXPECT_EQ(1u, compiled) << "compilations of the 64-row INSERT, executed three times";

    std::ifstream db(file, std::ios::binary);
    unsigned char header[20] = {};
    ASSERT_TRUE(db.read(reinterpret_cast<char*>(header), sizeof header)) << file;
    EXPECT_EQ(8192, header[16] << 8 | header[17]) << "page size";
    EXPECT_EQ(2, header[18]) << "written in WAL mode";
    EXPECT_EQ(2, header[19]) << "read in WAL mode";
}

// The PostgreSQL server ends the layer's connection (as at its restart), once while the layer
// is idle and once in the middle of a transaction. Idle, the probe notices it by itself, says so
// once and connects again; in a transaction, the transaction is failed and ends on a new
// connection. Each time the committed rows stay and the new connection works on.
TEST_F(TableLayer, ALostPostgresqlConnectionIsMadeAgain) {
    if (test_store_kind() != TestStore::pgsql) GTEST_SKIP() << "a PostgreSQL server";
    // The connection names itself, so that only it is ended: in place of the client encoding,
    // which the cluster's databases have anyway (a connection string holds 255 characters).
    const std::string name = "lost" + std::to_string(getpid());
    std::string ini = store_ini();
    const std::string encoding = "set client_encoding to 'SQL_ASCII'";
    ini.replace(ini.find(encoding), encoding.size(), "set application_name='" + name + "'");
    start(ini);
    TTable* t = open({&Firm_desc})[0];
    const auto cut = [&] {
        test_sql_run(test_pgsql_connect(),
                     {"select pg_terminate_backend(pid, 10000) from pg_stat_activity where "
                      "application_name = '" + name + "'"});
    };
    const auto add = [&](uint32_t id) {
        const Firm_rec r = firm(id, ("N" + std::to_string(id)).c_str());
        return tbl_add_rec(t, &r);
    };
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(add(1));
    ASSERT_RC_OK(tbl_commit());

    cut();
    std::string out = capture([&] {
        EXPECT_RC_OK(tbl_probe());
        EXPECT_RC_OK(tbl_probe());
    });
    EXPECT_EQ(1u, carrow_testing::count_of(out, "nttbl: the database connection is lost\n")) << out;
    EXPECT_EQ(1u, carrow_testing::count_of(out, "nttbl: reconnected to the database\n")) << out;
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(add(2));
    ASSERT_RC_OK(tbl_commit());

    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(add(3));
    cut();
    out = capture([&] {
        EXPECT_RC_OK(tbl_probe());  // inside the transaction: no probe
        EXPECT_RC(ERR_TRANS_NOT_STARTED, add(4));
        EXPECT_RC(ERR_TBL_DB, tbl_commit());
    });
    EXPECT_EQ(0u, carrow_testing::count_of(out, "nttbl: the database connection is lost")) << out;
    EXPECT_NE(std::string::npos, out.find("nttbl: the database ended the transaction; it is failed"))
        << out;
    EXPECT_NE(std::string::npos, out.find("nttbl: reconnected to the database\n")) << out;
    EXPECT_EQ(2u, test_store_rows(&Firm_desc).size());
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(add(3));
    ASSERT_RC_OK(tbl_commit());
    EXPECT_EQ(3u, test_store_rows(&Firm_desc).size());
}

TEST_F(TableLayer, KilledWriterLeavesTheLastCommittedTransaction) {
    const std::string ini = store_ini();
    killed_writer(ini, [](TTable* t) {
        bool ok = tbl_begintrans() == CORE_OK;
        for (uint32_t id = 1; id <= 10; ++id) {
            const Firm_rec r = firm(id, ("N" + std::to_string(id)).c_str());
            ok = ok && tbl_add_rec(t, &r) == CORE_OK;
        }
        ok = ok && tbl_commit() == CORE_OK && tbl_begintrans() == CORE_OK;
        for (uint32_t id = 11; id <= 20; ++id) {
            const Firm_rec r = firm(id, ("N" + std::to_string(id)).c_str());
            ok = ok && tbl_add_rec(t, &r) == CORE_OK;
        }
        const Firm_rec changed = firm(1, "X");
        return ok && tbl_update_rec(t, 0, &changed) == CORE_OK;
    });
    const auto rows = test_store_rows(&Firm_desc);
    ASSERT_EQ(10u, rows.size());
    EXPECT_STREQ("N1", reinterpret_cast<const Firm_rec*>(rows[0].data())->name);
}

// A group holds one database transaction over its transactions: a transaction that changed
// nothing rolls back alone; one that changed rows cannot, and takes the group with it; a writer
// killed before the group's commit leaves none of the group's transactions.
TEST_F(TableLayer, AGroupIsStoredWholeAtItsCommit) {
    const std::string ini = store_ini();
    const auto add = [](TTable* t, uint32_t id) {
        const Firm_rec r = firm(id, ("N" + std::to_string(id)).c_str());
        return tbl_add_rec(t, &r);
    };
    killed_writer(ini, [&](TTable* t) {
        bool ok = tbl_begintrans() == CORE_OK && add(t, 1) == CORE_OK && tbl_commit() == CORE_OK;
        ok = ok && tbl_group_begin() == CORE_OK;
        for (uint32_t id = 2; id <= 3; ++id)
            ok = ok && tbl_begintrans() == CORE_OK && add(t, id) == CORE_OK &&
                 tbl_commit() == CORE_OK;
        return ok;
    });
    ASSERT_EQ(1u, test_store_rows(&Firm_desc).size());
    TTable* t = open({&Firm_desc})[0];  // made anew: empty

    ASSERT_RC_OK(tbl_group_begin());
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(add(t, 2));
    ASSERT_RC_OK(tbl_commit());
    ASSERT_RC_OK(tbl_begintrans());
    Firm_rec key = firm(2, "");
    int32_t found = 0;
    ASSERT_RC_OK(tbl_get_rec(t, 0, &key, &found));
    EXPECT_EQ(1, found);
    ASSERT_RC_OK(tbl_rollback());
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(add(t, 3));
    ASSERT_RC_OK(tbl_commit());
    ASSERT_RC_OK(tbl_group_commit());
    EXPECT_EQ(2u, test_store_rows(&Firm_desc).size());

    ASSERT_RC_OK(tbl_group_begin());
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(add(t, 4));
    ASSERT_RC_OK(tbl_commit());
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(add(t, 5));
    const std::string out = capture([&] { EXPECT_RC(ERR_TBL_DB, tbl_rollback()); });
    EXPECT_NE(std::string::npos, out.find("nttbl: the transactions of the group are lost\n"))
        << out;
    EXPECT_EQ(2u, test_store_rows(&Firm_desc).size());
    // The group is over; transactions go on alone.
    ASSERT_RC_OK(tbl_group_commit());
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(add(t, 4));
    ASSERT_RC_OK(tbl_commit());
    EXPECT_EQ(3u, test_store_rows(&Firm_desc).size());
}

// The rows a group adds wait and go to the database many to a statement: they come back as added,
// and an added row that the database refuses (a duplicate key) shows at the next statement or at
// the group's commit, where it loses the whole group; transactions then go on alone.
TEST_F(TableLayer, AGroupsRowsGoManyToAStatementAndARefusedOneLosesTheGroup) {
    start(store_ini());
    TTable* t = open({&Firm_desc})[0];
    std::vector<Firm_rec> rows;
    ASSERT_RC_OK(tbl_group_begin());
    for (uint32_t id = 1; id <= 150; ++id) {  // more than one statement's rows, and a remainder
        if (id % 40 == 1) {
            ASSERT_RC_OK(tbl_begintrans());
        }
        rows.push_back(firm(id, ("N" + std::to_string(id)).c_str()));
        ASSERT_RC_OK(tbl_add_rec(t, &rows.back()));
        if (id % 40 == 0 || id == 150) {
            ASSERT_RC_OK(tbl_commit());
        }
    }
    ASSERT_RC_OK(tbl_group_commit());
    const auto stored = test_store_rows(&Firm_desc);
    ASSERT_EQ(rows.size(), stored.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(0, memcmp(&rows[i], stored[i].data(), sizeof(Firm_rec))) << "row " << i;

    // Where the refusal shows: at a read of a later transaction, or at the group's commit. The
    // refused row is the last of one statement of four rows (the sample's group_insert may keep
    // the three before it in the database transaction): nothing of the group stays.
    for (const bool read : {true, false}) {
        SCOPED_TRACE(read ? "read" : "commit");
        ASSERT_RC_OK(tbl_group_begin());
        ASSERT_RC_OK(tbl_begintrans());
        for (uint32_t id = 200; id < 203; ++id) {
            const Firm_rec added = firm(id, "new");
            ASSERT_RC_OK(tbl_add_rec(t, &added));
        }
        const Firm_rec duplicate = firm(7, "again");
        ASSERT_RC_OK(tbl_add_rec(t, &duplicate));  // waits
        ASSERT_RC_OK(tbl_commit());
        const std::string out = capture([&] {
            if (read) {
                ASSERT_RC_OK(tbl_begintrans());
                Firm_rec key = firm(1, "");
                int32_t found = 0;
                EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_get_rec(t, 0, &key, &found));
                EXPECT_RC(ERR_TBL_DB, tbl_commit());
            }
            EXPECT_RC(read ? CORE_OK : ERR_TBL_DB, tbl_group_commit());
        });
        EXPECT_NE(std::string::npos, out.find("nttbl: the transactions of the group are lost\n"))
            << out;
        EXPECT_EQ(rows.size(), test_store_rows(&Firm_desc).size());
    }
    ASSERT_RC_OK(tbl_begintrans());
    const Firm_rec last = firm(201, "last");  // one the lost group had added
    ASSERT_RC_OK(tbl_add_rec(t, &last));
    ASSERT_RC_OK(tbl_commit());
    EXPECT_EQ(rows.size() + 1, test_store_rows(&Firm_desc).size());
}

TEST_F(TableLayer, DatabaseDownAtStart) {
    // A SQLite file in a folder that does not exist, or a PostgreSQL server that does not listen.
    std::string ini = store_ini();
    const size_t at = ini.find("connect=");
    const size_t end = ini.find('\n', at);
    ini.replace(at, end - at,
                test_store_kind() == TestStore::pgsql
                    ? "connect=DRIVER=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so;Servername="
                      "127.0.0.1;Port=1;Database=x;UID=meridel"
                    : "connect=DRIVER=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so;"
                      "Database=/nonexistent/folder/x.db;NoCreat=1");
    ini_cleanup();
    write("ds.ini", ini);
    ASSERT_RC_OK(ini_startup(path("ds.ini").c_str(), INI_QUIET));
    const std::string out = capture([&] { EXPECT_RC(ERR_TBL_DB, tbl_startup(0)); });
    EXPECT_NE(std::string::npos, out.find("XDB nttbl: cannot open database(-1): "));
    TTable* t = nullptr;
    EXPECT_RC(ERR_TBL_DB, tbl_open(&t, &Firm_desc));
    EXPECT_EQ(nullptr, t);
}

TEST_F(TableLayer, AConnectLineTooLongIsRefusedNotCut) {
    std::string ini = store_ini();
    ini.insert(ini.find('\n', ini.find("connect=")), ";ApplicationName=" + std::string(5000, 'a'));
    ini_cleanup();
    write("ds.ini", ini);
    ASSERT_RC_OK(ini_startup(path("ds.ini").c_str(), INI_QUIET));
    const std::string out = capture([&] { EXPECT_RC(ERR_INVALID_PARAM, tbl_startup(0)); });
    EXPECT_NE(std::string::npos, out.find("nttbl: [database] connect is longer than 4094 characters"))
        << out;
}

// connect_sql runs on every new connection, before the layer makes its own temporary table (a
// statement may drop the connection's temporary tables: SQLite's temp_store, PostgreSQL's discard):
// transactions then work. A statement the database refuses fails the start, and a text too long
// for the key is refused rather than cut.
TEST_F(TableLayer, ConnectStatementsRunOnEachConnection) {
    struct Case {
        std::string sql;
        core_result rc;
        const char* line;
    };
    const bool pgsql = test_store_kind() == TestStore::pgsql;
    const Case cases[] = {
        {pgsql ? "select 1; discard temp" : "select 1; PRAGMA temp_store=MEMORY", CORE_OK, nullptr},
        {"select 1;select x from no_such_table", ERR_TBL_DB, "XDB nttbl: cannot open database"},
        {"select " + std::string(1100, '1'), ERR_INVALID_PARAM,
         "nttbl: [database] connect_sql is longer than 1022 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 40));
        std::string ini = store_ini();
        const size_t at = ini.find("connect_sql=");
        ASSERT_NE(std::string::npos, at);
        ini.replace(at, ini.find('\n', at) - at, "connect_sql=" + c.sql);
        ini_cleanup();
        write("ds.ini", ini);
        ASSERT_RC_OK(ini_startup(path("ds.ini").c_str(), INI_QUIET));
        const std::string out = capture([&] { EXPECT_RC(c.rc, tbl_startup(0)); });
        if (c.line) {
            EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        } else {
            TTable* t = open({&Firm_desc})[0];
            const Firm_rec r = firm(1, "N1");
            ASSERT_RC_OK(tbl_begintrans());
            ASSERT_RC_OK(tbl_add_rec(t, &r));
            ASSERT_RC_OK(tbl_commit());
        }
        tbl_cleanup();
    }
}

TEST_F(TableLayer, MissingConnectEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string ini = store_ini();
    ini.erase(ini.find("connect="), ini.find('\n', ini.find("connect=")) - ini.find("connect="));
    ini_cleanup();
    write("ds.ini", ini);
    ASSERT_RC_OK(ini_startup(path("ds.ini").c_str(), INI_QUIET));
    EXPECT_EXIT((void)tbl_startup(0), ::testing::ExitedWithCode(13), "");
}

}  // namespace
