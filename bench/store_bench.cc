// The ODBC table layer (store/nttbl) against plain ODBC on the same driver: rows per second of
// insert, keyed get, range enumeration and update, in transactions of 1,000 rows, on the Firm
// table. The baseline is what a hand-written program does: one prepared statement per operation
// with the record's fields bound directly. Each benchmark's time is the layer's; the counter
// layer/plain is the layer's rate divided by the baseline's, measured in the same iterations.
// SQLite always; PostgreSQL too when MERIDEL_BENCH_PGSQL names a file with the connection
// attributes of a running cluster (testing/pgsql-cluster start DIR writes DIR/connect).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/ini.h"
#include "schema/tables.h"
#include "store/nttbl/nttbl.h"
#include "store/nttbl/tgen.h"
#include "store/xdb/xstmt.h"

namespace {

using Clock = std::chrono::steady_clock;
// Callers pass a Clock time point; the steady clock does not go back, so a change of the system
// time during a run cannot spoil a measurement.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The range benchmark also uses this as the width of its id range, and compare() multiplies by it
// to get rows per second, so a benchmark body has to handle exactly this many rows.
constexpr uint32_t kBatch = 1000;    // rows per transaction and per iteration
// Keep this a multiple of kBatch: start() fills in whole batches, here 20 transactions of 1,000
// rows. BM_Update needs at least 7 * kBatch rows, because it picks its ids from 1 to 7,000.
constexpr uint32_t kPrefill = 20000; // rows in each table before the reading benchmarks

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// connect's attributes with those of over replaced or appended (values without ';').
std::string with_attrs(const std::string& connect, const std::string& over) {
    std::string out = connect;
    // Splitting at ';' is why a value must not contain one. With connect "Driver=X;Database=a.db"
    // and over "Database=b.db", the key "Database=" is found at 9, no ';' follows, and the rest of
    // the text is replaced: "Driver=X;Database=b.db".
    std::istringstream in(over);
    for (std::string attr; std::getline(in, attr, ';');) {
        // The key keeps its '=', so the search finds an attribute's name and not the same word
        // inside a value.
        const std::string key = attr.substr(0, attr.find('=') + 1);
        const size_t at = out.find(key);
        if (at == std::string::npos)
            out += ";" + attr;
        else
            out.replace(at, out.find(';', at) == std::string::npos ? std::string::npos
                                                                    : out.find(';', at) - at,
                        attr);
    }
    return out;
}

// The record depends on id and rev alone, so the layer and the baseline can build equal rows
// independently. Id 7 gives the name "F7" and the phone "+7 495 0000007".
Firm_rec make_firm(uint32_t id, uint32_t rev) {
    Firm_rec r;
    Firm_desc.rec_clear(&r);
    r.id = id;
    r.rev = rev;
    // The name field holds 7 characters and a terminator, enough for ids up to 999999; snprintf
    // would cut a longer one.
    snprintf(r.name, sizeof r.name, "F%u", id);
    snprintf(r.properties, sizeof r.properties, "properties of firm %u", id);
    snprintf(r.phone, sizeof r.phone, "+7 495 %07u", id);
    // The array includes its terminating zero unit, so the copy is 14 bytes and wide_bytes() can
    // find the end of the text.
    const char16_t city[] = u"Moscow";
    memcpy(r.city, city, sizeof city);
    r.create_moment = {2008, 3, 7, 14, 5, 9, 12};
    r.deleted = 'N';
    return r;
}

// The baseline: the Firm table's fields bound straight to prepared statements.
class Plain {
  public:
    // Statements are prepared and bound once here; later calls only change the bound members and
    // execute. The driver keeps the addresses of those members, so the object must stay where it
    // was built, and db must outlive it.
    explicit Plain(XDB* db) : db_(db) {
        // This order is a contract: the arrays in bind_params() and bind_cols() and the SET list
        // of the update follow it by position. A column added or moved here has to be added or
        // moved there too.
        const std::string cols =
            "\"id\", \"rev\", \"name\", \"properties\", \"connect_addresses\", \"trade_on_off\", "
            "\"inn\", \"full_name\", \"phone\", \"city\", \"create_moment\", \"modify_moment\", "
            "\"delete_moment\", \"deleted\", \"modified\"";
        insert_ = prepare("insert into \"Firm\" (" + cols +
                          ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        get_ = prepare("select " + cols + " from \"Firm\" where \"id\"=?");
        range_ = prepare("select " + cols +
                         " from \"Firm\" where \"id\" >= ? and \"id\" <= ? order by \"id\"");
        update_ = prepare(
            "update \"Firm\" set \"rev\"=?, \"name\"=?, \"properties\"=?, "
            "\"connect_addresses\"=?, \"trade_on_off\"=?, \"inn\"=?, \"full_name\"=?, "
            "\"phone\"=?, \"city\"=?, \"create_moment\"=?, \"modify_moment\"=?, "
            "\"delete_moment\"=?, \"deleted\"=?, \"modified\"=? where \"id\"=?");
        bind_params(insert_, 0, true);
        // Starting at column 1 leaves out id, which the update needs last: rev to modified take
        // markers 1 to 14, and the id of the WHERE clause is bound to marker 15 below.
        bind_params(update_, 1, true);
        SQLBindParameter(update_, 15, SQL_PARAM_INPUT, SQL_C_ULONG, SQL_INTEGER, 0, 0, &rec_.id,
                         0, nullptr);
        SQLBindParameter(get_, 1, SQL_PARAM_INPUT, SQL_C_ULONG, SQL_INTEGER, 0, 0, &key_, 0,
                         nullptr);
        SQLBindParameter(range_, 1, SQL_PARAM_INPUT, SQL_C_ULONG, SQL_INTEGER, 0, 0, &low_, 0,
                         nullptr);
        SQLBindParameter(range_, 2, SQL_PARAM_INPUT, SQL_C_ULONG, SQL_INTEGER, 0, 0, &high_, 0,
                         nullptr);
        // Both selects fetch into the same members, so a row has to be copied out by store()
        // before either statement fetches again.
        bind_cols(get_);
        bind_cols(range_);
    }
    // The statement handles belong to this object and were allocated on db_'s connection, so this
    // must run before that connection is closed; stop() keeps that order.
    ~Plain() {
        for (SQLHSTMT s : {insert_, get_, range_, update_})
            SQLFreeHandle(SQL_HANDLE_STMT, s);
    }
    void begin() { db_->BeginTrans(); }
    void commit() { db_->Commit(); }
    // load() must come before run(): the driver reads the bound members at the moment of
    // execution.
    void insert(const Firm_rec& r) {
        load(r);
        run(insert_);
    }
    void update(const Firm_rec& r) {
        load(r);
        run(update_);
    }
    // Returns false when no row has the id, and then leaves *out untouched.
    bool get(uint32_t id, Firm_rec* out) {
        key_ = id;
        run(get_);
        const bool found = SQL_SUCCEEDED(SQLFetch(get_));
        if (found) store(out);
        // Closing the cursor lets the statement be executed again; SQL_CLOSE keeps the prepared
        // text and the bindings.
        SQLFreeStmt(get_, SQL_CLOSE);
        return found;
    }
    // Both ends are inclusive, so low 1 and high 1000 give 1,000 rows when no id is missing. The
    // row count is returned for the caller to check.
    uint32_t walk(uint32_t low, uint32_t high) {
        low_ = low;
        high_ = high;
        run(range_);
        uint32_t n = 0;
        Firm_rec r;
        while (SQL_SUCCEEDED(SQLFetch(range_))) {
            // The copy is part of the measured work: DoNotOptimize keeps the compiler from
            // dropping it although the row is not used afterwards.
            store(&r);
            benchmark::DoNotOptimize(r);
            ++n;
        }
        SQLFreeStmt(range_, SQL_CLOSE);
        return n;
    }

  private:
    SQLHSTMT prepare(const std::string& sql) {
        SQLHSTMT s;
        db_->Check(SQLAllocHandle(SQL_HANDLE_STMT, db_->Handle(), &s));
        // SQLPrepare takes a pointer to non-const SQLCHAR, hence the copy; SQL_NTS requires the
        // zero appended to it.
        std::vector<SQLCHAR> text(sql.begin(), sql.end());
        text.push_back(0);
        db_->Check(SQLPrepare(s, text.data(), SQL_NTS), s);
        return s;
    }
    void run(SQLHSTMT s) { db_->Check(SQLExecute(s), s); }
    // The staging values that plain ODBC cannot read from the record in place.
    void load(const Firm_rec& r) {
        // The copy goes into the record whose address the statements were bound to; the caller's
        // record is at another address for each call.
        rec_ = r;
        for (int i = 0; i < 3; ++i) {
            const DATETIME& d = i == 0 ? r.create_moment : i == 1 ? r.modify_moment : r.delete_moment;
            // ODBC counts the fraction in nanoseconds, so hundredths are multiplied by 10,000,000:
            // 12 hundredths become 120,000,000.
            times_[i] = {static_cast<SQLSMALLINT>(d.year), d.month, d.day, d.hour, d.minute,
                         d.second, static_cast<SQLUINTEGER>(d.hundredths) * 10000000};
            // A year of 0 marks an unset moment and is stored as NULL; the driver then ignores the
            // timestamp itself.
            time_ind_[i] = d.year ? 0 : SQL_NULL_DATA;
        }
        // At most 255 units are counted, so with the terminator the length is at most 2 * 255 + 2
        // = 512 bytes, the size bound for these columns.
        full_name_ind_ = wide_bytes(rec_.full_name, 255);
        city_ind_ = wide_bytes(rec_.city, 255);
    }
    // Gives the byte length of a UTF-16 text with its terminator, for a binary parameter: "Moscow"
    // has 6 units and gives 14. An empty text gives SQL_NULL_DATA and is stored as NULL.
    static SQLLEN wide_bytes(const char16_t* w, size_t units) {
        size_t n = 0;
        while (n < units && w[n])
            ++n;
        return n ? static_cast<SQLLEN>(2 * n + 2) : SQL_NULL_DATA;
    }
    void store(Firm_rec* out) {
        *out = rec_;
        for (int i = 0; i < 3; ++i) {
            DATETIME& d = i == 0 ? out->create_moment : i == 1 ? out->modify_moment : out->delete_moment;
            // The moments are fetched as ODBC timestamps and need converting; dividing the
            // fraction by 10,000,000 reverses load(), so 120,000,000 gives 12 hundredths again.
            const SQL_TIMESTAMP_STRUCT& t = times_[i];
            d = time_ind_[i] == SQL_NULL_DATA
                    ? DATETIME{}
                    : DATETIME{static_cast<uint16_t>(t.year), static_cast<uint8_t>(t.month),
                               static_cast<uint8_t>(t.day), static_cast<uint8_t>(t.hour),
                               static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second),
                               static_cast<uint8_t>(t.fraction / 10000000)};
        }
    }
    // Parameters from the first column given (0: id, 1: rev) in column order.
    void bind_params(SQLHSTMT s, int first, bool) {
        // One parameter as SQLBindParameter wants it: C type, SQL type, column size, data address,
        // buffer length and indicator address.
        struct P {
            SQLSMALLINT c, sql;
            SQLULEN size;
            void* data;
            SQLLEN len;
            SQLLEN* ind;
        };
        // The array may be local because the driver keeps only the data and indicator addresses,
        // and those point to members. Integers need no indicator as they are never NULL here; the
        // zero-terminated texts share nts_, and the two single-character fields use one_ because
        // they have no terminator.
        const P params[] = {
            {SQL_C_ULONG, SQL_INTEGER, 0, &rec_.id, 0, nullptr},
            {SQL_C_ULONG, SQL_INTEGER, 0, &rec_.rev, 0, nullptr},
            {SQL_C_CHAR, SQL_VARCHAR, 7, rec_.name, 8, &nts_},
            {SQL_C_CHAR, SQL_VARCHAR, 255, rec_.properties, 256, &nts_},
            {SQL_C_CHAR, SQL_VARCHAR, 255, rec_.connect_addresses, 256, &nts_},
            {SQL_C_UTINYINT, SQL_SMALLINT, 0, &rec_.trade_on_off, 0, nullptr},
            {SQL_C_CHAR, SQL_VARCHAR, 32, rec_.inn, 33, &nts_},
            {SQL_C_BINARY, SQL_VARBINARY, 512, rec_.full_name, 512, &full_name_ind_},
            {SQL_C_CHAR, SQL_VARCHAR, 255, rec_.phone, 256, &nts_},
            {SQL_C_BINARY, SQL_VARBINARY, 512, rec_.city, 512, &city_ind_},
            {SQL_C_TIMESTAMP, SQL_TIMESTAMP, 0, &times_[0], 0, &time_ind_[0]},
            {SQL_C_TIMESTAMP, SQL_TIMESTAMP, 0, &times_[1], 0, &time_ind_[1]},
            {SQL_C_TIMESTAMP, SQL_TIMESTAMP, 0, &times_[2], 0, &time_ind_[2]},
            {SQL_C_CHAR, SQL_VARCHAR, 1, &rec_.deleted, 1, &one_},
            {SQL_C_CHAR, SQL_VARCHAR, 1, &rec_.modified, 1, &one_},
        };
        // Markers count from 1 whatever the first column is: with first = 1, rev at index 1 gets
        // marker 1 and modified at index 14 gets marker 14. Timestamps are bound with 3 decimal
        // digits, which is enough for hundredths.
        for (int i = first; i < 15; ++i) {
            const P& p = params[i];
            db_->Check(SQLBindParameter(s, static_cast<SQLUSMALLINT>(i - first + 1),
                                        SQL_PARAM_INPUT, p.c, p.sql, p.size, p.sql == SQL_TIMESTAMP ? 3 : 0,
                                        p.data, p.len, p.ind),
                       s);
        }
    }
    // The entries stand in the order of the select list, and their lengths are the sizes of the
    // receiving buffers in bytes.
    void bind_cols(SQLHSTMT s) {
        struct C {
            SQLSMALLINT c;
            void* data;
            SQLLEN len;
        };
        // The last two columns go to two-byte buffers and not into the record, because SQL_C_CHAR
        // output writes a terminator after the character and would overrun a one-character field.
        const C cols[] = {
            {SQL_C_ULONG, &rec_.id, 0},
            {SQL_C_ULONG, &rec_.rev, 0},
            {SQL_C_CHAR, rec_.name, 8},
            {SQL_C_CHAR, rec_.properties, 256},
            {SQL_C_CHAR, rec_.connect_addresses, 256},
            {SQL_C_UTINYINT, &rec_.trade_on_off, 0},
            {SQL_C_CHAR, rec_.inn, 33},
            {SQL_C_BINARY, rec_.full_name, 512},
            {SQL_C_CHAR, rec_.phone, 256},
            {SQL_C_BINARY, rec_.city, 512},
            {SQL_C_TIMESTAMP, &times_[0], sizeof times_[0]},
            {SQL_C_TIMESTAMP, &times_[1], sizeof times_[1]},
            {SQL_C_TIMESTAMP, &times_[2], sizeof times_[2]},
            {SQL_C_CHAR, mode_text_[0], 2},
            {SQL_C_CHAR, mode_text_[1], 2},
        };
        for (int i = 0; i < 15; ++i)
            db_->Check(SQLBindCol(s, static_cast<SQLUSMALLINT>(i + 1), cols[i].c, cols[i].data,
                                  cols[i].len, &col_ind_[i]),
                       s);
    }

    // Borrowed, not owned; in Setup it is plain_db.
    XDB* db_;
    SQLHSTMT insert_, get_, range_, update_;
    // Serves both directions: parameters are read from it and fetched rows land in it, so its
    // contents last only until the next load() or fetch.
    Firm_rec rec_{};
    SQL_TIMESTAMP_STRUCT times_[3] = {};
    SQLLEN time_ind_[3] = {};
    SQLLEN full_name_ind_ = 0, city_ind_ = 0;
    // Constants in effect, but ODBC takes indicators by address and reads them on execution, so
    // they have to live as long as the bindings.
    SQLLEN nts_ = SQL_NTS, one_ = 1;
    // Written by the driver on fetch; without an indicator, fetching a NULL column would be an
    // error.
    SQLLEN col_ind_[15] = {};
    char mode_text_[2][2] = {};
    uint32_t key_ = 0, low_ = 0, high_ = 0;
};

// One database product: the layer's table and the baseline's, each filled with kPrefill rows.
struct Setup {
    std::string name;
    std::string dir;
    TTable* table = nullptr;
    // Declared before plain, so that the destructor of Setup, which goes in reverse order, frees
    // the statements before the connection they belong to.
    XDB plain_db;
    std::unique_ptr<Plain> plain;
    // Shared by the benchmarks of a run: BM_Insert moves it on, and the reading ones take from it
    // the highest id they may ask for.
    uint32_t next_id = 1;  // both tables hold ids 1 .. next_id - 1
};

// Registered benchmark functions receive only the State, so compare() gets its Setup through this
// pointer. run_store() sets it before the benchmarks run.
Setup* g_current = nullptr;

// Opens the layer on a private copy of the sample configuration, opens the baseline's own
// database, and fills both with the same rows. On false the set-up may be half done, and the
// caller still calls stop().
bool start(Setup& s, const std::string& sample, const std::string& layer_connect,
           const std::string& plain_connect) {
    std::string ini = read_file(std::string(MERIDEL_SOURCE_PATH) + "/config/" + sample);
    // The 8 skips "connect=" itself; the value runs to the end of the line and is replaced in
    // place, while the original is kept to build the baseline's connection.
    const size_t at = ini.find("connect=") + 8;
    const std::string connect = ini.substr(at, ini.find('\n', at) - at);
    ini.replace(at, connect.size(), with_attrs(connect, layer_connect));
    // Traces off: the benchmark measures the work, not the log.
    ini += "\n[trace]\nXDB: executing '%s'=0\nXDB: XCol::Init(%s)=0\nnttbl: add_rec(%s)=0\n"
           "nttbl: get_rec(%s, %s)=0\nnttbl: enum_recs(%s, %s)=0\nnttbl: update_rec(%s, %s)=0\n";
    const std::string path = s.dir + "/bench.ini";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before ini_startup() reads it.
    std::ofstream(path) << ini;
    tbl_install(nttbl_services());
    // The order counts: the configuration is read before the table layer starts, and the table is
    // created before it is opened. The first failure skips the rest.
    if (ini_startup(path.c_str(), INI_QUIET) != CORE_OK || tbl_startup(0) != CORE_OK ||
        tbl_create(&Firm_desc) != CORE_OK || tbl_open(&s.table, &Firm_desc) != CORE_OK)
        return false;
    // Switches read before the layer installed its sink (the schema set-up) are read again.
    XDBResetTraceFlags();
    try {
        s.plain_db.Open(with_attrs(connect, plain_connect).c_str(), XDB_OPEN_SKIP_READ_ONLY_CHECK);
        // The baseline's table is generated from the same Firm_desc as the layer's, so the
        // comparison does not rest on a second, handwritten definition.
        TTableGen gen;
        if (gen.ReadConfig() != CORE_OK || gen.SetOutput(&s.plain_db, "") != CORE_OK ||
            gen.GenerateTable(&Firm_desc) != CORE_OK)
            return false;
        // This has to follow the table's generation, since the constructor prepares statements
        // that name the table.
        s.plain = std::make_unique<Plain>(&s.plain_db);
        // Runs 20 times and leaves next_id at 20001. The layer and the baseline have separate
        // connections, hence two transactions per batch.
        while (s.next_id <= kPrefill) {
            if (tbl_begintrans() != CORE_OK) return false;
            s.plain->begin();
            for (uint32_t i = 0; i < kBatch; ++i, ++s.next_id) {
                const Firm_rec r = make_firm(s.next_id, s.next_id);
                if (tbl_add_rec(s.table, &r) != CORE_OK) return false;
                s.plain->insert(r);
            }
            if (tbl_commit() != CORE_OK) return false;
            s.plain->commit();
        }
    } catch (const XDBEx& ex) {
        ex.Report("bench");
        return false;
    }
    return true;
}

// Takes things down in reverse: the baseline's statements before their connection, the table
// before the layer, and the configuration last. It also serves after a failed start(), when plain
// may still be null.
void stop(Setup& s) {
    s.plain.reset();
    s.plain_db.Close();
    (void)tbl_close(s.table);
    tbl_cleanup();
    ini_cleanup();
}

// Runs the layer's and the baseline's batch once per iteration; reports rows/s and the ratio.
template <class Prepare, class Layer, class Base>
void compare(benchmark::State& state, Prepare prepare, Layer layer, Base base) {
    Setup& s = *g_current;
    double layer_total = 0, base_total = 0;
    bool layer_first = true;  // alternates, so that both meet the same load on the machine
    for (auto _ : state) {
        // Runs outside both timings, so choosing ids costs neither side; both then work on the
        // same choice.
        prepare(s);
        double l = 0, b = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            // With layer_first true, turn 0 is the layer and turn 1 the baseline; with it false,
            // turn 0 compares true with false and goes to the baseline, and turn 1 to the layer.
            if ((turn == 0) == layer_first) {
                // Begin and commit are inside the timing on both sides, so the cost of making the
                // batch durable is counted. A failure aborts, since a partial batch would give a
                // false rate.
                if (tbl_begintrans() != CORE_OK) abort();
                layer(s);
                if (tbl_commit() != CORE_OK) abort();
                l = seconds_since(start);
            } else {
                s.plain->begin();
                base(s);
                s.plain->commit();
                b = seconds_since(start);
            }
        }
        layer_first = !layer_first;
        base_total += b;
        layer_total += l;
        // Only the layer's time is reported to the library, which is why register_all() asks for
        // manual time.
        state.SetIterationTime(l);
    }
    // For example, 50 iterations in 0.5 s of layer time give 50 * 1000 / 0.5 = 100,000 rows per
    // second.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch /
                                                  layer_total);
    // Both sides handle equally many rows, so the ratio of rates is the inverse ratio of times:
    // 0.4 s for the baseline and 0.5 s for the layer give 0.8, a layer at 80% of the baseline's
    // rate.
    state.counters["layer/plain"] = base_total / layer_total;
    state.SetLabel(s.name);
}

// Gives ids from 1 to limit, possibly with repeats; limit must not be 0. The generator is static
// with a fixed seed, so successive calls go on in one repeatable sequence.
std::vector<uint32_t> random_ids(uint32_t count, uint32_t limit) {
    static std::mt19937 rng(7);
    std::vector<uint32_t> ids(count);
    for (uint32_t& id : ids)
        id = 1 + rng() % limit;
    return ids;
}

void BM_Insert(benchmark::State& state) {
    uint32_t base_id = 0;
    compare(
        state,
        [&](Setup& s) {
            // Reserves fresh ids before either side inserts, 20001 to 21000 the first time. The
            // counter is in Setup because the library may call this function more than once, and a
            // restart would insert existing ids.
            base_id = s.next_id;
            s.next_id += kBatch;
        },
        [&](Setup& s) {
            for (uint32_t i = 0; i < kBatch; ++i) {
                const Firm_rec r = make_firm(base_id + i, base_id + i);
                if (tbl_add_rec(s.table, &r) != CORE_OK) abort();
            }
        },
        [&](Setup& s) {
            for (uint32_t i = 0; i < kBatch; ++i)
                s.plain->insert(make_firm(base_id + i, base_id + i));
        });
}

void BM_GetById(benchmark::State& state) {
    std::vector<uint32_t> ids;
    // Ids up to next_id - 1 are present in both tables, so a row not found is an error and aborts.
    compare(
        state, [&](Setup& s) { ids = random_ids(kBatch, s.next_id - 1); },
        [&](Setup& s) {
            for (uint32_t id : ids) {
                Firm_rec r;
                r.id = id;
                int32_t found = 0;
                // A missing row is reported through found and not through the return code, so both
                // are checked.
                if (tbl_get_rec(s.table, 0, &r, &found) != CORE_OK || !found) abort();
                benchmark::DoNotOptimize(r);
            }
        },
        [&](Setup& s) {
            for (uint32_t id : ids) {
                Firm_rec r;
                if (!s.plain->get(id, &r)) abort();
                benchmark::DoNotOptimize(r);
            }
        });
}

void BM_EnumerateRange(benchmark::State& state) {
    uint32_t low = 1;
    // The limit keeps the whole range inside the table: with next_id 20001, low is at most 19001
    // and the upper end at most 20000.
    compare(
        state, [&](Setup& s) { low = random_ids(1, s.next_id - kBatch)[0]; },
        [&](Setup& s) {
            Firm_rec lower, upper;
            lower.id = low;
            upper.id = low + kBatch - 1;
            uint32_t n = 0;
            // The callback has no captures and reaches the counter through the context pointer,
            // &n. The count is compared with kBatch, so an enumeration that ends early is not
            // timed as a full one.
            auto count = [](int32_t, const void* rec, void* c) {
                benchmark::DoNotOptimize(rec);
                ++*static_cast<uint32_t*>(c);
                return 1;
            };
            if (tbl_enum_recs(s.table, 0, &lower, &upper, 0, count, &n) != CORE_OK || n != kBatch)
                abort();
        },
        [&](Setup& s) {
            if (s.plain->walk(low, low + kBatch - 1) != kBatch) abort();
        });
}

void BM_Update(benchmark::State& state) {
    std::vector<uint32_t> ids;
    // Starts far above the revisions of inserted rows, which equal their ids, so an update does
    // not reuse one of those.
    uint32_t rev = 1u << 30;
    compare(
        state,
        [&](Setup&) {
            ids.clear();
            // Picks one of seven blocks of 1,000 ids. 2^30 % 7 is 1, so the first batch is 1001 to
            // 2000; adding 1,000 changes the remainder to 0, so the next is 1 to 1000, then 6001
            // to 7000.
            for (uint32_t id = 1 + (rev % 7) * kBatch; ids.size() < kBatch; ++id)
                ids.push_back(id);
            rev += kBatch;
        },
        [&](Setup& s) {
            // The preparation has already moved rev on, so both sides step back by kBatch and give
            // the same revisions to the same ids, at first 2^30 + 1 to 2^30 + 1000.
            uint32_t r = rev - kBatch;
            for (uint32_t id : ids) {
                const Firm_rec rec = make_firm(id, ++r);
                if (tbl_update_rec(s.table, 0, &rec) != CORE_OK) abort();
            }
        },
        [&](Setup& s) {
            uint32_t r = rev - kBatch;
            for (uint32_t id : ids)
                s.plain->update(make_firm(id, ++r));
        });
}

void register_all(const std::string& name) {
    using Fn = void (*)(benchmark::State&);
    // Insert is registered first, so when it runs, the others work on tables larger than kPrefill.
    const std::pair<const char*, Fn> benches[] = {{"Insert", BM_Insert},
                                                  {"GetById", BM_GetById},
                                                  {"EnumerateRange", BM_EnumerateRange},
                                                  {"Update", BM_Update}};
    for (const auto& [label, fn] : benches)
        benchmark::RegisterBenchmark((name + "/" + label).c_str(), fn)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

// Sets up the store, runs its benchmarks and tears it down; the process's exit code.
int run_store(const std::string& name, const std::string& arg, const char* dir) {
    Setup s;
    s.name = name;
    s.dir = dir;
    bool ok;
    if (name == "sqlite") {
        // The two sides get separate database files, so neither waits for the other's locks.
        ok = start(s, "sqlite.ini", std::string("Database=") + dir + "/layer.db",
                   std::string("Database=") + dir + "/plain.db");
    } else {
        std::string cluster = read_file(arg);
        // The text becomes part of a single line of the configuration and gets more attributes
        // appended, so a trailing newline would cut it off.
        while (!cluster.empty() && cluster.back() == '\n')
            cluster.pop_back();
        {
            // Clears what an earlier run left in the cluster and makes an empty schema for each
            // side; the connection is limited to this block.
            XDB admin;
            admin.Open(cluster.c_str(), XDB_OPEN_SKIP_READ_ONLY_CHECK);
            for (const char* sql : {"drop schema if exists bench_layer cascade",
                                    "drop schema if exists bench_plain cascade",
                                    "create schema bench_layer", "create schema bench_plain"}) {
                XStmt st(&admin);
                st.SetSQL(sql);
                st.Execute(false);
            }
        }
        // The baseline's statements name "Firm" without a schema, so the search path alone decides
        // which schema a connection works in.
        ok = start(s, "pgsql.ini", cluster + ";ConnSettings=set search_path to bench_layer",
                   cluster + ";ConnSettings=set search_path to bench_plain");
    }
    if (!ok) {
        fprintf(stderr, "cannot set up the %s store\n", name.c_str());
        stop(s);
        return 1;
    }
    // Points to a local, which is valid because the benchmarks run and finish before this function
    // returns.
    g_current = &s;
    register_all(name);
    benchmark::RunSpecifiedBenchmarks();
    stop(s);
    std::cout.flush();  // the process ends with _exit
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Done before the forks, so that each child inherits the parsed options.
    benchmark::Initialize(&argc, argv);
    // A writable array, because mkdtemp() replaces the X's in place with the name it made.
    char dir[] = "/tmp/meridel-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // Trace switches read before the layer installs its sink stay out of the working folder.
    XDBSetTraceFile((std::string(dir) + "/XDB.ini").c_str());
    int rc = 0;
    // The second member is used for pgsql only, as the path of the file with the connection
    // attributes; run_store() does not read it for sqlite.
    std::vector<std::pair<std::string, std::string>> stores = {{"sqlite", "sqlite.ini"}};
    if (const char* file = getenv("MERIDEL_BENCH_PGSQL")) stores.push_back({"pgsql", file});
    // Each store runs in a process of its own: one table layer per process, and the benchmark
    // library runs its registered benchmarks once per process.
    for (const auto& [name, arg] : stores) {
        const pid_t child = fork();
        if (child < 0) return 1;
        // _exit keeps the child from running the exit handlers and static destructors it inherited
        // from the parent.
        if (child == 0) _exit(run_store(name, arg, dir));
        int status = 0;
        // Waiting here runs the stores one after another, so they do not disturb each other's
        // timings. An abort() in a benchmark ends the child by a signal, which fails WIFEXITED and
        // sets rc to 1, while the next store still runs.
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            rc = 1;
    }
    // The children share this folder for their databases and bench.ini, so it is removed only
    // after the last one has ended.
    std::filesystem::remove_all(dir);
    return rc;
}
