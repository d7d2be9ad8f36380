#include "store/nttbl/nttbl.h"

#include <errno.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/fmt.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/text.h"
#include "common/trace.h"
#include "store/nttbl/checkpointer.h"
#include "store/nttbl/db_file.h"
#include "store/nttbl/login_refusal.h"
#include "store/nttbl/tfld.h"
#include "store/nttbl/tgen.h"
#include "store/xdb/xstmt.h"

namespace {

// The library's trace switches and messages live in the data server's INI file and log.
class TTraceImpl : public XDBTrace {
  public:
    int GetFlag(const char* format, int def) override {
        int value = def;
        (void)ini_get_int(&value, "trace", format, def);
        return value;
    }
    // A switch missing from [trace] is on without being added: the INI file is only read.
    void SetFlag(const char*, int) override {}
    void Print(const char* format, va_list args) override {
        char text[4096];
        core_vsnprintf(text, sizeof text, format, args);
        log_printf("%s\n", text);
    }
};

// Where the database transaction stands. A statement that fails may leave it as it was (the
// database refused that one statement) or end it: some databases roll the whole transaction back
// on their own (SQLite on a full disk or an I/O error), and a lost connection ends it too. A
// transaction that ended so is failed: nothing more runs in it, it cannot commit, and it ends on a
// new connection.
enum class Trans { none, open, failed };

struct Layer {
    XDB db;
    // What a reconnection needs: the connection string, XDB::Open's flags, the options and the
    // statements run on each new connection.
    std::string connect, options, connect_sql;
    uint32_t open_flags = 0;
    Trans trans = Trans::none;
    int32_t mark = 0;     // the number of the last marked transaction (1 to INT32_MAX)
    bool marked = false;  // the open database transaction holds mark
    // A group (tbl_group_begin) holds the database transaction open over many transactions;
    // changed: the open one has changed the database.
    bool group = false;
    bool changed = false;
    // The tables whose added rows wait in the group (see TTable::waiting).
    std::vector<TTable*> waiting;
    // The mark's update, made once per connection.
    std::unique_ptr<XQuery> set_mark;
    std::string left = "", right = "";
    // The words an INSERT of a group's rows begins with ([db/driver] group_insert).
    std::string group_insert = "insert into";
    int select_cursor = XCURSOR_FORWARD_ONLY;
    bool prepare = true;
    bool apply = true;
    std::unique_ptr<TTraceImpl> trace;
    // Copies a SQLite database's log into the database off this thread (null for other databases).
    CheckpointerPtr checkpointer;
    // A SQLite database's file as the first connection opened it (empty for other databases).
    nttbl_file_identity file;
    std::vector<TTable*> open;
    TTableGen gen;
};
Layer& layer() {
    static Layer* l = new Layer;  // lives to the end of the process
    return *l;
}

// Selects read as many rows as they need and close their cursor: no statement is limited with
// SQL_ATTR_MAX_ROWS, since the SQLite driver then returns no row on every second execution of a
// prepared statement. (PostgreSQL connections fetch through a server cursor in blocks, see
// config/pgsql.ini, so an unlimited select costs one block.)

// Range select slots: lower given 1, upper given 2, descending 4.
constexpr int kRangeSlots = 8;

// The row counts of the INSERT statements, largest first. In a group the rows a table adds wait
// and go to the database in INSERTs of many rows: the SQLite driver prepares a statement again
// at every execution, and one INSERT of 64 rows costs it about what one of a single row does
// (the column list, the table and its indexes are worked out once per statement).
constexpr int kInsertRows[] = {64, 16, 4, 1};
constexpr int kInsertSlots = 4;

}  // namespace

struct TTableIndex {
    const table_desc* td;
    const index_desc* id;
    bool built = false;
    TFieldMapperList key;
    TFieldMapperList nonkey;
    std::unique_ptr<XSelectQuery> select;
    std::unique_ptr<XQuery> update;
    std::unique_ptr<XQuery> del;
    std::unique_ptr<XSelectQuery> range[kRangeSlots];
};

struct TTable {
    const table_desc* desc;
    std::vector<uint8_t> buffer;
    std::map<int32_t, TTableIndex> indexes;
    int32_t current = -1;
    TTableIndex* index = nullptr;
    // Rows added in a group that wait for an INSERT, back to back, and their count.
    std::vector<uint8_t> waiting;
    int32_t waiting_rows = 0;
    std::unique_ptr<XRowsQuery> inserts[kInsertSlots];
    TFieldMapperList all;
    std::unique_ptr<XQuery> sp;
    std::string sp_name;
    std::unique_ptr<XQuery> truncate;
};

namespace {

std::string quoted(const char* name) {
    return layer().left + name + layer().right;
}

// L name R with the suffix after each entry, joined by separator.
std::string names(const TFieldMapperList& list, const char* suffix, const char* separator) {
    return list.ColumnList(layer().left.c_str(), (layer().right + suffix).c_str(), separator, true);
}

// The key as one value for comparisons in index order: the column itself, or a row value.
std::string key_row(const TFieldMapperList& key) {
    return key.Size() == 1 ? names(key, "", "") : "(" + names(key, "", ", ") + ")";
}
std::string param_row(const TFieldMapperList& key) {
    return key.Size() == 1 ? "?" : "(" + key.ColumnList("?", "", ", ", false) + ")";
}

core_result choose_index(TTable* t, int32_t number, const char* call) {
    if (number == t->current) return CORE_OK;
    auto found = t->indexes.find(number);
    if (found == t->indexes.end()) {
        t->current = -1;
        t->index = nullptr;
        log_printf("nttbl: index %s#%d not found\n", t->desc->name, number);
        log_printf("nttbl: %s(%s) cannot set index\n", call, t->desc->name);
        return ERR_INVALID_PARAM;
    }
    TTableIndex& ti = found->second;
    if (!ti.built) {
        ti.key.BuildKey(t->desc->fields, ti.id);
        ti.nonkey.BuildNonKey(t->desc->fields, ti.id);
        ti.built = true;
    }
    t->current = number;
    t->index = &ti;
    return CORE_OK;
}

// A driver's message on one line: its line breaks and runs of blanks become one blank, and the
// blanks and semicolons at its ends go.
std::string one_line(const std::string& text) {
    std::string line;
    for (const char ch : text) {
        const bool blank = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
        if (!blank) {
            line += ch;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ';'))
        line.pop_back();
    return line;
}

// A failure of the library that lost the connection is noted for the fatal stop (common/fatal.h)
// with the driver's reason: a process that cannot go on for it ends with the exit code of a lost
// database, which its supervisor starts again.
void note_lost(const XDBEx& ex) {
    const auto* sql = dynamic_cast<const XDBSQLEx*>(&ex);
    if (sql && sql->ConnectionLost()) fatal_note_database_lost(one_line(ex.Text()).c_str());
}

// A failed connection that the database refused is the operator's to mend: a new start would
// meet it again, so no loss is waited out (a noted one is cleared) and the process ends with 13.
void stop_if_refused(const XDBEx& ex) {
    const char* refusal = nttbl_login_refusal(ex.Text());
    if (!refusal) return;
    fatal_note_database_lost(nullptr);
    fatal_stop("the database refuses the login: %s (%s)", refusal, one_line(ex.Text()).c_str());
}

// Reports a failure of the library with label, and notes a lost connection.
void report(const XDBEx& ex, const char* label) {
    ex.Report(label);
    note_lost(ex);
}

// The mark of the database transaction: the connection's own temporary table of one row,
// whose number each transaction sets before its first statement. A rollback takes the number
// back with the rest, so after a failed statement the number tells whether the transaction still
// stands. (Savepoints cannot serve: drivers that roll back a failing statement alone release
// their own savepoints, and with them every later one.)
constexpr const char* kMarkTable = "nttbl_trans";

void run_sql(const std::string& sql) {
    XStmt stmt(&layer().db);
    stmt.SetSQL(sql.c_str());
    stmt.Execute(false);
}

// Makes the mark table of a new connection (outside any transaction).
void make_mark_table() {
    run_sql(std::string("create temporary table ") + kMarkTable + " (n integer)");
    run_sql(std::string("insert into ") + kMarkTable + " values (0)");
}

// Marks the database transaction before its first statement (once in a group).
void mark_transaction() {
    Layer& l = layer();
    if (l.marked) return;
    if (!l.set_mark) {
        l.set_mark = std::make_unique<XQuery>(&l.db);
        l.set_mark->SetSQL(("update " + std::string(kMarkTable) + " set n = ?").c_str(), "n:i");
    }
    l.mark = l.mark == INT32_MAX ? 1 : l.mark + 1;
    l.set_mark->Params()[0].SetLong(l.mark);
    l.set_mark->Execute(l.prepare);
    l.set_mark->CloseCursor();
    l.marked = true;
    // The database answers this transaction: a loss noted before is over.
    fatal_note_database_lost(nullptr);
}

// After a failed statement: whether the transaction still stands (it still holds its mark); a
// transaction that does not is failed from here on.
bool transaction_stands() {
    Layer& l = layer();
    if (l.marked) {
        try {
            XSelectQuery probe(&l.db);
            probe.SetSQL(("select n from " + std::string(kMarkTable)).c_str(), "n:u4", nullptr);
            probe.OpenFirst(false, XCURSOR_FORWARD_ONLY);
            const bool stands = !probe.IsEOF() && probe.Cols()[0].GetLong() == l.mark;
            probe.CloseCursor();
            if (stands) return true;
        } catch (const XDBEx& ex) {
            note_lost(ex);
        }
    }
    l.trans = Trans::failed;
    log_printf("nttbl: the database ended the transaction; it is failed\n");
    return false;
}

// Inserts rows rows of t, back to back from recs, in as few INSERTs of kInsertRows' counts. An
// INSERT of many rows is only sent in a group, where a failure loses the whole group anyway: it
// begins with group_insert, which may tell the database not to keep what undoing the statement
// alone would need.
void insert_rows(TTable* t, const uint8_t* recs, int32_t rows) {
    for (int slot = 0; slot < kInsertSlots; ++slot) {
        const int n = kInsertRows[slot];
        for (; rows >= n; rows -= n) {
            std::unique_ptr<XRowsQuery>& q = t->inserts[slot];
            if (!q) {
                const std::string row = "( " + t->all.ColumnList("?", "", ", ", false) + " )";
                std::string sql = (n > 1 ? layer().group_insert : "insert into") + " " +
                                  quoted(t->desc->name) + " ( " + names(t->all, "", ", ") +
                                  " ) values" + row;
                for (int i = 1; i < n; ++i)
                    sql += ", " + row;
                q = std::make_unique<XRowsQuery>(&layer().db);
                q->SetSQL(sql.c_str(), t->all.Descriptor().c_str(), n);
            }
            for (int i = 0; i < n; ++i, recs += t->desc->rec_size)
                t->all.BindParams(recs, q->Row(i), 0);
            q->Execute(layer().prepare);
            q->CloseCursor();
        }
    }
}

// Inserts the rows that wait in the group, table by table in the order they began to wait.
// Throws on the first failure, leaving the list (the caller drops it).
void send_waiting() {
    Layer& l = layer();
    for (TTable* t : l.waiting) {
        insert_rows(t, t->waiting.data(), t->waiting_rows);
        t->waiting.clear();
        t->waiting_rows = 0;
    }
    l.waiting.clear();
}

// Forgets the rows that wait: the group they belong to is lost.
void drop_waiting() {
    Layer& l = layer();
    for (TTable* t : l.waiting) {
        t->waiting.clear();
        t->waiting_rows = 0;
    }
    l.waiting.clear();
}

// After a failure while rows wait in the group: they are lost, and the transaction is failed (its
// end, or the group's commit outside one, ends the group).
core_result fail_waiting() {
    drop_waiting();
    layer().trans = Trans::failed;
    log_printf("nttbl: rows of the group were not stored; the transaction is failed\n");
    return ERR_TRANS_NOT_STARTED;
}

// Runs op, turning an XDBEx into ERR_TBL_DB reported with label; ERR_TRANS_NOT_STARTED outside
// the transaction, and when the database ended it (then also for every later call in it).
// changes: the operation may change the database. Every operation but an add sends the rows that
// wait in the group first, so that statements reach the database in the order they were called.
// A failure while rows wait loses them: the transaction is failed.
enum class Kind { reads, changes, adds };
template <class Op>
core_result record_op(const char* label, Op op, Kind kind = Kind::reads) {
    Layer& l = layer();
    if (!l.db.InTransaction() || l.trans == Trans::none) return ERR_TRANS_NOT_STARTED;
    if (l.trans == Trans::failed) {
        log_printf("%s: refused in a failed transaction\n", label);
        return ERR_TRANS_NOT_STARTED;
    }
    try {
        mark_transaction();
        l.changed = l.changed || kind != Kind::reads;
        if (kind != Kind::adds) send_waiting();
        return op();
    } catch (const XDBEx& ex) {
        report(ex, label);
        if (!l.waiting.empty()) return fail_waiting();
        return transaction_stands() ? ERR_TBL_DB : ERR_TRANS_NOT_STARTED;
    }
}

XSelectQuery& range_select(TTable* t, const void* lower, const void* upper, bool descending) {
    TTableIndex& ti = *t->index;
    const int slot = (lower ? 1 : 0) + (upper ? 2 : 0) + (descending ? 4 : 0);
    std::unique_ptr<XSelectQuery>& q = ti.range[slot];
    if (!q) {
        // Rows between the two keys in index order: the key compared as one row value.
        std::string where;
        if (lower) where = key_row(ti.key) + " >= " + param_row(ti.key);
        if (upper) where += (lower ? " and " : "") + key_row(ti.key) + " <= " + param_row(ti.key);
        std::string sql = "select " + names(t->all, "", ", ") + " from " + quoted(t->desc->name);
        if (!where.empty()) sql += " where " + where;
        sql += " order by " + names(ti.key, descending ? " desc" : "", ", ");
        std::string params;
        if (lower) params = ti.key.Descriptor();
        if (upper) params += (lower ? "," : "") + ti.key.Descriptor();
        q = std::make_unique<XSelectQuery>(&layer().db);
        q->SetSQL(sql.c_str(), t->all.Descriptor().c_str(), params.c_str());
    }
    int position = 0;
    if (lower) {
        ti.key.BindParams(static_cast<const uint8_t*>(lower), *q, 0);
        position = static_cast<int>(ti.key.Size());
    }
    if (upper) ti.key.BindParams(static_cast<const uint8_t*>(upper), *q, position);
    return *q;
}

// Calls fn with every statement the table has made so far, each as its own type.
template <class Fn>
void each_statement(TTable* t, Fn fn) {
    for (XQuery* q : {t->sp.get(), t->truncate.get()})
        if (q) fn(*q);
    for (auto& q : t->inserts)
        if (q) fn(*q);
    for (auto& [number, ti] : t->indexes) {
        if (ti.select) fn(*ti.select);
        if (ti.update) fn(*ti.update);
        if (ti.del) fn(*ti.del);
        for (auto& q : ti.range)
            if (q) fn(*q);
    }
}

void close_cursors(TTable* t) {
    each_statement(t, [](auto& q) { q.CloseCursor(); });
}

// Frees every statement of the table (they belong to the connection); each is made again on
// its next use.
void close_statements(TTable* t) {
    each_statement(t, [](auto& q) { q.Close(); });
}

// Reads a required key; a missing one is named (ini_get_required) and ends the process.
void required(char* buf, size_t size, const char* section, const char* key) {
    const core_result rc = ini_get_required(buf, size, section, key);
    if (rc != CORE_OK) FATAL_EXIT(rc);
}

// Whether the value read into buf is whole: one that fills buf may have been cut, and is refused
// (logged) rather than used with a setting lost.
bool whole(const char* buf, size_t size, const char* section, const char* key) {
    if (strlen(buf) < size - 1) return true;
    log_printf("nttbl: [%s] %s is longer than %d characters\n", section, key,
               static_cast<int>(size - 2));
    return false;
}

// Frees the layer's own statement and disconnects: nothing of the connection's transaction is
// left.
void close_connection() {
    Layer& l = layer();
    l.set_mark.reset();
    drop_waiting();
    l.marked = false;
    l.group = false;
    l.changed = false;
    l.trans = Trans::none;
    l.db.Close();
}

// Connects with the saved settings and sets the connection options.
core_result Connect() {
    Layer& l = layer();
    try {
        l.db.Open(l.connect.c_str(), l.open_flags);
        std::vector<char> options(l.options.begin(), l.options.end());
        options.push_back(0);
        char* state = options.data();
        while (char* token = text_token(&state, ",;", " \t")) {
            char* colon = strchr(token, ':');
            if (!colon || colon == token || colon[1] == 0) continue;
            *colon = 0;
            const int option = atoi(token), value = atoi(colon + 1);
            XTRACE("nttbl: OpenDatabase setting connection option %d to %d", option, value);
            l.db.SetConnectOption(static_cast<SQLUSMALLINT>(option), static_cast<SQLULEN>(value));
        }
        // The database's own settings for this connection (SQLite's pragmas, say), first: some
        // (SQLite's temp_store) drop the connection's temporary tables.
        std::vector<char> statements(l.connect_sql.begin(), l.connect_sql.end());
        statements.push_back(0);
        state = statements.data();
        while (char* statement = text_token(&state, ";", ""))
            if (*text_trim(statement)) run_sql(statement);
        make_mark_table();
    } catch (const XDBEx& ex) {
        report(ex, "nttbl: cannot open database");
        stop_if_refused(ex);
        l.db.Close();
        nttbl_report_open_failure(l.connect, ex.Text());
        return ERR_TBL_DB;
    }
    return CORE_OK;
}

// Drops the connection of a failed transaction (whatever the driver still thinks of it) and
// connects again; the statements are made again on their next use.
core_result Reconnect() {
    log_printf("nttbl: reconnecting to the database\n");
    for (TTable* t : layer().open)
        close_statements(t);
    close_connection();
    const core_result rc = Connect();
    if (rc == CORE_OK) log_printf("nttbl: reconnected to the database\n");
    return rc;
}

core_result OpenDatabase() {
    Layer& l = layer();
    l.trace = std::make_unique<TTraceImpl>();
    XDBSetTrace(l.trace.get());
    // A connection string names its driver, server and settings; one that does not fit is
    // refused rather than cut, which would connect with a setting lost or fail with a parse error.
    char connect[4096], options[256], left[10], right[10], cursor[256];
    required(connect, sizeof connect, "database", "connect");
    if (!whole(connect, sizeof connect, "database", "connect")) return ERR_INVALID_PARAM;
    (void)ini_get_string(options, sizeof options, "database", "connect_options", "");
    char connect_sql[1024];
    (void)ini_get_string(connect_sql, sizeof connect_sql, "database", "connect_sql", "");
    if (!whole(connect_sql, sizeof connect_sql, "database", "connect_sql"))
        return ERR_INVALID_PARAM;
    int cursorlib = 1;
    (void)ini_get_int(&cursorlib, "database", "cursorlib", 1);
    required(left, sizeof left, "db/driver", "left_bracket");
    required(right, sizeof right, "db/driver", "right_bracket");
    required(cursor, sizeof cursor, "db/driver", "select_cursor");
    static constexpr const char* kCursors[] = {"forward_only", "static", "keyset", "dynamic"};
    l.select_cursor = -1;
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(cursor, kCursors[i]) == 0) l.select_cursor = i;
    if (l.select_cursor < 0) {
        log_printf("unknown select_cursor type '%s'\n", cursor);
        return ERR_INVALID_PARAM;
    }
    l.left = left;
    l.right = right;
    int prepare = 1;
    (void)ini_get_int(&prepare, "db/driver", "prepare_stmt", 1);
    l.prepare = prepare != 0;
    char group_insert[64];
    (void)ini_get_string(group_insert, sizeof group_insert, "db/driver", "group_insert", "");
    if (!whole(group_insert, sizeof group_insert, "db/driver", "group_insert"))
        return ERR_INVALID_PARAM;
    l.group_insert = group_insert[0] ? group_insert : "insert into";
    core_result rc = InitMappers();
    if (rc != CORE_OK) return rc;
    XTRACE("nttbl: OpenDatabase: connect:'%s'; connect_options:'%s'; cursorLib:%d;",
           XDBMaskPassword(connect).c_str(), options, cursorlib);
    XTRACE("nttbl: driver options: left_bracket:'%s'; right_bracket:'%s'; select_cursor:'%s'",
           left, right, cursor);
    l.connect = connect;
    l.options = options;
    l.connect_sql = connect_sql;
    l.open_flags = cursorlib ? XDB_OPEN_CURSOR_LIBRARY : 0;
    rc = Connect();
    if (rc != CORE_OK) return rc;
    l.checkpointer = checkpointer_start(l.connect);
    // Taken once: a reconnection after the file went would make a new, empty one there.
    l.file = nttbl_identify_file(l.connect);
    return rc;
}

core_result nt_startup(uint32_t) {
    XTRACE("nttbl: tbl_startup");
    Layer& l = layer();
    core_result rc = l.gen.ReadConfig();
    if (rc != CORE_OK) return rc;
    int apply = 1, cleardb = 0;
    char script[1024];
    (void)ini_get_int(&apply, "sqlgen/options", "apply_to_db", 1);
    (void)ini_get_string(script, sizeof script, "sqlgen/options", "script", "");
    (void)ini_get_int(&cleardb, "sqlgen/options", "cleardb", 0);
    l.apply = apply != 0;
    rc = l.gen.SetOutput(nullptr, script);
    if (rc != CORE_OK || !l.apply) return rc;
    rc = OpenDatabase();
    if (rc != CORE_OK) return rc;
    rc = l.gen.SetOutput(&l.db, script);
    if (rc == CORE_OK && cleardb) {
        rc = l.gen.ClearDatabase();
        if (rc == CORE_OK) (void)ini_write_int("sqlgen/options", "cleardb", 0);
    }
    return rc;
}

void nt_cleanup() {
    XTRACE("nttbl: tbl_cleanup");
    Layer& l = layer();
    l.gen.CloseScript();
    if (l.apply) {
        l.checkpointer.reset();  // first: the store's connection, closing last, copies the rest
        close_connection();
        l.connect.clear();  // stopped: nothing more to probe or reconnect
        XDBSetTrace(nullptr);
        l.trace.reset();
    }
}

core_result nt_create(const table_desc* desc) {
    return layer().gen.GenerateTable(desc);
}

// Whether a statement failed for a table that does not exist: the ODBC state of a missing table
// (42S02, S0002 for ODBC 2), PostgreSQL's own (42P01), or SQLite's message (its driver gives the
// general state S1000).
bool missing_table(const XDBEx& ex) {
    const auto* sql = dynamic_cast<const XDBSQLEx*>(&ex);
    if (!sql) return false;
    for (const char* state : {"42S02", "S0002", "42P01"})
        if (sql->State() == state) return true;
    return sql->Text().find("no such table") != std::string::npos;
}

core_result open_table(TTable* t) {
    XTRACE("nttbl: creating table %s; struct_size: %d", t->desc->name, t->desc->rec_size);
    t->buffer.resize(t->desc->rec_size);
    t->all.BuildAll(t->desc->fields);
    for (int32_t i = 0; t->desc->indexes[i].name; ++i) {
        XTRACE("nttbl: table %s; index %d - %s", t->desc->name, i, t->desc->indexes[i].name);
        TTableIndex& ti = t->indexes[i];
        ti.td = t->desc;
        ti.id = &t->desc->indexes[i];
    }
    try {
        XSelectQuery count(&layer().db);
        const std::string sql = "select count(*) from " + quoted(t->desc->name);
        count.SetSQL(sql.c_str(), "count:u4", nullptr);
        count.OpenFirst(false, XCURSOR_FORWARD_ONLY);
        XTRACE("nttbl: table %s: %d records", t->desc->name,
               count.IsEOF() ? 0 : count.Cols()[0].GetLong());
    } catch (const XDBEx& ex) {
        report(ex, "nttbl: cannot count records");
        if (missing_table(ex)) {
            const std::string text = std::string("the tables are not made in the database (no ") +
                                     t->desc->name + "): '" + program_invocation_short_name +
                                     " /createdb' makes them";
            log_printf("nttbl: %s\n", text.c_str());
            fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
        }
        return ERR_TBL_DB;
    }
    layer().open.push_back(t);
    return CORE_OK;
}

core_result nt_open(TTable** table, const table_desc* desc) {
    auto t = std::make_unique<TTable>();
    t->desc = desc;
    const core_result rc = open_table(t.get());
    if (rc != CORE_OK) {
        log_printf("nttbl: error - cannot open table '%s'\n", desc->name);
        *table = nullptr;
        return rc;
    }
    *table = t.release();
    return CORE_OK;
}

core_result nt_close(TTable* t) {
    if (!t) return CORE_OK;
    if (t->waiting_rows) {
        // The rows go with their handle's statements: they are sent now.
        try {
            send_waiting();
        } catch (const XDBEx& ex) {
            report(ex, "nttbl: close");
            (void)fail_waiting();
        }
    }
    auto& open = layer().open;
    std::erase(open, t);
    XTRACE("nttbl: table '%s' closed", t->desc->name);
    delete t;
    return CORE_OK;
}

core_result nt_get_rec(TTable* t, int32_t index, void* rec, int32_t* found) {
    return record_op("nttbl: get_rec", [&] {
        if (choose_index(t, index, "get_rec") != CORE_OK) return ERR_INVALID_PARAM;
        TTableIndex& ti = *t->index;
        if (!ti.select) {
            const std::string sql = "select " + names(t->all, "", ", ") + " from " +
                                    quoted(t->desc->name) + " where " +
                                    names(ti.key, "=?", " and ");
            ti.select = std::make_unique<XSelectQuery>(&layer().db);
            ti.select->SetSQL(sql.c_str(), t->all.Descriptor().c_str(),
                              ti.key.Descriptor().c_str());
        }
        *found = 0;
        XSelectQuery& q = *ti.select;
        ti.key.BindParams(static_cast<const uint8_t*>(rec), q, 0);
        q.OpenFirst(layer().prepare, layer().select_cursor);
        if (q.IsEOF()) {
            XTRACE("nttbl: get_rec(%s, %s) - record not found", t->desc->name, ti.id->name);
        } else {
            XTRACE("nttbl: get_rec(%s, %s)", t->desc->name, ti.id->name);
            // Read into a copy first, so that a failing conversion leaves rec as it was.
            std::vector<uint8_t> row(static_cast<const uint8_t*>(rec),
                                     static_cast<const uint8_t*>(rec) + t->desc->rec_size);
            t->all.ReadRow(q, row.data());
            memcpy(rec, row.data(), row.size());
            *found = 1;
        }
        q.CloseCursor();
        return CORE_OK;
    });
}

core_result nt_enum_recs(TTable* t, int32_t index, const void* lower, const void* upper,
                         uint32_t options, tbl_enum_fn fn, void* context) {
    return record_op("nttbl: enum_recs", [&] {
        if (choose_index(t, index, "enum_recs") != CORE_OK) return ERR_INVALID_PARAM;
        XSelectQuery& q = range_select(t, lower, upper, options & TBL_DESCENDING);
        XTRACE("nttbl: enum_recs(%s, %s)", t->desc->name, t->index->id->name);
        q.OpenFirst(layer().prepare, layer().select_cursor);
        for (int32_t n = 0; !q.IsEOF(); ++n) {
            t->all.ReadRow(q, t->buffer.data());
            if (!fn(n, t->buffer.data(), context)) break;
            q.Fetch(SQL_FETCH_NEXT);
        }
        q.CloseCursor();
        return CORE_OK;
    });
}

core_result get_end(TTable* t, int32_t index, const void* lower, const void* upper, void* rec,
                    int32_t* found, bool last_row) {
    return record_op(last_row ? "nttbl: get_max" : "nttbl: get_min", [&] {
        if (choose_index(t, index, last_row ? "get_max" : "get_min") != CORE_OK)
            return ERR_INVALID_PARAM;
        XSelectQuery& q = range_select(t, lower, upper, last_row);
        if (last_row)
            XTRACE("nttbl: get_max(%s, %s)", t->desc->name, t->index->id->name);
        else
            XTRACE("nttbl: get_min(%s, %s)", t->desc->name, t->index->id->name);
        *found = 0;
        q.OpenFirst(layer().prepare, layer().select_cursor);
        if (!q.IsEOF()) {
            t->all.ReadRow(q, t->buffer.data());
            memcpy(rec, t->buffer.data(), t->buffer.size());
            *found = 1;
        }
        q.CloseCursor();
        return CORE_OK;
    });
}

core_result nt_get_min(TTable* t, int32_t index, const void* lower, const void* upper, void* rec,
                       int32_t* found) {
    return get_end(t, index, lower, upper, rec, found, false);
}

core_result nt_get_max(TTable* t, int32_t index, const void* lower, const void* upper, void* rec,
                       int32_t* found) {
    return get_end(t, index, lower, upper, rec, found, true);
}

// In a group the row waits (a copy) for the next statement of the layer, kInsertRows[0] rows of
// the table, or the group's commit; a failure to store it then fails the transaction of that
// moment, and with it the group.
core_result nt_add_rec(TTable* t, const void* rec) {
    return record_op("nttbl: add_rec", [&] {
        XTRACE("nttbl: add_rec(%s)", t->desc->name);
        Layer& l = layer();
        const auto* r = static_cast<const uint8_t*>(rec);
        if (!l.group) {
            insert_rows(t, r, 1);
            return CORE_OK;
        }
        if (t->waiting_rows == 0) l.waiting.push_back(t);
        t->waiting.insert(t->waiting.end(), r, r + t->desc->rec_size);
        if (++t->waiting_rows == kInsertRows[0]) send_waiting();
        return CORE_OK;
    }, Kind::adds);
}

// The row count of a changing statement: 1 gives 0; 0 ERR_TBL_NOT_FOUND; any other ERR_TBL_DB.
core_result one_row(XQuery& q, TTable* t, bool update) {
    const SQLLEN rows = q.RowCount();
    q.CloseCursor();
    if (rows == 1) return CORE_OK;
    if (rows == 0) {
        if (update)
            log_printf("nttbl: update(%s) - record not found\n", t->desc->name);
        else
            XTRACE("nttbl: delete(%s) record not found", t->desc->name);
        return ERR_TBL_NOT_FOUND;
    }
    log_printf(update ? "nttbl: update(%s) - incorrect row count: %d\n"
                      : "nttbl: delete(%s) - incorrect row count: %d\n",
               t->desc->name, static_cast<int>(rows));
    return ERR_TBL_DB;
}

core_result nt_update_rec(TTable* t, int32_t index, const void* rec) {
    return record_op("nttbl: update_rec", [&] {
        if (choose_index(t, index, "update_rec") != CORE_OK) return ERR_INVALID_PARAM;
        TTableIndex& ti = *t->index;
        if (!ti.update) {
            const std::string sql = "update " + quoted(t->desc->name) + " set " +
                                    names(ti.nonkey, "=?", ", ") + " where " +
                                    names(ti.key, "=?", " and ");
            const std::string params = ti.nonkey.Descriptor() + "," + ti.key.Descriptor();
            ti.update = std::make_unique<XQuery>(&layer().db);
            ti.update->SetSQL(sql.c_str(), params.c_str());
        }
        XTRACE("nttbl: update_rec(%s, %s)", t->desc->name, ti.id->name);
        const auto* r = static_cast<const uint8_t*>(rec);
        ti.nonkey.BindParams(r, *ti.update, 0);
        ti.key.BindParams(r, *ti.update, static_cast<int>(ti.nonkey.Size()));
        try {
            ti.update->Execute(layer().prepare);
        } catch (...) {
            ti.update->CloseCursor();
            throw;
        }
        return one_row(*ti.update, t, true);
    }, Kind::changes);
}

core_result nt_delete_rec(TTable* t, int32_t index, const void* rec) {
    return record_op("nttbl: delete_rec", [&] {
        if (choose_index(t, index, "delete_rec") != CORE_OK) return ERR_INVALID_PARAM;
        TTableIndex& ti = *t->index;
        if (!ti.del) {
            const std::string sql =
                "delete from " + quoted(t->desc->name) + " where " + names(ti.key, "=?", " and ");
            ti.del = std::make_unique<XQuery>(&layer().db);
            ti.del->SetSQL(sql.c_str(), ti.key.Descriptor().c_str());
        }
        XTRACE("nttbl: delete_rec(%s, %s)", t->desc->name, ti.id->name);
        ti.key.BindParams(static_cast<const uint8_t*>(rec), *ti.del, 0);
        try {
            ti.del->Execute(layer().prepare);
        } catch (...) {
            ti.del->CloseCursor();
            throw;
        }
        return one_row(*ti.del, t, false);
    }, Kind::changes);
}

core_result nt_exec_sp(TTable* t, const char* name, const void* rec) {
    return record_op("nttbl: exec_sp", [&] {
        if (t->sp && t->sp_name != name) {
            XTRACE("nttbl: warning: spName changed in exec_sp(%s)", t->desc->name);
            t->sp.reset();
        }
        if (!t->sp) {
            const std::string sql = std::string("{call ") + name + "( " +
                                    t->all.ColumnList("?", "", ", ", false) + " )}";
            t->sp = std::make_unique<XQuery>(&layer().db);
            t->sp->SetSQL(sql.c_str(), t->all.Descriptor().c_str());
            t->sp_name = name;
        }
        XTRACE("nttbl: exec_sp(%s)", t->desc->name);
        t->all.BindParams(static_cast<const uint8_t*>(rec), *t->sp, 0);
        t->sp->Execute(layer().prepare);
        t->sp->CloseCursor();
        return CORE_OK;
    }, Kind::changes);
}

core_result nt_truncate(TTable* t) {
    return record_op("nttbl: truncate", [&] {
        if (!t->truncate) {
            const std::string sql = "delete from " + quoted(t->desc->name);
            t->truncate = std::make_unique<XQuery>(&layer().db);
            t->truncate->SetSQL(sql.c_str(), nullptr);
            XTRACE("nttbl: truncate query is '%s'", sql.c_str());
        }
        XTRACE("nttbl: truncate(%s)", t->desc->name);
        t->truncate->Execute(layer().prepare);
        t->truncate->CloseCursor();
        return CORE_OK;
    }, Kind::changes);
}

core_result begin_database_transaction() {
    try {
        layer().db.BeginTrans();
    } catch (const XDBEx& ex) {
        report(ex, "nttbl: cannot begin transaction");
        return ERR_TBL_DB;
    }
    layer().marked = false;
    return CORE_OK;
}

core_result nt_begintrans() {
    Layer& l = layer();
    if (l.group) {
        // The group's database transaction is open already.
        if (l.trans != Trans::none) {
            log_printf("nttbl: cannot begin transaction\n");
            return ERR_TBL_DB;
        }
        l.trans = Trans::open;
        l.changed = false;
        return CORE_OK;
    }
    if (begin_database_transaction() != CORE_OK) return ERR_TBL_DB;
    l.trans = Trans::open;
    l.changed = false;
    return CORE_OK;
}

void close_all_cursors() {
    for (TTable* t : layer().open)
        close_cursors(t);
}

// The group ends with its database transaction: what its transactions committed is lost.
core_result group_lost() {
    Layer& l = layer();
    l.group = false;
    l.changed = false;
    log_printf("nttbl: the transactions of the group are lost\n");
    return ERR_TBL_DB;
}

// Ends a failed transaction on a new connection: the driver may still believe in the old one's
// transaction (or in the connection itself, when the server went away), and the database has
// ended it anyway (and with it the group's).
core_result end_failed_transaction() {
    Layer& l = layer();
    l.trans = Trans::none;
    const bool group = l.group;
    const core_result rc = Reconnect();
    return group ? group_lost() : rc;
}

core_result nt_commit() {
    Layer& l = layer();
    if (l.trans == Trans::failed) {
        log_printf("nttbl: cannot commit a failed transaction\n");
        (void)end_failed_transaction();
        return ERR_TBL_DB;
    }
    if (l.group) {
        // Kept for the group's commit.
        l.trans = Trans::none;
        return CORE_OK;
    }
    try {
        l.db.Commit();
    } catch (const XDBEx& ex) {
        report(ex, "nttbl: cannot commit transaction");
        return ERR_TBL_DB;
    }
    l.trans = Trans::none;
    l.marked = false;
    close_all_cursors();
    checkpointer_note_commit(l.checkpointer.get());
    return CORE_OK;
}

core_result nt_rollback() {
    Layer& l = layer();
    if (l.trans == Trans::failed) return end_failed_transaction();
    if (l.group) {
        l.trans = Trans::none;
        if (!l.changed) return CORE_OK;
        // The database cannot undo this transaction alone: the group goes with it.
        drop_waiting();
        try {
            l.db.Rollback();
            l.marked = false;
        } catch (const XDBEx& ex) {
            report(ex, "nttbl: cannot rollback transaction");
            (void)Reconnect();
        }
        return group_lost();
    }
    try {
        l.db.Rollback();
    } catch (const XDBEx& ex) {
        report(ex, "nttbl: cannot rollback transaction");
        // A rollback the database refuses leaves nothing to go on with but a new connection.
        if (!l.db.InTransaction() || Reconnect() != CORE_OK) return ERR_TBL_DB;
    }
    l.trans = Trans::none;
    l.marked = false;
    close_all_cursors();
    return CORE_OK;
}

core_result nt_group_begin() {
    Layer& l = layer();
    if (!l.apply || !l.db.IsOpen()) return CORE_OK;  // no database: nothing waits
    if (l.group || l.trans != Trans::none) {
        log_printf("nttbl: cannot begin transaction\n");
        return ERR_TBL_DB;
    }
    if (begin_database_transaction() != CORE_OK) return ERR_TBL_DB;
    l.group = true;
    return CORE_OK;
}

core_result nt_group_commit() {
    Layer& l = layer();
    if (!l.group) return CORE_OK;
    if (l.trans == Trans::failed) return end_failed_transaction();
    if (l.trans != Trans::none) {
        log_printf("nttbl: cannot commit transaction\n");
        return ERR_TBL_DB;
    }
    try {
        send_waiting();
        l.db.Commit();
    } catch (const XDBEx& ex) {
        report(ex, "nttbl: cannot commit transaction");
        // What the database kept of the group is unknown: a new connection goes on.
        (void)Reconnect();
        return group_lost();
    }
    l.group = false;
    l.marked = false;
    close_all_cursors();
    checkpointer_note_commit(l.checkpointer.get());
    return CORE_OK;
}

// The probe's select of the mark table, straight on the driver: it runs every second on an
// idle server, where the statement trace would write a line each time. Throws XDBSQLEx when the
// database does not answer. The mark table is the connection's own: a connection made again
// behind the layer's back fails the select as well as a lost one.
void probe_select() {
    XDB& db = layer().db;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    db.Check(SQLAllocHandle(SQL_HANDLE_STMT, db.Handle(), &stmt));
    std::string sql = std::string("select n from ") + kMarkTable;
    try {
        db.Check(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS), stmt);
        db.Check(SQLFetch(stmt), stmt);
    } catch (const XDBEx&) {
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        throw;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

core_result nt_probe() {
    Layer& l = layer();
    if (!l.apply) return CORE_OK;
    if (l.connect.empty()) return ERR_NOT_STARTED;
    // Looked at inside a transaction too: a group open for a whole replication would commit into
    // a file that is gone. Once a second, no cost to a statement.
    if (const char* fate = nttbl_file_fate(l.file))
        fatal_stop("the database file %s was %s", l.file.path.c_str(), fate);
    if (l.db.InTransaction()) return CORE_OK;
    try {
        probe_select();
        return CORE_OK;
    } catch (const XDBEx& ex) {
        note_lost(ex);
    }
    log_printf("nttbl: the database connection is lost\n");
    return Reconnect();
}

constexpr tbl_services kServices = {
    nt_startup,   nt_cleanup, nt_create,     nt_open,    nt_close,      nt_get_rec,
    nt_enum_recs, nt_get_min, nt_get_max,    nt_add_rec, nt_update_rec, nt_delete_rec,
    nt_truncate,  nt_exec_sp, nt_begintrans, nt_commit,  nt_rollback,   nt_probe,
    nt_group_begin, nt_group_commit,
};

}  // namespace

const tbl_services* nttbl_services() {
    return &kServices;
}

namespace {

// The library's messages of a check that the caller reports itself: none.
class QuietTrace : public XDBTrace {
  public:
    int GetFlag(const char*, int) override { return 0; }
    void SetFlag(const char*, int) override {}
    void Print(const char*, va_list) override {}
};

}  // namespace

bool nttbl_database_unreachable(std::string* reason) {
    char connect[4096];
    (void)ini_get_string(connect, sizeof connect, "database", "connect", "");
    if (!connect[0]) return false;
    QuietTrace quiet;
    XDBSetTrace(&quiet);
    bool unreachable = false;
    {
        XDB db;
        try {
            db.Open(connect, 0);
        } catch (const XDBSQLEx& ex) {
            stop_if_refused(ex);
            *reason = one_line(ex.Text());
            unreachable = ex.ConnectionLost();
        } catch (const XDBEx&) {
        }
    }
    XDBSetTrace(nullptr);
    XDBResetTraceFlags();  // the switches read from the quiet sink are read again
    return unreachable;
}
