// The connection, its failures and diagnostics, the trace switches and the statements, on the
// SQLite ODBC driver (a file in a temporary folder; no driver registration needed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "store/xdb/xstmt.h"

namespace {

// The path goes straight into the DRIVER attribute, so the driver manager loads the library from
// there instead of looking up a registered name.
constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// A sink with switches in a map; printed lines are kept.
class MapSink : public XDBTrace {
  public:
    // Each ask is counted before the lookup, so a test can tell a cached switch from one read
    // again. A missing entry gives back def, which XDBTraceSwitch passes as -1 to recognise a
    // message the sink does not know.
    int GetFlag(const char* format, int def) override {
        ++asked[format];
        auto it = flags.find(format);
        return it == flags.end() ? def : it->second;
    }
    void SetFlag(const char* format, int value) override { flags[format] = value; }
    // A line longer than 2047 characters is cut. The added newline keeps messages apart when a
    // test searches lines.
    void Print(const char* format, va_list args) override {
        char text[2048];
        vsnprintf(text, sizeof text, format, args);
        lines += std::string(text) + "\n";
    }
    std::map<std::string, int> flags;
    std::map<std::string, int> asked;
    std::string lines;
};

// Gives each test its own folder, sink and connection, so no table or trace switch carries over
// from one test to the next.
class XDBTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/meridel-xdb-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        // The sink is installed before the reset: trace sites that cached a value in an earlier
        // test go back to unread and ask this test's sink the next time they are reached.
        XDBSetTrace(&sink_);
        XDBResetTraceFlags();
    }
    void TearDown() override {
        // The connection is closed while the sink is still installed and before the folder holding
        // its database file is deleted.
        db_.Close();
        XDBSetTrace(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // The file need not exist beforehand, because SQLite creates it when the folder is there.
    std::string connect() const {
        return std::string("DRIVER=") + kSqliteDriver + ";Database=" + dir_ + "/x.db";
    }
    // Runs one statement without parameters. A failure leaves as the exception the statement
    // throws, which DriverMessageLosesItsPrefixes catches.
    void run(const char* sql) {
        XStmt s(&db_);
        s.SetSQL(sql);
        s.Execute(false);
    }
    std::string dir_;
    MapSink sink_;
    XDB db_;
};

TEST_F(XDBTest, OpenTwiceAndClose) {
    EXPECT_FALSE(db_.IsOpen());
    EXPECT_EQ("unknown", db_.ConnectString());
    db_.Open(connect().c_str(), 0);
    EXPECT_TRUE(db_.IsOpen());
    EXPECT_TRUE(db_.Updatable());
    EXPECT_NE(std::string::npos, db_.ConnectString().find("x.db"));
    // An unchanged handle after the second Open shows that it returned before allocating anything.
    const SQLHDBC handle = db_.Handle();
    db_.Open(connect().c_str(), 0);  // only traced
    EXPECT_EQ(handle, db_.Handle());
    EXPECT_NE(std::string::npos, sink_.lines.find("XDB: database already opened"));
    db_.Close();
    // The second Close finds no connection handle and just resets the fields to their closed
    // values again.
    db_.Close();
    EXPECT_FALSE(db_.IsOpen());
    EXPECT_EQ("unknown", db_.DatabaseName());
}

TEST_F(XDBTest, FailedOpenLeavesNothingOpen) {
    // A driver that cannot be loaded, and a database file in a folder that does not exist.
    for (std::string bad : {std::string("DRIVER=/nonexistent/driver.so;Database=x"),
                            std::string("DRIVER=") + kSqliteDriver + ";Database=" + dir_ +
                                "/missing/folder/x.db;NoCreat=1"}) {
        SCOPED_TRACE(bad);
        try {
            db_.Open(bad.c_str(), 0);
            ADD_FAILURE() << "opened";
        } catch (const XDBSQLEx& ex) {
            // The code is the raw ODBC return value, while the text is what follows the last ']'
            // of the driver's message, so no bracket may be left in it.
            EXPECT_EQ(SQL_ERROR, ex.Code());
            EXPECT_EQ(std::string::npos, ex.Text().find(']'));
        }
        EXPECT_FALSE(db_.IsOpen());
    }
    // The connection works afterwards.
    db_.Open(connect().c_str(), 0);
    EXPECT_TRUE(db_.IsOpen());
}

TEST_F(XDBTest, TransactionStateErrors) {
    db_.Open(connect().c_str(), 0);
    // With no transaction in progress, EndTrans throws before it makes an ODBC call.
    try {
        db_.Commit();
        ADD_FAILURE();
    } catch (const XDBEx& ex) {
        EXPECT_EQ(1007, ex.Code());
        EXPECT_EQ("transaction not in progress", ex.Text());
    }
    db_.BeginTrans();
    EXPECT_TRUE(db_.InTransaction());
    // The refused second BeginTrans leaves the first transaction in progress, so the Rollback
    // below still has one to end.
    try {
        db_.BeginTrans();
        ADD_FAILURE();
    } catch (const XDBEx& ex) {
        EXPECT_EQ(1006, ex.Code());
    }
    db_.Rollback();
    EXPECT_FALSE(db_.InTransaction());
    // A code without a text of its own is named by its number, whereas code 0 has a text, the
    // empty one.
    EXPECT_EQ("unknown error 1234", XDBEx(1234).Text());
    EXPECT_EQ("", XDBEx(0).Text());
}

TEST_F(XDBTest, DriverMessageLosesItsPrefixes) {
    db_.Open(connect().c_str(), 0);
    try {
        run("select * from no_such_table");
        ADD_FAILURE();
    } catch (const XDBSQLEx& ex) {
        EXPECT_EQ(SQL_ERROR, ex.Code());
        EXPECT_NE(std::string::npos, ex.Text().find("no such table"));
        EXPECT_EQ(std::string::npos, ex.Text().find(']'));
        // The diagnostic runs from "State:" through the native code to the bracketed prefixes cut
        // off the message. It therefore ends with the last of their brackets.
        EXPECT_EQ(0u, ex.Diagnostic().find("State:"));
        EXPECT_NE(std::string::npos, ex.Diagnostic().find("; Origin: ["));
        EXPECT_EQ(']', ex.Diagnostic().back());
    }
    // Check printed the failure once with the label "error".
    EXPECT_NE(std::string::npos, sink_.lines.find("XDB error(-1): "));
}

TEST_F(XDBTest, TraceSwitchesAreReadOncePerSite) {
    // The switch is set to 0 before the first statement runs, so that site caches 0 and stays
    // silent from the start.
    sink_.flags["XDB: executing '%s'"] = 0;
    db_.Open(connect().c_str(), 0);
    // A message missing from the sink is written there as 2 and printed.
    EXPECT_EQ(2, sink_.flags["XDB: connected to %s"]);
    EXPECT_NE(std::string::npos, sink_.lines.find("XDB: connected to "));
    run("create table t (a integer)");
    run("insert into t values (1)");
    EXPECT_EQ(std::string::npos, sink_.lines.find("XDB: executing"));
    // Two statements have run but the sink was asked once: the first stored the value at the call
    // site and the second used it from there.
    EXPECT_EQ(1, sink_.asked["XDB: executing '%s'"]);
    // After the reset the next statement asks again, which brings the count to 2.
    XDBResetTraceFlags();
    run("insert into t values (2)");
    EXPECT_EQ(2, sink_.asked["XDB: executing '%s'"]);
}

// Every keyword the drivers take a password under, in any case; "Password=" used to be shown.
TEST_F(XDBTest, PasswordsAreMaskedInTraces) {
    // The cases cover a key with blanks around it, which keeps those blanks in the output, a
    // braced value holding ';', which is hidden as a whole, and two passwords in one string.
    // PasswordHint stays readable because whole keywords are compared, not their beginnings.
    const std::pair<const char*, const char*> cases[] = {
        {"DSN=x;pwd=secret;UID=u", "DSN=x;pwd=***;UID=u"},
        {"DSN=x; PWD ={se;cret}", "DSN=x; PWD =***"},
        {"Driver=d;Password=secret;Port=5", "Driver=d;Password=***;Port=5"},
        {"Driver=d;PASSWORD={a;b};password=c", "Driver=d;PASSWORD=***;password=***"},
        {"DRIVER=d;Database=f;PasswordHint=x", "DRIVER=d;Database=f;PasswordHint=x"},
    };
    for (const auto& [connect, shown] : cases)
        EXPECT_EQ(shown, XDBMaskPassword(connect)) << connect;
}

// An attribute's value: any case of its key, blanks and braces off, the first of two, a braced
// value holding ';'.
TEST(XDBConnectValueTest, ValuesOfAttributes) {
    // A key that merely starts with the wanted one, such as DatabaseName, does not match. A
    // missing key and text without '=' both give an empty value.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"DRIVER=SQLite3;Database=/d/m.db", "database", "/d/m.db"},
        {"Driver = x ; DATABASE = a b ;", "Database", "a b"},
        {"Driver=x;Database={/d;e/m.db};Port=5", "Database", "/d;e/m.db"},
        {"Database=one;Database=two", "Database", "one"},
        {"DSN=x;DatabaseName=y", "Database", ""},
        {"garbage", "Database", ""},
    };
    for (const auto& [connect, key, value] : cases)
        EXPECT_EQ(value, XDBConnectValue(connect, key)) << connect;
}

TEST_F(XDBTest, PreparedOnceUntilTheTextChanges) {
    db_.Open(connect().c_str(), 0);
    run("create table t (a integer, b varchar(10))");
    XQuery insert(&db_);
    insert.SetSQL("insert into t values (?, ?)", "a:i, b:c10");
    // Each pass writes new values into the same two parameter columns and executes the same text,
    // giving the rows (1, v1), (2, v2) and (3, v3).
    for (int i = 1; i <= 3; ++i) {
        insert.Params()[0].SetLong(i);
        insert.Params()[1].SetString(("v" + std::to_string(i)).c_str());
        insert.Execute(true);
        EXPECT_EQ(1, insert.RowCount());
    }
    XSelectQuery select(&db_);
    select.SetSQL("select a, b from t where a >= ? order by a", "a:i, b:c10", "low:i");
    select.Params()[0].SetLong(2);
    // With low = 2 the rows are 2 and 3. OpenFirst already stands on row 2, so the first Fetch
    // reaches 3 and the second one the end.
    select.OpenFirst(true, XCURSOR_FORWARD_ONLY);
    EXPECT_FALSE(select.IsEOF());
    EXPECT_FALSE(select.IsBOF());
    EXPECT_EQ(2, select.Cols()[0].GetLong());
    EXPECT_STREQ("v2", select.Cols()[1].GetString());
    select.Fetch();
    EXPECT_EQ(3, select.Cols()[0].GetLong());
    select.Fetch();
    EXPECT_TRUE(select.IsEOF());
    // Executed again with other values, after cursors closed early.
    for (int low : {3, 1, 2, 3}) {
        // Rows come ordered by a from low upwards, so the first row must equal low. A value left
        // over from the previous execution would show up here.
        select.Params()[0].SetLong(low);
        select.OpenFirst(true, XCURSOR_FORWARD_ONLY);
        ASSERT_FALSE(select.IsEOF()) << low;
        EXPECT_EQ(low, select.Cols()[0].GetLong());
        select.CloseCursor();
    }
    // No row has a >= 9, and an empty result counts as both before the beginning and past the end.
    select.Params()[0].SetLong(9);
    select.OpenFirst(true, XCURSOR_FORWARD_ONLY);
    EXPECT_TRUE(select.IsEOF());
    EXPECT_TRUE(select.IsBOF());
    // A new text gets a new handle.
    select.SetSQL("select count(*) from t", "n:u", nullptr);
    // SetSQL alone already gives up the old handle; none exists until the statement is opened
    // again.
    EXPECT_EQ(SQL_NULL_HSTMT, select.Handle());
    select.OpenFirst(true, XCURSOR_FORWARD_ONLY);
    EXPECT_EQ(3, select.Cols()[0].GetLong());
}

TEST_F(XDBTest, CursorTypeTheDriverLacksFailsBeforeExecuting) {
    db_.Open(connect().c_str(), 0);
    XSelectQuery q(&db_);
    q.SetSQL("select 1", "n:i", nullptr);
    struct Case {
        int type;
        SQLUINTEGER bit;
        const char* text;
    };
    const Case cases[] = {
        {XCURSOR_STATIC, SQL_SO_STATIC, "Static cursors are not supported by the driver"},
        {XCURSOR_KEYSET, SQL_SO_KEYSET_DRIVEN, "Keyset cursors are not supported by the driver"},
        {XCURSOR_DYNAMIC, SQL_SO_DYNAMIC, "Dynamic cursors are not supported by the driver"},
    };
    for (const Case& c : cases) {
        // A cursor type the driver does offer is passed over, so what this test checks depends on
        // the scroll options read when the connection was opened.
        if (db_.ScrollOptions() & c.bit) continue;
        try {
            q.Open(false, c.type);
            ADD_FAILURE();
        } catch (const XDBEx& ex) {
            EXPECT_EQ(c.text, ex.Text());
        }
    }
}

}  // namespace
