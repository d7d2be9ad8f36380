// The ODBC access library: one connection class (XDB) over the ODBC 3 driver manager, the two
// exception classes that carry its failures (XDBEx, XDBSQLEx) and a replaceable trace sink
// (XDBTrace) whose messages are switched one by one. Every ODBC failure is thrown; nothing here
// returns an error code. One thread uses the library; the environment handle, the sink and the
// switches are process-wide and unlocked. Statements and column lists: xstmt.h, xcol.h.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdarg>
#include <cstdint>
#include <string>

// The trace sink. The key of a switch is the message's format string itself.
class XDBTrace {
  public:
    virtual ~XDBTrace() = default;
    // The stored switch of format, or def when there is none.
    virtual int GetFlag(const char* format, int def) = 0;
    virtual void SetFlag(const char* format, int value) = 0;
    virtual void Print(const char* format, va_list args) = 0;
};

// The default sink: switches in section "TRACE" of a profile file ("XDB.ini" in the working
// folder unless changed), messages on standard output.
class XDBTraceImpl : public XDBTrace {
  public:
    int GetFlag(const char* format, int def) override;
    void SetFlag(const char* format, int value) override;
    void Print(const char* format, va_list args) override;
};

// Installs sink (owned by the caller), or with null the library's own default sink.
void XDBSetTrace(XDBTrace* sink);
// The profile file of XDBTraceImpl.
void XDBSetTraceFile(const char* path);
// Sets every registered switch back to "read from the sink".
void XDBResetTraceFlags();
// Prints through the sink unconditionally.
void XDBPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A trace call site's switch: -2 unregistered, -1 to be read, 0 off, else on.
int XDBTraceSwitch(int* site, const char* format);
void XDBTracePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints the message when its switch is on (a format missing from the sink is written there as
// 2 and is on). The format must be a string literal.
#define XDB_TRACE(format, ...)                                                           \
    do {                                                                                 \
        static int xdb_site = -2;                                                        \
        if (xdb_site != 0 && XDBTraceSwitch(&xdb_site, format))                          \
            XDBTracePrint(format __VA_OPT__(, ) __VA_ARGS__);                            \
    } while (0)

// Codes of XDBEx.
inline constexpr int XDB_NOT_IMPLEMENTED = 1001;
inline constexpr int XDB_NO_ENVIRONMENT = 1002;
inline constexpr int XDB_CONFORMANCE = 1003;
inline constexpr int XDB_GRAMMAR = 1004;
inline constexpr int XDB_READ_ONLY = 1005;
inline constexpr int XDB_IN_TRANSACTION = 1006;
inline constexpr int XDB_NO_TRANSACTION = 1007;

// A failure of the library: a code of the table above with its text, or code 0 and a formatted
// text. Thrown by value, caught by reference.
class XDBEx {
  public:
    explicit XDBEx(int code);
    // Code 0; the text formatted (at most 1023 characters).
    explicit XDBEx(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual ~XDBEx() = default;
    // Prints "XDB error: %s (%s)" with label and text through the sink.
    virtual void Report(const char* label) const;
    int Code() const { return code_; }
    const std::string& Text() const { return text_; }

  protected:
    XDBEx() = default;
    int code_ = 0;
    std::string text_;
};

class XDB;

// An ODBC failure: the code is the SQLRETURN, the text the driver's message without its bracketed
// prefixes, the diagnostic "State:%5s; Native: %d[; Origin: <prefixes>]".
class XDBSQLEx : public XDBEx {
  public:
    XDBSQLEx(const XDB* db, SQLRETURN rc, SQLHSTMT stmt);
    void Report(const char* label) const override;
    const std::string& Diagnostic() const { return diag_; }
    // The SQLSTATE of the failure ("" when unknown).
    const std::string& State() const { return state_; }
    // The failure lost the connection to the database: a connection exception (SQLSTATE class
    // 08), or a connection that the driver reports dead after the failure
    // (SQL_ATTR_CONNECTION_DEAD), whatever state the server gave on its way out.
    bool ConnectionLost() const { return connection_lost_; }

  private:
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    std::string diag_;
    std::string state_;
    bool connection_lost_ = false;
};

// Flags of XDB::Open.
inline constexpr uint32_t XDB_OPEN_READ_ONLY = 1;
inline constexpr uint32_t XDB_OPEN_CURSOR_LIBRARY = 2;
inline constexpr uint32_t XDB_OPEN_PROMPT = 4;
inline constexpr uint32_t XDB_OPEN_SKIP_READ_ONLY_CHECK = 8;

// One database connection.
class XDB {
  public:
    XDB();
    virtual ~XDB();
    XDB(const XDB&) = delete;
    XDB& operator=(const XDB&) = delete;

    // Connects with the connection string. Opening an open connection only traces. Throws on
    // failure, and then nothing stays allocated or connected.
    void Open(const char* connect, uint32_t flags);
    // Disconnects and resets; safe when closed.
    void Close();
    // Returns rc for success, success-with-info and no-data (printing the diagnostic records of
    // the last two); throws XDBSQLEx for anything else.
    SQLRETURN Check(SQLRETURN rc, SQLHSTMT stmt = SQL_NULL_HSTMT) const;

    void SetConnectOption(SQLUSMALLINT option, SQLULEN value);
    uint32_t GetInfo(SQLUSMALLINT info) const;
    void GetInfo(SQLUSMALLINT info, char* buf, SQLSMALLINT size) const;
    std::string GetInfoText(SQLUSMALLINT info) const;
    uint32_t GetConnectAttr(SQLINTEGER attr) const;
    bool Supports(SQLUSMALLINT function) const;

    void BeginTrans();
    void Commit();
    void Rollback();
    bool InTransaction() const { return in_transaction_; }

    bool IsOpen() const { return dbc_ != SQL_NULL_HDBC; }
    SQLHDBC Handle() const { return dbc_; }
    void SetLoginTimeout(int32_t seconds) { login_timeout_ = seconds; }
    uint32_t ScrollOptions() const { return scroll_options_; }
    bool Updatable() const { return updatable_; }
    const std::string& ConnectString() const { return connect_string_; }
    const std::string& DatabaseName() const { return database_name_; }

  private:
    void OpenSteps(const char* connect, uint32_t flags);
    void EndTrans(SQLSMALLINT completion);

    SQLHDBC dbc_ = SQL_NULL_HDBC;
    int32_t login_timeout_ = -1;
    bool updatable_ = false;
    std::string connect_string_ = "unknown";
    std::string database_name_ = "unknown";
    uint32_t scroll_options_ = 0;
    uint32_t scroll_concurrency_ = 0;
    SQLUSMALLINT functions_[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE] = {};
    bool in_transaction_ = false;
};

// The connection string with the value of every password attribute (PWD or Password, in any
// case) replaced by asterisks: what any log line shows of a connection string.
std::string XDBMaskPassword(const std::string& connect);

// The value of the first attribute key (in any case) of a connection string, blanks and braces
// around it taken off; "" when there is none.
std::string XDBConnectValue(const std::string& connect, const char* key);
