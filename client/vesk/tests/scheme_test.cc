// Reading the table scheme's reply into the tree the host reads in place, and walking it.
#include "client/vesk/scheme.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/vesk/report.h"
#include "platform/carrow/record_holder.h"

namespace {

using SchemePtr = std::unique_ptr<TableScheme, void (*)(TableScheme*)>;

// Composes a reply with the caller's function, reads it into a tree and hands that tree to the
// test. The message r ends with this call while the tests use the tree afterwards, so names and
// types in the tree must not point into the message.
SchemePtr read(const std::function<void(CommServMsg*)>& compose) {
    CarrowRecord r;
    compose(&r.msg);
    // A failed read gives null, and unique_ptr does not call its deleter for null, so
    // veskCloseScheme runs just for a tree that was really made.
    return SchemePtr(vesk_read_scheme(&r.msg), veskCloseScheme);
}

// A null error becomes an empty string, so a missing error shows as a failed comparison instead of
// a std::string built from null.
std::string error_text() {
    const char* e = veskGetReplyError();
    return e != nullptr ? e : "";
}

// The reply is depth first: version and table count, then for each table its name and column
// count, directly followed by that many name and type pairs.
TEST(TableScheme, TablesAndColumnsInReplyOrder) {
    SchemePtr s = read([](CommServMsg* m) {
        CommServMsgCompose(m, "44", 80, 3);
        CommServMsgCompose(m, "c4", "Quote", 2);
        CommServMsgCompose(m, "cc", "id", "u4");
        CommServMsgCompose(m, "cc", "price", "d12.2");
        // A table without columns stands between two that have some: a reader that took even one
        // column for it would consume the head of Trade and shift everything after it.
        CommServMsgCompose(m, "c4", "Empty", 0);
        CommServMsgCompose(m, "c4", "Trade", 1);
        CommServMsgCompose(m, "cc", "when", "t");
    });
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(80u, s->version);
    ASSERT_EQ(3u, s->tablesCount);
    DSTable* quote = veskGetTable(s.get(), 0);
    EXPECT_STREQ("Quote", quote->name);
    ASSERT_EQ(2u, quote->columnsCount);
    EXPECT_STREQ("price", veskTableGetColumn(quote, 1)->name);
    EXPECT_STREQ("d12.2", veskTableGetColumn(quote, 1)->type);
    // The index equal to the count and a negative index both give null.
    EXPECT_EQ(nullptr, veskTableGetColumn(quote, 2));
    EXPECT_EQ(nullptr, veskTableGetColumn(quote, -1));
    DSTable* empty = veskGetTable(s.get(), 1);
    EXPECT_EQ(0u, empty->columnsCount);
    EXPECT_EQ(nullptr, veskTableGetColumn(empty, 0));
    EXPECT_STREQ("t", veskTableGetColumn(veskGetTable(s.get(), 2), 0)->type);
    EXPECT_EQ(nullptr, veskGetTable(s.get(), 3));
    EXPECT_EQ(nullptr, veskGetTable(s.get(), -1));
    EXPECT_EQ(nullptr, veskGetTable(nullptr, 0));
}

// Zero tables is a valid answer: the scheme is not null, which tells it apart from a failed read.
TEST(TableScheme, NoTablesGivesAnEmptyScheme) {
    SchemePtr s = read([](CommServMsg* m) { CommServMsgCompose(m, "44", 80, 0); });
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0u, s->tablesCount);
    EXPECT_EQ(nullptr, veskGetTable(s.get(), 0));
}

// Of 70 name characters the first 63 stay, of 40 type characters the first 31. The cut is no
// error, and the reading goes on with the next field.
TEST(TableScheme, LongNamesAndTypesAreCutToTheirFields) {
    const std::string long_name(70, 'n');
    const std::string long_type(40, 't');
    SchemePtr s = read([&](CommServMsg* m) {
        CommServMsgCompose(m, "44", 1, 1);
        CommServMsgCompose(m, "c4", long_name.c_str(), 1);
        CommServMsgCompose(m, "cc", long_name.c_str(), long_type.c_str());
    });
    ASSERT_NE(nullptr, s);
    DSTable* t = veskGetTable(s.get(), 0);
    EXPECT_EQ(std::string(63, 'n'), t->name);
    EXPECT_EQ(std::string(63, 'n'), t->columns[0].name);
    EXPECT_EQ(std::string(31, 't'), t->columns[0].type);
}

// Each reply breaks off at a different depth. The indexes in the messages count from 0: with two
// tables announced and one present, table 1 is the one that fails.
TEST(TableScheme, FailuresGiveNullWithTheReason) {
    struct Case {
        std::function<void(CommServMsg*)> compose;
        const char* error;
    } cases[] = {
        {[](CommServMsg* m) { CommServSetReplyError(m, "nobody holds the address"); },
         "OpenScheme cannot get scheme - 'nobody holds the address'"},
        {[](CommServMsg* m) { CommServMsgCompose(m, "4", 80); },
         "OpenScheme cannot parse version, tablesCount"},
        {[](CommServMsg* m) {
             CommServMsgCompose(m, "44", 80, 2);
             CommServMsgCompose(m, "c4", "Quote", 0);
         },
         "ParseTables cannot parse name, columnsCount for table 1"},
        {[](CommServMsg* m) {
             CommServMsgCompose(m, "44", 80, 1);
             CommServMsgCompose(m, "c4", "Quote", 3);
             CommServMsgCompose(m, "cc", "id", "u4");
         },
         "ParseColumn cannot parse name, format for column Quote.1"},
        // Counts far beyond the body never size an allocation.
        {[](CommServMsg* m) { CommServMsgCompose(m, "44", 80, 0xFFFFFFFFu); },
         "ParseTables cannot parse name, columnsCount for table 0"},
        {[](CommServMsg* m) {
             CommServMsgCompose(m, "44", 80, 1);
             CommServMsgCompose(m, "c4", "Quote", 0xFFFFFFFFu);
         },
         "ParseColumn cannot parse name, format for column Quote.0"},
    };
    for (const Case& c : cases) {
        // Cleared before each case, so that a text left by the case before cannot pass for this
        // one's.
        vesk_clear_error();
        EXPECT_EQ(nullptr, read(c.compose)) << c.error;
        EXPECT_EQ(c.error, error_text());
    }
}

TEST(TableScheme, ALongReasonIsCutToTheErrorText) {
    const std::string reason(3000, 'r');
    EXPECT_EQ(nullptr, read([&](CommServMsg* m) { CommServSetReplyError(m, reason.c_str()); }));
    const std::string text = error_text();
    // The cut takes the end of the text, closing quote included, and the start that names the
    // failing step stays.
    EXPECT_EQ(kLibraryErrorSize - 1, text.size());
    EXPECT_EQ(0u, text.rfind("OpenScheme cannot get scheme - 'rrr", 0));
}

// The digits are day, month, year, then hour, minute, second. The third field of SYSTEMTIME is the
// day of the week, which stays 0 although 14 December 2026 is a Monday. A time that is not
// complete gives all zeros, not the date alone.
TEST(StringToDateTime, ReadsDateOrDateAndTime) {
    struct Case {
        const char* text;
        SYSTEMTIME expect;
    } cases[] = {
        {"14122026", {2026, 12, 0, 14, 0, 0, 0, 0}},
        {"14122026103005", {2026, 12, 0, 14, 10, 30, 5, 0}},
        {"1412202610", {}},    // four numbers
        {"141220261030", {}},  // five numbers
        {"", {}},
        {"garbage", {}},
    };
    for (const Case& c : cases) {
        SYSTEMTIME t;
        // Filled with a pattern first, so a field the function leaves unwritten differs from the
        // expected zeros, also for text it cannot read.
        memset(&t, 0x55, sizeof t);
        veskStringToDateTime(c.text, &t);
        EXPECT_EQ(0, memcmp(&t, &c.expect, sizeof t)) << c.text;
    }
    veskStringToDateTime(nullptr, nullptr);  // nothing happens
}

}  // namespace
