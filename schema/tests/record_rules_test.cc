// The rules every table's routines follow: text cutting and checks in parse, normalisation in
// check, clear and emptiness, the hash's units, the diff's masks, init groups a table lacks, and
// the key bytes and order of integers, date-times and characters.

#include <cstring>
#include <memory>
#include <string>

#include "schema/tests/record_testing.h"
#include "testing/rc.h"

namespace {

// One cut: `sent` characters or units go into the message and `kept` of them must be stored.
// `kept` is the smaller of `sent` and the column's len, because the last place in the column
// belongs to the terminator: 13 characters sent to ISIN, whose len is 12, leave 12.
struct CutCase {
    const table_desc* table;
    const char* column;
    size_t sent;  // characters or units in the message
    size_t kept;  // characters or units stored
};

TEST(RecordParse, CutsLongTextsWithoutError) {
    const CutCase cases[] = {
        {&Issue_desc, "ISIN", 12, 12},
        {&Issue_desc, "ISIN", 13, 12},
        {&RepoQuotes_desc, "list_issues", 300, 255},
        {&Event_desc, "in_msg", 256, 255},
        {&Event_desc, "firm", 0, 0},
        {&Firm_desc, "full_name", 300, 255},
        {&News_desc, "body", 5000, 4095},
        {&News_desc, "subject", 80, 80},
        {&ReplReg_desc, "item_value", 4096, 4095},
    };
    for (const CutCase& c : cases) {
        const table_desc& t = *c.table;
        const field_desc& f = column(t, c.column);
        SCOPED_TRACE(std::string(t.name) + "." + c.column + " sent " + std::to_string(c.sent));
        // The other columns keep random values, so a parser that stopped reading a long text at
        // its len would take the surplus characters for the next column and fail the comparison
        // below.
        const Record src = random_record(t, 1);
        Bytes body;
        if (f.type == FIELD_O) {
            // The two bytes of this unit differ (0x16, 0x04), so storing them in the wrong order
            // would show.
            body = compose_with(t, src.get(), c.column, std::u16string(c.sent, u'\u0416'));
        } else {
            body = compose_with(t, src.get(), c.column, std::string(c.sent, 'Q'));
        }
        Msg m(body);
        // The 0xA5 fill makes a byte of the column's tail that the parse fails to zero differ from
        // the expected 0.
        Record got(t, 0xA5);
        ASSERT_RC_OK(t.rec_parse(got.get(), m.get()));
        // The whole text must be consumed, including the part that was cut off.
        EXPECT_EQ(0u, m.unread());
        Record want = src;
        // Expected column: all zero, then the kept characters from the start. That covers the
        // terminator and the tail behind it as well.
        memset(want.data() + f.offset, 0, f.size);
        for (size_t i = 0; i < c.kept; ++i) {
            if (f.type == FIELD_O) {
                const char16_t u = u'\u0416';
                memcpy(want.data() + f.offset + 2 * i, &u, 2);
            } else {
                want.data()[f.offset + i] = 'Q';
            }
        }
        expect_same_columns(t, want.get(), got.get());
    }
}

// One text sent in one column and the code the whole parse must return. A failure is 0x80000700
// plus the column number, so 0x80000705 names column 5 of Quote.
struct TextCase {
    const table_desc* table;
    const char* column;
    std::string text;
    core_result want;
};

TEST(RecordParse, ChecksTheCharactersOfPrintableTexts) {
    // For c columns the cases sit on both sides of the printable range: 0x20 and 0x7E pass, while
    // 0x1F and 0x7F, one step outside, fail. 0x80 is negative where char is signed, so it also
    // catches a check that only looks for large values.
    const TextCase cases[] = {
        {&Quote_desc, "issue_name", "AB\x1F", 0x80000705},
        {&Quote_desc, "issue_name", "AB\x7F", 0x80000705},
        {&Quote_desc, "issue_name", "\x80", 0x80000705},
        {&Quote_desc, "issue_name", " ~", CORE_OK},
        {&Quote_desc, "memo", "\x01\x7F\xFF", CORE_OK},  // w: any non-zero bytes
        {&ReplReg_desc, "table_name", "a\tb", 0x80000700},
        {&Event_desc, "firm", "\x1F", 0x80000704},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string(c.table->name) + "." + c.column);
        const Record src = random_record(*c.table, 2);
        Msg m(compose_with(*c.table, src.get(), c.column, c.text));
        Record got(*c.table);
        EXPECT_RC(c.want, c.table->rec_parse(got.get(), m.get()));
    }
}

// Integers go straight into the record as they are read, while texts and decimals wait until the
// whole body has been read. A failed parse therefore leaves a partly filled record. The 12 bytes
// are three 4-byte integers, so the body ends exactly between two columns.
TEST(RecordParse, ShortBodyIsAFormatErrorWithIntegersKept) {
    const Record src = random_record(Bond_desc, 3);
    Bytes body = compose(Bond_desc, src.get());
    body.resize(12);  // id, rev and issueID only
    Msg m(body);
    Bond_rec got{};
    EXPECT_RC(ERR_MSG_FORMAT, Bond_desc.rec_parse(&got, m.get()));
    const auto* want = static_cast<const Bond_rec*>(src.get());
    EXPECT_EQ(want->id, got.id);
    EXPECT_EQ(want->rev, got.rev);
    EXPECT_EQ(want->issueID, got.issueID);
}

TEST(RecordCheck, ZeroesTextTailsAndReportsTheFirstBadColumn) {
    Event_rec e{};
    Event_desc.rec_clear(&e);
    // The explicit lengths carry bytes past the embedded zero into the columns: X behind "AB", and
    // "junk" with its own terminator behind the two-byte text. rec_check has to wipe them and
    // still return CORE_OK.
    memcpy(e.firm, "AB\0X", 4);
    memcpy(e.in_msg, "\x01\xFF\0junk", 8);
    ASSERT_RC_OK(Event_desc.rec_check(&e));
    EXPECT_EQ(Bytes({'A', 'B', 0, 0, 0, 0, 0, 0}), Bytes(e.firm, e.firm + 8));
    // The text takes bytes 0 and 1 and its terminator byte 2, which leaves 256 - 3 = 253 bytes to
    // be zeroed.
    EXPECT_EQ(Bytes(253, 0), Bytes(e.in_msg + 3, e.in_msg + 256));

    Firm_rec f{};
    Firm_desc.rec_clear(&f);
    // Unit 1 is still 0 from the clear, so the text is "x" and unit 2 is tail. UTF-16 columns are
    // normalised by unit, just as 8-bit ones are by byte.
    f.city[0] = u'x';
    f.city[2] = u'y';
    ASSERT_RC_OK(Firm_desc.rec_check(&f));
    EXPECT_EQ(0, f.city[2]);

    // A bad column stops the check; the columns before it are already normalised.
    Event_desc.rec_clear(&e);
    memcpy(e.wks, "W\0tail", 6);
    e.firm[0] = 0x1F;
    EXPECT_RC(0x80000704, Event_desc.rec_check(&e));
    // The check stops at the first bad column, so firm (4) must be valid again before the fault in
    // out_msg (9) can be reported.
    e.firm[0] = 'F';
    memset(e.out_msg, 'x', sizeof e.out_msg);  // no zero byte
    EXPECT_RC(0x80000709, Event_desc.rec_check(&e));
    EXPECT_EQ(0, e.wks[2]);  // normalised before the failing column
}

// A text must have its terminator inside its own column, and the check may not look for one in the
// member that follows. The number in the code is hexadecimal: 0x80000722 is column 0x22, that is
// 34, of Trade.
TEST(RecordCheck, TextsWithoutTerminatorFail) {
    struct Case {
        const table_desc* table;
        const char* column;
        core_result want;
    } cases[] = {
        {&Event_desc, "in_msg", 0x80000708},       {&Firm_desc, "full_name", 0x80000707},
        {&News_desc, "body", 0x80000709},          {&Trade_desc, "init_memo", 0x80000722},
        {&ReplReg_desc, "item_value", 0x80000702},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table->name) + "." + c.column);
        Record r = random_record(*c.table, 4);
        const field_desc& f = column(*c.table, c.column);
        // f.size includes the terminator's place, so no zero is left. In a UTF-16 column each pair
        // of bytes becomes the unit 0x7878, which is not 0 either.
        memset(r.data() + f.offset, 'x', f.size);
        EXPECT_RC(c.want, c.table->rec_check(r.get()));
    }
}

// Each TEST_P of this suite runs once for each table that all_tables() returns; the rules are
// checked through the descriptor alone, without naming a record type.
class EveryTable : public ::testing::TestWithParam<const table_desc*> {};

TEST_P(EveryTable, ClearedAndInitialisedRecordsAreEmpty) {
    const table_desc& t = *GetParam();
    // Starting from random contents shows any column that rec_clear leaves alone. The expected
    // empty values come from put_empty, column by column.
    Record r = random_record(t, 5);
    t.rec_clear(r.get());
    EXPECT_EQ(1, t.rec_is_empty(r.get()));
    EXPECT_RC_OK(t.rec_check(r.get()));
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        Record want(t);
        put_empty(*f, want.get());
        EXPECT_EQ(column_bytes(*f, want.get()), column_bytes(*f, r.get())) << f->name;
    }

    Record s = random_record(t, 6);
    const Record before = s;
    t.rec_init(s.get(), 0);
    EXPECT_EQ(1, t.rec_is_empty(s.get()));
    // Group 0 starts at the first data column, so id and rev (columns 0 and 1) must survive. In a
    // plain table the data starts at column 0 and there is nothing to preserve.
    if (first_data_column(t) == 2) {
        EXPECT_EQ(column_bytes(t.fields[0], before.get()), column_bytes(t.fields[0], s.get()));
        EXPECT_EQ(column_bytes(t.fields[1], before.get()), column_bytes(t.fields[1], s.get()));
    }
}

// Sets one column at a time in a cleared record. A value in id or rev must leave the record empty,
// and a value in a data column must not, so a column forgotten by rec_is_empty fails under its own
// name.
TEST_P(EveryTable, EmptinessLooksAtEveryDataColumnOnly) {
    const table_desc& t = *GetParam();
    std::mt19937 rng(8);
    const int first = first_data_column(t);
    for (int c = 0; c < column_count(t); ++c) {
        Record r(t);
        t.rec_clear(r.get());
        const field_desc& f = t.fields[c];
        Record empty(t);
        put_empty(f, empty.get());
        // A random draw can hit the empty value itself, such as 0 for an integer, so it is
        // repeated until the column really differs.
        do {
            put_random(f, r.get(), rng);
        } while (column_bytes(f, r.get()) == column_bytes(f, empty.get()));
        EXPECT_EQ(c < first ? 1 : 0, t.rec_is_empty(r.get())) << f.name;
    }
}

// Each step is rotl(0, 3) xor 0, so the result is 0 whatever the number of columns. A cleared
// record is a different case: its a columns hold spaces and its s columns signed zeros.
TEST_P(EveryTable, HashOfAllZeroBytesIsZero) {
    const table_desc& t = *GetParam();
    Record r(t);
    EXPECT_EQ(0u, t.rec_hash(r.get()));
}

TEST_P(EveryTable, DiffOfEqualRecordsIsZeroMasksAndChangesNothing) {
    const table_desc& t = *GetParam();
    const Record a = random_record(t, 9);
    const Record b = a;
    const Bytes diff = compose_diff(t, a.get(), b.get());
    const int data_columns = column_count(t) - first_data_column(t);
    // One mask per started group of eight: the 17 data columns of Firm_hist (2 to 18) give (17 +
    // 7) / 8 = 3 zero bytes.
    EXPECT_EQ(Bytes((data_columns + 7) / 8, 0), diff);

    // The target has other contents than the pair compared, so a value wrongly written by the diff
    // would be seen.
    Record target = random_record(t, 10);
    const Record before = target;
    Msg m(diff);
    ASSERT_RC_OK(t.rec_parse_diff(target.get(), nullptr, m.get()));
    EXPECT_EQ(0u, m.unread());
    EXPECT_EQ(before.bytes(), target.bytes());
}

TEST_P(EveryTable, UndefinedInitGroupsChangeNothing) {
    const table_desc& t = *GetParam();
    // 256 has a low byte of 0: if the group were narrowed to 8 bits it would act as group 0 and
    // empty the record. A table that comes to define one of these groups needs a different number
    // here.
    for (uint32_t group : {9u, 255u, 256u, 0xFFFFFFFFu}) {
        Record r = random_record(t, 11);
        const Record before = r;
        t.rec_init(r.get(), group);
        EXPECT_EQ(before.bytes(), r.bytes()) << "group " << group;
    }
}

INSTANTIATE_TEST_SUITE_P(Schema, EveryTable, ::testing::ValuesIn(all_tables()), table_name);

TEST(RecordHash, Units) {
    ReplDeleted_rec d{1, 2};
    EXPECT_EQ(10u, ReplDeleted_desc.rec_hash(&d));  // rotl(1, 3) xor 2

    // A zero record except one column: the hash is that column's unit rotated by the units after
    // it; all ones stay all ones, and a last column's unit is the hash itself.
    Issue_rec issue{};
    issue.frac = -1;  // i: sign-extended
    EXPECT_EQ(0xFFFFFFFFu, Issue_desc.rec_hash(&issue));
    Quote_rec quote{};
    quote.status = 0xFF;  // u: zero-extended
    EXPECT_EQ(0xFFu, Quote_desc.rec_hash(&quote));
    Firm_rec firm{};
    firm.modified = static_cast<char>(0xE9);  // a: sign-extended
    EXPECT_EQ(0xFFFFFFE9u, Firm_desc.rec_hash(&firm));
    LegalLimit_rec limit{};
    // This is the last byte of the last column, so nothing rotates it afterwards; one more unit
    // would turn 0x81 into 0x408. Sign extension would give 0xFFFFFF81.
    limit.settl_pair[7] = 0x81;  // c: every byte of the column, unsigned
    EXPECT_EQ(0x81u, LegalLimit_desc.rec_hash(&limit));
}

// rec_equal stops at the terminator, but the hash takes in the whole column. Equal records are
// therefore sure to hash alike only after rec_check has zeroed their tails.
TEST(RecordHash, TextTailsCountUntilChecked) {
    Event_rec a{};
    Event_desc.rec_clear(&a);
    strcpy(a.firm, "AB");
    Event_rec b = a;
    b.firm[5] = 'X';
    EXPECT_EQ(1, Event_desc.rec_equal(&a, &b));
    EXPECT_NE(Event_desc.rec_hash(&a), Event_desc.rec_hash(&b));
    ASSERT_RC_OK(Event_desc.rec_check(&b));
    EXPECT_EQ(Event_desc.rec_hash(&a), Event_desc.rec_hash(&b));
}

TEST(RecordHash, CoversOnlyTheFirstLenPlusOneBytesOfUtf16Texts) {
    // Firm.full_name (255 units): bytes 0..255, i.e. units 0..127.
    Firm_rec a{};
    Firm_desc.rec_clear(&a);
    // 200 units carry the text past unit 128, so the change there is part of the text: rec_equal
    // sees it and the hash does not.
    for (int i = 0; i < 200; ++i)
        a.full_name[i] = u'a';
    Firm_rec b = a;
    b.full_name[128] = u'b';
    EXPECT_EQ(0, Firm_desc.rec_equal(&a, &b));
    EXPECT_EQ(Firm_desc.rec_hash(&a), Firm_desc.rec_hash(&b));
    b = a;
    b.full_name[127] = u'b';
    EXPECT_NE(Firm_desc.rec_hash(&a), Firm_desc.rec_hash(&b));
    b = a;
    b.city[0] = u'b';  // the second UTF-16 column counts the same way
    EXPECT_NE(Firm_desc.rec_hash(&a), Firm_desc.rec_hash(&b));

    // News.body (4095 units): bytes 0..4095, units 0..2047; subject (80): bytes 0..80.
    auto news_a = std::make_unique<News_rec>();
    auto news_b = std::make_unique<News_rec>();
    News_rec* na = news_a.get();
    News_rec* nb = news_b.get();
    News_desc.rec_clear(na);
    for (int i = 0; i < 3000; ++i)
        na->body[i] = u'n';
    *nb = *na;
    // Unit 2048 begins at byte 4096, the first one the hash leaves out.
    nb->body[2048] = u'm';
    EXPECT_EQ(0, News_desc.rec_equal(na, nb));
    EXPECT_EQ(News_desc.rec_hash(na), News_desc.rec_hash(nb));
    *nb = *na;
    nb->body[2047] = static_cast<char16_t>(u'n' ^ 0x0100);  // high byte of unit 2047: byte 4095
    EXPECT_NE(News_desc.rec_hash(na), News_desc.rec_hash(nb));
    *nb = *na;
    // Unit 40 is bytes 80 and 81, and in little-endian order 0x0100 puts its 1 in byte 81. The
    // subject is otherwise empty, yet byte 80 below still counts, since the hash does not stop at
    // a terminator.
    nb->subject[40] = static_cast<char16_t>(0x0100);  // byte 81: outside
    nb->subject[41] = 0;
    EXPECT_EQ(News_desc.rec_hash(na), News_desc.rec_hash(nb));
    nb->subject[40] = 0x01;  // byte 80: inside
    EXPECT_NE(News_desc.rec_hash(na), News_desc.rec_hash(nb));
}

// No values follow the masks, so a parser that took one of the extra bits for a column would run
// out of body and return ERR_MSG_FORMAT.
TEST(RecordDiff, MaskBitsPastTheLastColumnAreIgnored) {
    struct Case {
        const table_desc* table;
        Bytes diff;
    } cases[] = {
        {&Bond_desc, {0xF8}},             // columns 2-4 use bits 0-2
        {&Registry_desc, {0xF0}},         // columns 2-5 use bits 0-3
        {&Firm_hist_desc, {0, 0, 0xFE}},  // column 18 alone in the last group
        {&ReplDeleted_desc, {0xFC}},      // plain: columns 0-1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table->name);
        Record r = random_record(*c.table, 12);
        const Record before = r;
        Msg m(c.diff);
        EXPECT_RC_OK(c.table->rec_parse_diff(r.get(), nullptr, m.get()));
        EXPECT_EQ(before.bytes(), r.bytes());
    }
}

TEST(RecordDiff, BadOrShortBodiesStopWithAppliedColumnsKept) {
    Registry_rec r{};
    Registry_desc.rec_clear(&r);
    {  // section and area set, area not printable
        // Mask 0x09 sets bits 0 and 3, which are columns 2 + 0 (section) and 2 + 3 (area); hence
        // the 5 in the code.
        Msg m(Bytes{0x09, 'S', 0, 0x01});
        EXPECT_RC(0x80000705, Registry_desc.rec_parse_diff(&r, nullptr, m.get()));
        EXPECT_STREQ("S", r.section);
    }
    {  // item_name announced, its text not terminated
        Msg m(Bytes{0x02, 'N'});
        EXPECT_RC(ERR_MSG_FORMAT, Registry_desc.rec_parse_diff(&r, nullptr, m.get()));
    }
    {  // a missing mask byte
        Bond_rec b{};
        // Even a diff without changes carries its masks, so an empty body is an error.
        Msg m(Bytes{});
        EXPECT_RC(ERR_MSG_FORMAT, Bond_desc.rec_parse_diff(&b, nullptr, m.get()));
    }
    {  // id and rev of a plain table travel in its diff
        ReplDeleted_rec d{5, 6};
        // Groups of a plain table start at column 0, so bit 1 is rev and the four bytes are 9 in
        // little-endian order.
        Msg m(Bytes{0x02, 9, 0, 0, 0});
        EXPECT_RC_OK(ReplDeleted_desc.rec_parse_diff(&d, nullptr, m.get()));
        EXPECT_EQ(5u, d.id);
        EXPECT_EQ(9u, d.rev);
    }
}

TEST(RecordKeys, IntegersAreBigEndianAndUnsigned) {
    ReplDeleted_rec a{0x01020304, 0};
    ReplDeleted_rec b{1, 0};
    // 0x80000000 would be the smallest value if compared as signed. Its key must also sort last in
    // memcmp, which the big-endian form ensures: 80 00 00 00 against 00 00 00 01.
    ReplDeleted_rec c{0x80000000, 0};
    const index_desc& id = ReplDeleted_desc.indexes[0];
    EXPECT_EQ(Bytes({1, 2, 3, 4}), make_key(id, &a));
    EXPECT_GT(id.key_compare(&c, &b), 0);
    EXPECT_LT(id.key_compare(&b, &c), 0);
    EXPECT_EQ(0, id.key_compare(&c, &c));
    EXPECT_GT(memcmp(make_key(id, &c).data(), make_key(id, &b).data(), 4), 0);

    Event_rec e{};
    e.id = 0x01020304;
    e.rev = 0xA0B0C0D0;
    EXPECT_EQ(Bytes({1, 2, 3, 4}), make_key(Event_desc.indexes[0], &e));
    EXPECT_EQ(Bytes({0xA0, 0xB0, 0xC0, 0xD0}), make_key(Event_desc.indexes[1], &e));
}

TEST(RecordKeys, DateTimeKeyIsYearBigEndianThenTheBytes) {
    Event_rec a{};
    a.moment = DATETIME{2024, 3, 5, 10, 20, 30, 40};
    const index_desc& moment = index_named(Event_desc, "moment_D");
    EXPECT_EQ(Bytes({0x07, 0xE8, 0x03, 0x05, 0x0A, 0x14, 0x1E, 0x28}), make_key(moment, &a));
    // December 2023 against March 2024: the year must decide before the larger month is looked at.
    Event_rec b = a;
    b.moment.year = 2023;
    b.moment.month = 12;
    EXPECT_GT(moment.key_compare(&a, &b), 0);
}

// With equal names the type decides, 0x20 before 0x41, although catalyst points the other way (9
// against 1). Once the types are equal, catalyst decides. key_compare and memcmp over the keys
// must agree both times, as index_desc promises.
TEST(RecordKeys, CharacterDecidesBeforeTheFollowingColumns) {
    const index_desc& idx = index_named(Quote_desc, "Q_Issue_name_Type_Cat_Price_D");
    Quote_rec a{};
    Quote_desc.rec_clear(&a);
    strcpy(a.issue_name, "GAZP");
    Quote_rec b = a;
    a.type = 0x20;
    a.catalyst = 9;
    b.type = 0x41;
    b.catalyst = 1;
    EXPECT_LT(idx.key_compare(&a, &b), 0);
    EXPECT_LT(memcmp(make_key(idx, &a).data(), make_key(idx, &b).data(), idx.key_len), 0);
    b.type = 0x20;
    EXPECT_GT(idx.key_compare(&a, &b), 0);
    EXPECT_GT(memcmp(make_key(idx, &a).data(), make_key(idx, &b).data(), idx.key_len), 0);
}

}  // namespace
