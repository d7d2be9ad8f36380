// Column values and column lists: descriptor parsing, the type table, setters and getters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "store/xdb/xcol.h"
#include "store/xdb/xdb.h"

namespace {

// A sink that keeps every printed line and answers every switch with "on".
class QuietSink : public XDBTrace {
  public:
    // Returns 0 whatever the flag's name, and SetFlag drops its value, so nothing a test does
    // changes the answer.
    int GetFlag(const char*, int) override { return 0; }
    void SetFlag(const char*, int) override {}
    void Print(const char* format, va_list args) override {
        char text[2048];
        // A message longer than 2047 characters is cut to fit, so keep expected texts below that.
        vsnprintf(text, sizeof text, format, args);
        lines += std::string(text) + "\n";
    }
    std::string lines;
};

// Installs the sink for the length of one test. TearDown takes it out again because XDBSetTrace
// gets only the address of sink_, which dies with the fixture.
class XColTest : public ::testing::Test {
  protected:
    void SetUp() override { XDBSetTrace(&sink_); }
    void TearDown() override { XDBSetTrace(nullptr); }
    // The failure text of parsing descriptor, or "" when it parses.
    std::string parse_error(const char* descriptor) {
        try {
            list_.Parse(XCOL_PARAM, descriptor);
        } catch (const XDBEx& ex) {
            // A failed Parse must leave no columns behind, even when earlier entries were good, as
            // in "a:u b:c5 c".
            EXPECT_EQ(0, list_.Count());
            return ex.Text();
        }
        return "";
    }
    QuietSink sink_;
    XColList list_{nullptr};
};

TEST_F(XColTest, SeparatorsAndNames) {
    // Blanks, tabs, line ends and commas separate entries in any mixture, and a comma at the end
    // does not add a third column.
    for (const char* d : {"id:u, rev:u", "id:u,rev:u", "  id:u\trev:u \n", "id:u , \r rev:u,"}) {
        SCOPED_TRACE(d);
        list_.Parse(XCOL_PARAM, d);
        ASSERT_EQ(2, list_.Count());
        EXPECT_EQ("id", list_[0].Name());
        EXPECT_EQ("rev", list_[1].Name());
    }
    // The name may be empty as long as the colon is there. Each Parse replaces the former columns,
    // so the count goes from 2 to 1 and not to 3.
    list_.Parse(XCOL_PARAM, ":c10");
    ASSERT_EQ(1, list_.Count());
    EXPECT_EQ("", list_[0].Name());
    // An empty or null descriptor is a valid list without columns, not an error.
    list_.Parse(XCOL_PARAM, "");
    EXPECT_EQ(0, list_.Count());
    list_.Parse(XCOL_PARAM, nullptr);
    EXPECT_EQ(0, list_.Count());
}

TEST_F(XColTest, TypeTable) {
    struct Case {
        const char* entry;
        int kind;
        SQLSMALLINT sql;
        SQLULEN size;
        SQLSMALLINT digits;
        SQLLEN buffer;
    };
    // Length 255 is the last one with the plain variable type; 256 switches to the long type. The
    // buffer of a character column has room for a terminator (255 + 1 = 256), a binary one has
    // none (255), and a wide one counts two bytes a unit: (255 + 1) * 2 = 512. d10.2 takes 10 + 3
    // = 13 bytes.
    const Case cases[] = {
        {"x:c255", XVAL_CHAR, SQL_VARCHAR, 255, 0, 256},
        {"x:c256", XVAL_CHAR, SQL_LONGVARCHAR, 256, 0, 257},
        {"x:b255", XVAL_BINARY, SQL_VARBINARY, 255, 0, 255},
        {"x:b256", XVAL_BINARY, SQL_LONGVARBINARY, 256, 0, 256},
        {"x:o255", XVAL_WIDE, SQL_WVARCHAR, 255, 0, 512},
        {"x:o256", XVAL_WIDE, SQL_WLONGVARCHAR, 256, 0, 514},
        {"x:d10.2", XVAL_DECIMAL, SQL_DECIMAL, 10, 2, 13},
        {"x:u", XVAL_LONG, SQL_INTEGER, 0, 0, 0},
        {"x:i4", XVAL_LONG, SQL_INTEGER, 0, 0, 0},
        {"x:r", XVAL_DOUBLE, SQL_DOUBLE, 0, 0, 0},
        {"x:t", XVAL_TIMESTAMP, SQL_TIMESTAMP, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        list_.Parse(XCOL_RESULT, c.entry);
        // Taken anew in each round, since Parse has just refilled the list.
        const XCol& col = list_[0];
        EXPECT_EQ(c.kind, col.ValueKind());
        EXPECT_EQ(c.sql, col.SqlType());
        EXPECT_EQ(c.size, col.ColumnSize());
        EXPECT_EQ(c.digits, col.DecimalDigits());
        EXPECT_EQ(c.buffer, col.BufferLength());
    }
}

TEST_F(XColTest, BadDescriptors) {
    struct Case {
        const char* descriptor;
        const char* error;
    };
    // The message quotes only the entry at fault, so the last case names 'c' and not the whole
    // descriptor. "d10." lacks the second number and "d.2" the first, while "d0.2" has both and
    // fails on its size instead.
    const Case cases[] = {
        {"id", "cannot init XCol with 'id' - no columnType"},
        {"id:", "cannot init XCol with 'id:' - empty columnType"},
        {":", "cannot init XCol with ':' - empty columnType"},
        {"a:c", "cannot init XCol with 'a:c' - incorrect length after c"},
        {"a:c0", "cannot init XCol with 'a:c0' - incorrect length after c"},
        {"a:o0", "cannot init XCol with 'a:o0' - incorrect length after o"},
        {"a:b", "cannot init XCol with 'a:b' - incorrect length after b"},
        {"a:d10", "cannot init XCol with 'a:d10' - incorrect N,M after d"},
        {"a:d.2", "cannot init XCol with 'a:d.2' - incorrect N,M after d"},
        {"a:d10.", "cannot init XCol with 'a:d10.' - incorrect N,M after d"},
        {"a:d0.2", "cannot init XCol with 'a:d0.2' - zero columnSize"},
        {"a:x5", "cannot init XCol with 'a:x5' - unknown columnType"},
        {"a:u b:c5 c", "cannot init XCol with 'c' - no columnType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptor);
        EXPECT_EQ(c.error, parse_error(c.descriptor));
    }
    // The failures were also printed to the trace, not only thrown; the sink has gathered the
    // lines of all cases above.
    EXPECT_NE(std::string::npos, sink_.lines.find("XDB error: cannot init XColList ("));
    std::string many;
    // Makes c0 to c128, which is 129 entries and one more than allowed. This message quotes the
    // whole descriptor, so the expected text is built from it.
    for (int i = 0; i < 129; ++i)
        many += "c" + std::to_string(i) + ":u ";
    EXPECT_EQ("too many cols in '" + many + "' - 128 allowed", parse_error(many.c_str()));
    // Cuts the text where the last entry starts, which leaves c0 to c127 and a harmless blank at
    // the end.
    many.resize(many.rfind("c128:u"));  // 128 entries fit
    EXPECT_EQ("", parse_error(many.c_str()));
    EXPECT_EQ(128, list_.Count());
}

TEST_F(XColTest, TimestampFromText) {
    struct Case {
        const char* text;
        int year, month, day, hour, minute, second;
        SQLLEN indicator;
    };
    // The text is day, month, year, then optionally hour, minute, second: "01022003" is 1 February
    // 2003. Blanks before a number are skipped. The indicator 16 is the size of
    // SQL_TIMESTAMP_STRUCT, six 2-byte fields and a 4-byte fraction; empty text makes the column
    // null.
    const Case cases[] = {
        {"01022003", 2003, 2, 1, 0, 0, 0, 16},
        {"01022003123456", 2003, 2, 1, 12, 34, 56, 16},
        {" 1 2 2003", 2003, 2, 1, 0, 0, 0, 16},
        {"", 0, 0, 0, 0, 0, 0, SQL_NULL_DATA},
    };
    list_.Parse(XCOL_PARAM, "m:t");
    XCol& col = list_[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        col.SetString(c.text);
        EXPECT_EQ(c.indicator, col.Indicator());
        // A null column has no time to read, so the zeros of that case are not compared.
        if (c.indicator == SQL_NULL_DATA) continue;
        SQL_TIMESTAMP_STRUCT t;
        col.GetTime(&t);
        EXPECT_EQ(c.year, t.year);
        EXPECT_EQ(c.month, t.month);
        EXPECT_EQ(c.day, t.day);
        EXPECT_EQ(c.hour, t.hour);
        EXPECT_EQ(c.minute, t.minute);
        EXPECT_EQ(c.second, t.second);
    }
    // The first text ends before the year, the second has an hour without minute and second: the
    // time part must be complete or absent.
    for (const char* bad : {"0102", "01022003 12"}) {
        SCOPED_TRACE(bad);
        try {
            col.SetString(bad);
            // Reached only when SetString accepts the bad text; without it a missing exception
            // would pass unnoticed.
            ADD_FAILURE();
        } catch (const XDBEx& ex) {
            EXPECT_EQ(std::string("XCol::SetString - incorrect DATETIME field value: '") + bad + "'",
                      ex.Text());
        }
    }
}

TEST_F(XColTest, TimestampToText) {
    list_.Parse(XCOL_RESULT, "m:t");
    XCol& col = list_[0];
    struct Case {
        SQL_TIMESTAMP_STRUCT t;
        const char* text;
    };
    // The first value comes back as empty text, not as "01011980". For the others midnight leaves
    // out the time, giving 8 characters, and any other time gives 14.
    const Case cases[] = {
        {{1980, 1, 1, 0, 0, 0, 500}, ""},
        {{2003, 2, 1, 0, 0, 0, 0}, "01022003"},
        {{2003, 2, 1, 12, 34, 56, 0}, "01022003123456"},
    };
    for (const Case& c : cases) {
        col.SetTime(c.t);
        EXPECT_STREQ(c.text, col.GetString());
    }
}

TEST_F(XColTest, SettersAndGettersCheckKindAndNull) {
    // One column of each value kind. The references point into list_, so they hold only until the
    // next Parse.
    list_.Parse(XCOL_PARAM, "n:u, s:c5, w:o3, b:b4, r:r, d:d6.2");
    XCol &n = list_[0], &s = list_[1], &w = list_[2], &b = list_[3], &r = list_[4], &d = list_[5];
    n.SetLong(-7);
    EXPECT_EQ(-7, n.GetLong());
    EXPECT_STREQ("-7", n.GetString());
    s.SetString("abcdefgh");  // cut to the column, never past its buffer
    EXPECT_STREQ("abcde", s.GetString());
    // Five units go into a column of three, so the text is cut to "xyz", as with the character
    // column above.
    w.SetUnicode(u"xyzzy");
    EXPECT_EQ(std::u16string(u"xyz"), std::u16string(w.GetUnicode()));
    b.SetBinary("\x01\x02\x03", 3);
    // The indicator holds the bytes stored, 3, and not the column's size of 4.
    EXPECT_EQ(3, b.Indicator());
    char out[4] = {};
    b.GetBinary(out, 3);
    EXPECT_EQ(0, memcmp(out, "\x01\x02\x03", 3));
    // The leading number counts and the rest is ignored. 2.5 has an exact binary form, so
    // comparing for equality is sound.
    r.SetString("2.5abc");
    EXPECT_EQ(2.5, r.GetDouble());
    d.SetString("1234.56");
    EXPECT_STREQ("1234.56", d.GetString());

    // Runs call and returns the text of the XDBEx it throws, or "" when it throws none, so a
    // missing error fails the comparison.
    auto error = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const XDBEx& ex) {
            return ex.Text();
        }
        return "";
    };
    // The number in the message is the kind the column has, not the one wanted: 1 for s, 4 for n,
    // 2 for b.
    EXPECT_EQ("XCol::SetLong - incorrect valType 1", error([&] { s.SetLong(1); }));
    EXPECT_EQ("XCol::SetUnicode - incorrect valType 4", error([&] { n.SetUnicode(u"a"); }));
    EXPECT_EQ("XCol::GetUnicode - incorrect valType 1", error([&] { s.GetUnicode(); }));
    EXPECT_EQ("XCol::GetString - incorrect valType 2", error([&] { b.GetString(); }));
    // Binary data that is too long is refused, not cut like text: 5 bytes do not go into b4.
    EXPECT_NE("", error([&] { b.SetBinary("12345", 5); }));
    // Asks for 4 bytes of a value set with 3; the column's size of 4 does not make that valid.
    EXPECT_NE("", error([&] { b.GetBinary(out, 4); }));
    // Reading a null column throws instead of giving 0 or empty text, and the message names the
    // column.
    n.SetNull();
    EXPECT_EQ("attemp to GetLong from null column n", error([&] { n.GetLong(); }));
    s.SetNull();
    EXPECT_EQ("attemp to GetString from null column s", error([&] { s.GetString(); }));
}

}  // namespace
