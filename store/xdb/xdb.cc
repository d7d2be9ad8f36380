/*
 * Manages an ODBC connection, turns failed calls into exceptions carrying the driver's
 * diagnostics, and sends trace messages to a replaceable sink. Open prepares the process-wide
 * environment and runs OpenSteps, whose ODBC calls go through Check: it returns on success, prints
 * the records of a warning or an end of data, and throws XDBSQLEx for the rest. If a step fails,
 * Close brings the object back to its closed state. The environment, the sink and the list of
 * trace switches are shared by all connections and are used without a lock.
 */
#include "store/xdb/xdb.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "platform/os/profile.h"

namespace {

// The process's environment handle: allocated by the first XDB::Open, never freed.
SQLHENV g_env = SQL_NULL_HENV;

XDBTraceImpl g_default_sink;
XDBTrace* g_sink = &g_default_sink;
std::string g_trace_file = "XDB.ini";

// Sites beyond this number still trace, but they are not in the list, so XDBResetTraceFlags leaves
// their cached value as it is.
constexpr size_t kMaxSwitches = 1024;
// Holds addresses of integers that belong to the call sites, so these must live as long as the
// process.
std::vector<int*> g_switches;

// A null result means the code is unknown and lets XDBEx build a text with the number, whereas
// code 0 has an empty text of its own.
const char* code_text(int code) {
    switch (code) {
        case 0: return "";
        case XDB_NOT_IMPLEMENTED: return "not implemented yet";
        case XDB_NO_ENVIRONMENT: return "cannot allocate environment";
        case XDB_CONFORMANCE: return "ODBC interface conformance < Level1";
        case XDB_GRAMMAR: return "driver doesn't support minimum SQL grammar";
        case XDB_READ_ONLY: return "data source is read-only";
        case XDB_IN_TRANSACTION: return "transaction already in progress";
        case XDB_NO_TRANSACTION: return "transaction not in progress";
        default: return nullptr;
    }
}

// Names the return code in the texts XDBSQLEx builds when there is no usable driver message.
const char* sqlreturn_name(SQLRETURN rc) {
    switch (rc) {
        case SQL_INVALID_HANDLE: return "INVALID HANDLE";
        case SQL_ERROR: return "error";
        case SQL_SUCCESS_WITH_INFO: return "SUCCESS WITH INFO";
        case SQL_STILL_EXECUTING: return "STILL EXECUTING";
        case SQL_NEED_DATA: return "NEED DATA";
        case SQL_NO_DATA: return "NO DATA";
        default: return "UNKNOWN SQLRETURN";
    }
}

// Labels for what Check prints without throwing, which is a warning or an end of data.
const char* check_text(SQLRETURN rc) {
    switch (rc) {
        case SQL_SUCCESS: return "success";
        case SQL_SUCCESS_WITH_INFO: return "success with info";
        case SQL_NO_DATA: return "no more data";
        default: return "unknown error";
    }
}

// The diagnostic handle of a call: the statement's, else the connection's.
void diag_handle(const XDB* db, SQLHSTMT stmt, SQLSMALLINT* type, SQLHANDLE* handle) {
    if (stmt != SQL_NULL_HSTMT) {
        *type = SQL_HANDLE_STMT;
        *handle = stmt;
    } else {
        *type = SQL_HANDLE_DBC;
        *handle = db ? db->Handle() : SQL_NULL_HDBC;
    }
}

// Whether the driver reports the connection of db dead; a driver that cannot tell says no.
bool connection_dead(const XDB* db) {
    if (!db->IsOpen()) return false;
    // Starts as not dead, so a failed query or a driver that writes nothing is not taken for a
    // lost connection.
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN rc =
        SQLGetConnectAttr(db->Handle(), SQL_ATTR_CONNECTION_DEAD, &dead, sizeof dead, nullptr);
    return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

// The part of a driver message after its last "]".
const char* after_prefixes(const char* message) {
    // A message such as "[a][b]no such table" gives "no such table", and one without a bracket is
    // returned whole. The result points into the message and lives no longer than it does.
    const char* close = strrchr(message, ']');
    return close ? close + 1 : message;
}

std::string vformat(const char* format, va_list args) {
    // Longer results are cut to 1023 characters.
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    return text;
}

// The keywords under which the drivers take a password, in any case.
bool is_password_keyword(const char* key) {
    for (const char* keyword : {"PWD", "Password"})
        if (strcasecmp(key, keyword) == 0) return true;
    return false;
}

}  // namespace

// The message's format text is itself the key in the TRACE section, so changing the wording of a
// trace message also gives it a new switch.
int XDBTraceImpl::GetFlag(const char* format, int def) {
    return static_cast<int>(os_profile_read_int("TRACE", format, def, g_trace_file.c_str()));
}

void XDBTraceImpl::SetFlag(const char* format, int value) {
    (void)os_profile_write_string("TRACE", format, std::to_string(value).c_str(),
                                  g_trace_file.c_str());
}

void XDBTraceImpl::Print(const char* format, va_list args) {
    vprintf(format, args);
    putchar('\n');
}

// The sink is not owned and must live until it is replaced; null brings back the default one.
// Sites that have cached a value do not ask the new sink until XDBResetTraceFlags is called.
void XDBSetTrace(XDBTrace* sink) {
    g_sink = sink ? sink : &g_default_sink;
}

void XDBSetTraceFile(const char* path) {
    g_trace_file = path;
}

// Puts the sites back to -1, registered but unread, and not to -2, which would enter them in the
// list a second time.
void XDBResetTraceFlags() {
    for (int* site : g_switches)
        *site = -1;
}

// Goes to the sink without asking a switch, so errors and warnings appear whatever the trace
// settings are.
void XDBPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_sink->Print(format, args);
    va_end(args);
}

// A site starts at -2, becomes -1 once registered, and then holds its switch value, so later calls
// cost no lookup.
int XDBTraceSwitch(int* site, const char* format) {
    if (*site == -2) {
        if (g_switches.size() < kMaxSwitches) g_switches.push_back(site);
        *site = -1;
    }
    if (*site == -1) {
        // The default of -1 marks a message the sink does not know. It is stored there as 2, which
        // makes it available for editing, and counts as 1 for now: a new site goes -2, -1, 1 and
        // reads 2 after a reset.
        int value = g_sink->GetFlag(format, -1);
        if (value == -1) {
            g_sink->SetFlag(format, 2);
            value = 1;
        }
        *site = value;
    }
    return *site;
}

void XDBTracePrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_sink->Print(format, args);
    va_end(args);
}

XDBEx::XDBEx(int code) : code_(code) {
    const char* text = code_text(code);
    if (text) {
        text_ = text;
    } else {
        char unknown[64];
        snprintf(unknown, sizeof unknown, "unknown error %d", code);
        text_ = unknown;
    }
    // Traced on construction, so the error leaves a message even if a caller catches and drops it.
    // The constructor taking a format does not trace.
    XDB_TRACE("XDB error: XDBEx %d: %s", code_, text_.c_str());
}

XDBEx::XDBEx(const char* format, ...) {
    va_list args;
    va_start(args, format);
    text_ = vformat(format, args);
    va_end(args);
}

void XDBEx::Report(const char* label) const {
    XDBPrint("XDB error: %s (%s)", label, text_.c_str());
}

// Must be built right after the failed call, because the next ODBC call on the same handle
// replaces its diagnostics. Just the first record is read.
XDBSQLEx::XDBSQLEx(const XDB* db, SQLRETURN rc, SQLHSTMT stmt) : stmt_(stmt) {
    code_ = rc;
    const char* name = sqlreturn_name(rc);
    char text[1100];
    // Without a connection there is no handle to ask, so the text can do no more than name the
    // return code.
    if (!db) {
        snprintf(text, sizeof text, "%s: cannot get error information", name);
        text_ = text;
        return;
    }
    SQLSMALLINT type;
    SQLHANDLE handle;
    diag_handle(db, stmt, &type, &handle);
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN drc =
        SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
    if (drc == SQL_SUCCESS || drc == SQL_SUCCESS_WITH_INFO) {
        state_ = reinterpret_cast<const char*>(state);
        const char* msg = reinterpret_cast<const char*>(message);
        if (state_ == "00000") {
            snprintf(text, sizeof text, "%s: SQLSTATE is 00000", name);
            text_ = text;
        } else if (const char* close = strrchr(msg, ']')) {
            // Splits the message at its last bracket: "[a][b]no such table" gives the text "no
            // such table" and the origin "[a][b]". The length close - msg + 1 is 6 here and
            // includes the bracket.
            text_ = close + 1;
            char diag[1200];
            snprintf(diag, sizeof diag, "State:%5s; Native: %d; Origin: %.*s", state_.c_str(),
                     static_cast<int>(native), static_cast<int>(close - msg + 1), msg);
            diag_ = diag;
        } else {
            text_ = msg;
            char diag[64];
            snprintf(diag, sizeof diag, "State:%5s; Native: %d", state_.c_str(),
                     static_cast<int>(native));
            diag_ = diag;
        }
    } else if (drc == SQL_ERROR) {
        snprintf(text, sizeof text, "%s: cannot get error information", name);
        text_ = text;
    }
    // SQLSTATE class 08 covers connection errors. For other states the driver is asked, and this
    // has to come last, because that call replaces the connection's diagnostics.
    connection_lost_ = state_.rfind("08", 0) == 0 || connection_dead(db);
}

void XDBSQLEx::Report(const char* label) const {
    if (diag_.empty())
        XDBPrint("XDB %s(%d): %s", label, code_, text_.c_str());
    else
        XDBPrint("XDB %s(%d): %s (%s)", label, code_, text_.c_str(), diag_.c_str());
}

namespace {

// Calls fn(key, value_begin, value_end) for each KEY=VALUE attribute of a connection string, the
// key trimmed of blanks; a braced value may hold ';'. Text that is no attribute is passed over.
template <class Fn>
void each_attribute(const std::string& connect, Fn fn) {
    // Each round handles the text up to the next ';'. In "DSN=x; PWD ={se;cret}" the second round
    // first finds the ';' inside the braces, then sees the '{' and moves the end behind the '}',
    // so the value is "{se;cret}".
    size_t pos = 0;
    while (pos < connect.size()) {
        size_t end = connect.find(';', pos);
        const size_t eq = connect.find('=', pos);
        // An '=' behind the next ';' belongs to a later attribute: in "garbage;A=1" the first
        // piece is skipped and A is found in the next round.
        if (eq != std::string::npos && (end == std::string::npos || eq < end)) {
            const size_t value = eq + 1;
            if (value < connect.size() && connect[value] == '{') {
                const size_t brace = connect.find('}', value);
                // A brace that is never closed makes the value run to the end of the string, so
                // masking hides all of the rest.
                end = brace == std::string::npos ? std::string::npos : connect.find(';', brace);
            }
            std::string key = connect.substr(pos, eq - pos);
            key.erase(0, key.find_first_not_of(" \t"));
            // For a key of blanks alone the line above has already emptied it; npos + 1 is then 0,
            // and erasing from there is harmless.
            key.erase(key.find_last_not_of(" \t") + 1);
            fn(key, value, end == std::string::npos ? connect.size() : end);
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
}

}  // namespace

std::string XDBMaskPassword(const std::string& connect) {
    // Text is copied up to the start of a password, then "***", and copying goes on at the value's
    // end. In "DSN=x;pwd=secret;UID=u" the value spans positions 10 to 16, so the output is
    // "DSN=x;pwd=***" and then ";UID=u". All other text keeps its exact form.
    std::string out;
    size_t copied = 0;
    each_attribute(connect, [&](const std::string& key, size_t value, size_t end) {
        if (!is_password_keyword(key.c_str())) return;
        out += connect.substr(copied, value - copied) + "***";
        copied = end;
    });
    return out + connect.substr(copied);
}

std::string XDBConnectValue(const std::string& connect, const char* key) {
    std::string found;
    each_attribute(connect, [&](const std::string& name, size_t value, size_t end) {
        // The first value that is not empty wins: "Database=one;Database=two" gives "one", but
        // "Database=;Database=two" gives "two".
        if (!found.empty() || strcasecmp(name.c_str(), key) != 0) return;
        found = connect.substr(value, end - value);
        found.erase(0, found.find_first_not_of(" \t"));
        found.erase(found.find_last_not_of(" \t") + 1);
        // Braces come off after the blanks around them, so blanks inside the braces stay part of
        // the value.
        if (found.size() >= 2 && found.front() == '{' && found.back() == '}')
            found = found.substr(1, found.size() - 2);
    });
    return found;
}

XDB::XDB() = default;

XDB::~XDB() {
    Close();
}

// Returns the code for a warning or an end of data too, so a caller can still tell SQL_NO_DATA
// from success. Pass the statement if the call was made on one, otherwise the connection's
// diagnostics are read.
SQLRETURN XDB::Check(SQLRETURN rc, SQLHSTMT stmt) const {
    const auto low = static_cast<SQLRETURN>(rc & 0xFFFF);
    if (low == SQL_SUCCESS) return rc;
    if (low == SQL_SUCCESS_WITH_INFO || low == SQL_NO_DATA) {
        SQLSMALLINT type;
        SQLHANDLE handle;
        diag_handle(this, stmt, &type, &handle);
        struct Rec {
            char state[6];
            SQLINTEGER native;
            std::string message;
        };
        // All records are collected before the first is printed, so a sink that makes ODBC calls
        // of its own cannot disturb the reading.
        std::vector<Rec> recs;
        // Diagnostic records are numbered from 1, and the first number without a record ends the
        // loop.
        for (SQLSMALLINT n = 1;; ++n) {
            Rec r{};
            SQLCHAR message[513] = {};
            SQLSMALLINT length = 0;
            const SQLRETURN drc =
                SQLGetDiagRec(type, handle, n, reinterpret_cast<SQLCHAR*>(r.state), &r.native,
                              message, sizeof message, &length);
            if (drc != SQL_SUCCESS && drc != SQL_SUCCESS_WITH_INFO) break;
            r.message = after_prefixes(reinterpret_cast<const char*>(message));
            recs.push_back(std::move(r));
        }
        for (const Rec& r : recs)
            XDBPrint("XDB %s(%d): %s (%s)", check_text(low), static_cast<int>(rc), r.state,
                     r.message.c_str());
        return rc;
    }
    // The exception reads the diagnostics as it is built, before Report hands control to the sink.
    XDBSQLEx ex(this, rc, stmt);
    ex.Report("error");
    throw ex;
}

void XDB::Open(const char* connect, uint32_t flags) {
    // An open connection is kept even if the string differs. To switch databases, call Close
    // first.
    if (IsOpen()) {
        XDB_TRACE("XDB: database already opened");
        return;
    }
    if (g_env == SQL_NULL_HENV) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_env))) {
            // Set back to null so that the next Open tries the allocation again.
            g_env = SQL_NULL_HENV;
            throw XDBEx(XDB_NO_ENVIRONMENT);
        }
        XDB_TRACE("XDB: allocated environment: 0x%lx", reinterpret_cast<unsigned long>(g_env));
        // ODBC requires the version on the environment before a connection handle can be allocated
        // from it.
        Check(SQLSetEnvAttr(g_env, SQL_ATTR_ODBC_VERSION,
                            reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0));
    }
    try {
        OpenSteps(connect, flags);
    } catch (const XDBEx&) {
        // Whatever failed, the connection is not left allocated or half-open.
        Close();
        throw;
    }
}

// The order matters: the cursor library and the login timeout must be set on the handle before it
// connects, while the information calls need a live connection. Any step may throw, and Open then
// cleans up.
void XDB::OpenSteps(const char* connect, uint32_t flags) {
    Check(SQLAllocHandle(SQL_HANDLE_DBC, g_env, &dbc_));
    if (flags & XDB_OPEN_READ_ONLY) SetConnectOption(SQL_ACCESS_MODE, SQL_MODE_READ_ONLY);
    SetConnectOption(SQL_ODBC_CURSORS,
                     (flags & XDB_OPEN_CURSOR_LIBRARY) ? SQL_CUR_USE_ODBC : SQL_CUR_USE_DRIVER);
    // -1 means no timeout was asked for, and the driver's own default stays in force.
    if (login_timeout_ != -1) SetConnectOption(SQL_LOGIN_TIMEOUT, login_timeout_);
    // SQLDriverConnect takes a non-const buffer, so it gets a copy with its terminator.
    std::vector<SQLCHAR> in(connect, connect + strlen(connect) + 1);
    SQLCHAR out[1024] = {};
    SQLSMALLINT out_length = 0;
    Check(SQLDriverConnect(dbc_, nullptr, in.data(), SQL_NTS, out, sizeof out, &out_length,
                           (flags & XDB_OPEN_PROMPT) ? SQL_DRIVER_PROMPT : SQL_DRIVER_NOPROMPT));
    // The driver hands back the completed string, which can include the password, so the trace
    // below passes it through XDBMaskPassword.
    connect_string_ = reinterpret_cast<const char*>(out);
    XDB_TRACE("XDB: connected to %s", XDBMaskPassword(connect_string_).c_str());
    updatable_ = !(flags & XDB_OPEN_READ_ONLY);

    if (GetInfo(SQL_ODBC_API_CONFORMANCE) < SQL_OAC_LEVEL1) throw XDBEx(XDB_CONFORMANCE);
    (void)GetInfo(SQL_ODBC_SQL_CONFORMANCE);
    if (!updatable_) {
        SetConnectOption(SQL_ACCESS_MODE, SQL_MODE_READ_ONLY);
    } else if (!(flags & XDB_OPEN_SKIP_READ_ONLY_CHECK)) {
        char read_only[10];
        GetInfo(SQL_DATA_SOURCE_READ_ONLY, read_only, sizeof read_only);
        // An empty answer is refused just like "Y": unless the caller skips this check, the driver
        // has to say that the source is writable.
        if (read_only[0] == 0 || strcmp(read_only, "Y") == 0) throw XDBEx(XDB_READ_ONLY);
    }
    char dbms[64], version[64];
    GetInfo(SQL_DBMS_NAME, dbms, sizeof dbms);
    GetInfo(SQL_DBMS_VER, version, sizeof version);
    XDB_TRACE("XDB: DBMS '%s', version: %s", dbms, version);
    database_name_ = GetInfoText(SQL_DATABASE_NAME);
    XDB_TRACE("XDB: database name: %s", database_name_.c_str());
    // Fetched once as a bitmap, so Supports can answer without calling the driver.
    Check(SQLGetFunctions(dbc_, SQL_API_ODBC3_ALL_FUNCTIONS, functions_));
    scroll_options_ = GetInfo(SQL_SCROLL_OPTIONS);
    scroll_concurrency_ = GetInfo(SQL_SCROLL_CONCURRENCY);
}

// Can be called at any time, also twice or after a failed Open. Results of the ODBC calls are
// ignored, so it raises no error of its own in the destructor or while another exception is being
// handled.
void XDB::Close() {
    if (dbc_ != SQL_NULL_HDBC) {
        // A connection with an open transaction refuses to disconnect: roll it back first.
        if (in_transaction_) (void)SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        (void)SQLDisconnect(dbc_);
        (void)SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = SQL_NULL_HDBC;
    }
    // A login timeout therefore holds for one connection and has to be set again before the next
    // Open.
    login_timeout_ = -1;
    updatable_ = false;
    connect_string_ = "unknown";
    database_name_ = "unknown";
    memset(functions_, 0, sizeof functions_);
    in_transaction_ = false;
}

void XDB::SetConnectOption(SQLUSMALLINT option, SQLULEN value) {
    Check(SQLSetConnectAttr(dbc_, option, reinterpret_cast<SQLPOINTER>(value), 0));
}

uint32_t XDB::GetInfo(SQLUSMALLINT info) const {
    // Some kinds of information fill just 16 bits; on a little-endian machine the zero start keeps
    // the upper half clear.
    SQLUINTEGER value = 0;
    Check(SQLGetInfo(dbc_, info, &value, sizeof value, nullptr));
    return value;
}

void XDB::GetInfo(SQLUSMALLINT info, char* buf, SQLSMALLINT size) const {
    SQLSMALLINT length = 0;
    // Makes the result an empty string if the driver succeeds without writing anything.
    buf[0] = 0;
    Check(SQLGetInfo(dbc_, info, buf, size, &length));
    if (length == 0) buf[0] = 0;
}

std::string XDB::GetInfoText(SQLUSMALLINT info) const {
    char buf[1024];
    GetInfo(info, buf, sizeof buf);
    return buf;
}

uint32_t XDB::GetConnectAttr(SQLINTEGER attr) const {
    SQLUINTEGER value = 0;
    Check(SQLGetConnectAttr(dbc_, attr, &value, sizeof value, nullptr));
    return value;
}

// After Close the bitmap is all zero, so no function counts as supported.
bool XDB::Supports(SQLUSMALLINT function) const {
    return SQL_FUNC_EXISTS(functions_, function) == SQL_TRUE;
}

void XDB::BeginTrans() {
    if (in_transaction_) throw XDBEx(XDB_IN_TRANSACTION);
    // ODBC has no call that begins a transaction: with autocommit off, the next statement starts
    // one. The flag is set after this has succeeded.
    SetConnectOption(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    in_transaction_ = true;
}

void XDB::EndTrans(SQLSMALLINT completion) {
    if (!in_transaction_) throw XDBEx(XDB_NO_TRANSACTION);
    // The transaction must end before autocommit comes back on, because switching it on commits
    // open work, even when a rollback was asked for. If either call throws, the flag stays set and
    // Close still attempts a rollback.
    Check(SQLEndTran(SQL_HANDLE_DBC, dbc_, completion));
    SetConnectOption(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
    in_transaction_ = false;
}

void XDB::Commit() {
    EndTrans(SQL_COMMIT);
}

void XDB::Rollback() {
    EndTrans(SQL_ROLLBACK);
}
