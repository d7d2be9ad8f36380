// Column descriptions and the text of each row value, by type.
#include "client/vesk/columns.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/bcd.h"
#include "common/dt.h"
#include "platform/carrow/record_holder.h"

namespace {

using Compose = std::function<void(CommServMsg*)>;

// The text that a one-column description gives for the composed value; "(null)" for none.
std::u16string read_value(const char* format, bool wide, const Compose& compose) {
    // Parses a single column, lets compose fill the record's body and reads that column through a
    // RowReader. With a null compose the body gets no value, which is how the tests make
    // unreadable values.
    std::vector<OnlineColumn> columns;
    online_parse_format(columns, 1, format);
    CarrowRecord r;
    if (compose) compose(&r.msg);
    RowReader row(&r.msg);
    const void* text = columns[0].Read(row, wide);
    if (text == nullptr) return u"(null)";
    // Only an 'o' column read wide returns UTF-16; the other types return char text even when wide
    // is asked for, so the cast depends on both conditions.
    if (wide && columns[0].type() == 'o') return static_cast<const char16_t*>(text);
    std::string narrow = static_cast<const char*>(text);
    // Each char is widened by itself, with no code page conversion. Where char is signed, a byte
    // above 0x7F is sign-extended: 0xCF becomes 0xFFCF.
    return std::u16string(narrow.begin(), narrow.end());
}

// Keeps the low byte of each unit, which undoes the widening in read_value, so a case's expected
// text can be a plain char string.
std::string narrow(const std::u16string& w) {
    std::string s;
    for (char16_t c : w)
        s += static_cast<char>(c);
    return s;
}

// Digits, scale and sign must match the column format of the case, as in "d10.2" with 10, 2,
// false, because the value is stored as raw bytes of the size that this precision gives. The
// lambda keeps only the pointer to text, so the text must outlive it; the cases pass literals.
Compose bcd(const char* text, unsigned digits, unsigned scale, bool is_signed) {
    return [=](CommServMsg* m) {
        bcd_prec prec = bcd_make_prec(digits, scale, is_signed);
        uint8_t v[32] = {};
        // A text that does not convert fails here, apart from any mismatch in the column's own
        // output.
        EXPECT_EQ(0u, bcd_from_text(v, prec, text));
        CommServMsgCompose(m, "%", v, static_cast<uint32_t>(bcd_size(prec)));
    };
}

// The arguments are captured by value and the DATETIME is built when the lambda runs; its last
// member stays 0.
Compose datetime(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
    return [=](CommServMsg* m) {
        DATETIME dt{y, mo, d, h, mi, s, 0};
        CommServMsgCompose(m, "t", &dt);
    };
}

// Among the rules fixed here: decimals are padded to the scale (0.25 in "s7.3" gives "0.250"), a
// time of midnight is left out of a 't' text, a year is padded to four digits (999 gives "0999"),
// and an all-zero date gives an empty text. An integer of size 3 gives an empty text, while types
// 'b' and 'x' give a null pointer.
TEST(OnlineColumn, ValueTextsByType) {
    struct Case {
        const char* format;
        Compose compose;
        const char* text;
    } cases[] = {
        {"a", [](CommServMsg* m) { CommServMsgCompose(m, "1", 'X'); }, "X"},
        {"c5", [](CommServMsg* m) { CommServMsgCompose(m, "c", "abcdefghij"); }, "abcde"},
        {"w8", [](CommServMsg* m) { CommServMsgCompose(m, "c", "xy"); }, "xy"},
        {"d10.2", bcd("123.45", 10, 2, false), "123.45"},
        {"d6", bcd("42", 6, 0, false), "42"},
        {"s5.1", bcd("-12.5", 5, 1, true), "-12.5"},
        {"s7.3", bcd("0.25", 7, 3, true), "0.250"},
        {"d16.5", bcd("0.00007", 16, 5, false), "0.00007"},
        {"s26.2", bcd("-123456789012345678901.25", 26, 2, true), "-123456789012345678901.25"},
        {"s26.2", bcd("0", 26, 2, true), "0.00"},
        {"d40.3", bcd("1234567890123456789012345678901234567.891", 40, 3, false),
         "1234567890123456789012345678901234567.891"},
        {"i4", [](CommServMsg* m) { CommServMsgCompose(m, "4", 0x80000000u); }, "-2147483648"},
        {"i1", [](CommServMsg* m) { CommServMsgCompose(m, "1", 0xFF); }, "-1"},
        {"i2", [](CommServMsg* m) { CommServMsgCompose(m, "2", 0xFFFE); }, "-2"},
        {"i4", [](CommServMsg* m) { CommServMsgCompose(m, "4", 0xFFFFFFFDu); }, "-3"},
        {"u1", [](CommServMsg* m) { CommServMsgCompose(m, "1", 0xFF); }, "255"},
        {"u2", [](CommServMsg* m) { CommServMsgCompose(m, "2", 0xFFFF); }, "65535"},
        {"u4", [](CommServMsg* m) { CommServMsgCompose(m, "4", 0xFFFFFFFFu); }, "4294967295"},
        {"i3", [](CommServMsg* m) { CommServMsgCompose(m, "4", 7); }, ""},
        {"t", datetime(2026, 12, 14, 0, 0, 0), "14122026"},
        {"t", datetime(2026, 12, 14, 0, 0, 1), "14122026000001"},
        {"t", datetime(2026, 1, 2, 13, 45, 59), "02012026134559"},
        {"t", datetime(999, 1, 2, 0, 5, 0), "02010999000500"},
        {"t", datetime(0, 0, 0, 0, 0, 0), ""},
        {"o4", [](CommServMsg* m) { CommServMsgCompose(m, "o", u"abc"); }, "abc"},
        {"o2", [](CommServMsg* m) { CommServMsgCompose(m, "o", u"abcdef"); }, "abcd"},
        {"b10", nullptr, "(null)"},
        {"x4", nullptr, "(null)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, narrow(read_value(c.format, false, c.compose))) << c.format;
    }
}

// Without a composed value, texts and times come out empty and numbers as "0". Decimals then have
// no fraction: "d8.2" gives "0", whereas a zero that was really read in "s26.2" gives "0.00" in
// the test above.
TEST(OnlineColumn, UnreadableValuesGiveEmptyOrZero) {
    struct Case {
        const char* format;
        const char* text;
    } cases[] = {{"a", ""},     {"c10", ""}, {"w4", ""}, {"o4", ""}, {"t", ""},
                 {"i4", "0"},   {"u2", "0"}, {"d8.2", "0"}, {"s4", "0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, narrow(read_value(c.format, false, nullptr))) << c.format;
    }
}

// Six Cyrillic letters tell units from bytes: a wide "o3" keeps three UTF-16 units, and "o10" has
// room for all six.
TEST(OnlineColumn, WideTextsStayUtf16AndAreCutToTheSize) {
    auto compose = [](CommServMsg* m) { CommServMsgCompose(m, "o", u"\u041f\u0440\u0438\u0432\u0435\u0442"); };
    EXPECT_EQ(u"\u041f\u0440\u0438", read_value("o3", true, compose));
    EXPECT_EQ(u"\u041f\u0440\u0438\u0432\u0435\u0442", read_value("o10", true, compose));
    // Without wide texts: the ANSI code page (1251), at most twice the size in bytes.
    std::u16string ansi = read_value("o2", false, compose);
    // Size 2 allows 2 * 2 = 4 bytes, and each of these letters takes one byte in the code page, so
    // four of the six letters remain.
    ASSERT_EQ(4u, ansi.size());
    // The mask drops the sign extension that read_value can add when it widens a char.
    EXPECT_EQ(0xCF, ansi[0] & 0xFF);  // "П" in code page 1251
}

// Both columns are read from one RowReader in the order they were composed, once with wide texts
// and once without; the 'c' column gives char text both times.
TEST(OnlineColumn, UnicodeTextsAtAnyAlignment) {
    for (bool wide : {false, true}) {
        std::vector<OnlineColumn> columns;
        online_parse_format(columns, 2, "c5,o5");
        CarrowRecord r;
        CommServMsgCompose(&r.msg, "co", "ab", u"xyz");  // the UTF-16 text begins at an odd offset
        RowReader row(&r.msg);
        EXPECT_STREQ("ab", static_cast<const char*>(columns[0].Read(row, wide)));
        const void* text = columns[1].Read(row, wide);
        if (wide) {
            EXPECT_EQ(u"xyz", std::u16string(static_cast<const char16_t*>(text)));
        } else {
            EXPECT_STREQ("xyz", static_cast<const char*>(text));
        }
    }
}

// Commas and semicolons both separate columns, and spaces around them are ignored. A type written
// without digits, such as 't', has size 0, and a missing scale is 0.
TEST(OnlineColumn, FormatGivesTypesSizesAndScales) {
    std::vector<OnlineColumn> columns;
    EXPECT_EQ(4u, online_parse_format(columns, 4, "c20, d10.2 ;i4,t"));
    ASSERT_EQ(4u, columns.size());
    struct Expect {
        char type;
        uint32_t size, scale;
    } expect[] = {{'c', 20, 0}, {'d', 10, 2}, {'i', 4, 0}, {'t', 0, 0}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expect[i].type, columns[i].type()) << i;
        EXPECT_EQ(expect[i].size, columns[i].size()) << i;
        EXPECT_EQ(expect[i].scale, columns[i].scale()) << i;
    }
}

// The vector's length follows the count asked for, not the format: five columns from four tokens
// still give five entries, the last without a type. A malformed decimal such as "s5.5" loses only
// its own type, whereas an empty token also stops the reading of those after it.
TEST(OnlineColumn, FormatProblemsLeaveColumnsWithoutType) {
    struct Case {
        uint32_t count;
        const char* format;
        std::string types;  // '-' for a column without type
    } cases[] = {
        {5, "c20,d10.2,i4,t", "cdit-"},  // too few: the fifth yields nothing
        {3, "a,,c3", "a--"},             // an empty token ends the list
        {2, "a,c3,i4", "ac"},            // too many: the rest is not read
        {4, "d64,s5.5,d,d0.0", "----"},  // decimals: 1 to 63 digits, fewer decimals than digits
        {0, "a", ""},
    };
    for (const Case& c : cases) {
        std::vector<OnlineColumn> columns;
        online_parse_format(columns, c.count, c.format);
        std::string types;
        // type() is 0 for a column without a type, shown as '-' so that a whole format compares as
        // one string.
        for (const OnlineColumn& col : columns)
            types += col.type() != 0 ? col.type() : '-';
        EXPECT_EQ(c.types, types) << c.format;
    }
}

// Asks for 300 columns and supplies 300 tokens, so the limit itself does the cutting;
// kMaxRowColumns must not exceed 300 for this to hold. The returned count and the vector's length
// must agree.
TEST(OnlineColumn, ColumnsBeyondTheRowArrayAreNotKept) {
    std::string format;
    for (int i = 0; i < 300; ++i)
        format += i == 0 ? "u4" : ",u4";
    std::vector<OnlineColumn> columns;
    EXPECT_EQ(kMaxRowColumns, online_parse_format(columns, 300, format.c_str()));
    EXPECT_EQ(kMaxRowColumns, columns.size());
}

// Both sizes fit in 32 bits but are cut to 65535. An 'o' text read narrow may take twice its size
// in bytes, and 2 * 65535 = 131070 still fits in 32 bits, which 2 * 4000000000 would not.
TEST(OnlineColumn, HugeTextSizesAreBounded) {
    std::vector<OnlineColumn> columns;
    online_parse_format(columns, 2, "c4294967295,o4000000000");
    EXPECT_EQ(65535u, columns[0].size());
    EXPECT_EQ(65535u, columns[1].size());
}

}  // namespace
