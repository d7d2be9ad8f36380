// The descriptors of every table against figures written down by hand: layout string, record
// size, column count and indexes; the column sizes and offsets by the type rules; the byte form of
// a composed record walked with the written layout string; the history tables against their base.

#include <cstring>
#include <string>
#include <vector>

#include "schema/tests/record_testing.h"
#include "testing/rc.h"

namespace {

// One expected index of a table; FiguresMatchTheWrittenOnes compares it field by field with the
// index_desc at the same position, so order within a row matters.
struct IndexRow {
    const char* name;
    uint32_t unique;
    // Zero-based positions in the table's column list, in key order rather than column order: {5,
    // 3, 29, 10} puts column 5 first. Unused slots are left out here and padded with -1 by the
    // test.
    std::vector<int> columns;
    // Bytes in the whole key, the sum of its columns' sizes. For Quote's {5, 3, 29, 10} that is 7
    // + 1 + 1 + 8 = 17; dropping the one-byte column 3 gives the 16 of the next index.
    uint32_t key_len;
};

struct TableRow {
    const char* name;
    // One character per column, in column order, as produced by code_of. It carries no text length
    // or decimal width, so those are checked through the record size and the type rules.
    const char* layout;
    // Includes alignment gaps and the padding at the end, so it can exceed the sum of the column
    // sizes.
    uint32_t rec_size;
    int columns;
    std::vector<IndexRow> indexes;
};

// Must stay defined above kTables: these objects hold vectors and are initialised at run time in
// order of definition, and the table rows copy them.
const IndexRow kId{"IDX_ID", 1, {0}, 4};
const IndexRow kRev{"IDX_REV", 1, {1}, 4};

// In table-list order, then the replication engine's two tables.
const TableRow kTables[] = {
    {"Event", "44ttccc1cc", 612, 10, {kId, kRev, {"moment_D", 0, {2}, 8}}},
    {"Registry", "44ccc1", 332, 6, {kId, kRev, {"R_Section_D", 0, {2}, 31}}},
    {"Registry_hist", "44ccc144t1", 352, 10, {kId, kRev}},
    {"Firm", "44ccc1cocottt11", 1868, 15, {kId, kRev, {"F_Name_U", 1, {2}, 7}}},
    {"Firm_hist", "44ccc1cocottt1144t1", 1888, 19, {kId, kRev}},
    {"Workstation", "444cccccc1", 888, 10, {kId, kRev}},
    {"Workstation_hist", "444cccccc144t1", 908, 14, {kId, kRev}},
    {"Issue",
     "44ccccoc%cc1%4%11tt%%111ttttt1cc%%%%t11%%t11t%%t1%%%%%%%%%%1%1%1%1%1%1%%%%%%%%%%%%%",
     1264,
     83,
     {kId, kRev, {"I_Name_D", 0, {2}, 7}}},
    {"Issue_hist",
     "44ccccoc%cc1%4%11tt%%111ttttt1cc%%%%t11%%t11t%%t1%%%%%%%%%%1%1%1%1%1%1%%%%%%%%%%%%%44t1",
     1284,
     87,
     {kId, kRev}},
    {"Quote",
     "44t14cc4cc%%%%1c11c4cccc1c11111%%2%%1111",
     276,
     40,
     {kId,
      kRev,
      {"Q_Issue_name_Type_Cat_Price_D", 0, {5, 3, 29, 10}, 17},
      {"Q_Issue_name_Cat_Price_D", 0, {5, 29, 10}, 16},
      {"Q_Issue_name_Type_Price_D", 0, {5, 3, 10}, 16},
      {"Q_Issue_name_Firm_name_D", 0, {5, 8}, 14},
      {"Q_Firm_name_D", 0, {8}, 7}}},
    {"Quote_hist",
     "44t14cc4cc%%%%1c11c4cccc1c11111%%2%%111144t1",
     296,
     44,
     {kId,
      kRev,
      {"QH_Quote_ID_D", 0, {40}, 4},
      {"QH_Issue_name_Firm_name_D", 0, {5, 8}, 14},
      {"QH_Firm_name_D", 0, {8}, 7}}},
    {"SaveOrder",
     "444t14cc4cc%%%%1c1c4cccc1c1112111",
     240,
     33,
     {kId, kRev, {"SO_Firm_name_Issue_name_Type_D", 0, {9, 6, 4}, 15}}},
    {"RepoQuotes", "44t4cc1cc%%c%%2cc1c4211", 416, 23, {kId, kRev}},
    {"RepoQuotes_hist", "44t4cc1cc%%c%%2cc1c421144t1", 436, 27, {kId, kRev}},
    {"Trade",
     "441114cc%%%%%14%t1%%ttc%c%4ct44cc1c4c144cc1c4c1cc11c1",
     400,
     53,
     {kId,
      kRev,
      {"T_Issue_name_D", 0, {6}, 7},
      {"T_Init_name_D", 0, {31}, 7},
      {"T_bq_notify_D", 0, {40, 2, 4, 20}, 17}}},
    {"Trade_hist",
     "441114cc%%%%%14%t1%%ttc%c%4ct44cc1c4c144cc1c4c1cc11c144t1",
     420,
     57,
     {kId, kRev}},
    {"News", "44tc1cocco", 8756, 10, {kId, kRev, {"N_Source_ID_Moment_D", 0, {3, 2}, 23}}},
    {"Asset",
     "44ccccc1%%%c",
     116,
     12,
     {kId,
      kRev,
      {"A_Code_Acct_num_D", 0, {2, 3}, 30},
      {"A_Name_D", 0, {4}, 7},
      {"A_Firm_name_D", 0, {6}, 7}}},
    {"SettlPair",
     "44ccccccccc11c11111c",
     176,
     20,
     {kId,
      kRev,
      {"S_Depo_code_Depo_num_D", 0, {4, 5}, 30},
      {"S_Bank_code_Bank_num_D", 0, {6, 7}, 30},
      {"S_SettlPair_D", 0, {3}, 7},
      {"S_Fname_DA_SettlPair_U", 1, {2, 9, 3}, 17},
      {"S_Depo_accounts_Curr_code", 0, {9, 8}, 6}}},
    {"AssetIO", "44tccccc1cc%141", 112, 15, {kId, kRev}},
    {"IsCode", "44ccc", 44, 5, {kId, kRev, {"I_C_IssueName_D", 0, {2}, 7}}},
    {"RightSale",
     "444c4c11",
     36,
     8,
     {kId, kRev, {"R_IssueID_Sale_D", 0, {2, 6}, 5}, {"R_IssueID_Purchase_D", 0, {2, 7}, 5}}},
    {"Bond", "444t%", 28, 5, {kId, kRev}},
    {"Aggregate", "44t14cc%%%", 64, 10, {kId, kRev, {"G_Issue_name_D", 0, {5}, 7}}},
    {"Limit", "44cc1%1%1111%1%11", 88, 17, {kId, kRev}},
    {"LegalLimit", "44c%%%c", 64, 7, {kId, kRev}},
    {"ReplDeleted", "44", 8, 2, {kId, kRev}},
    {"ReplReg", "ccc", 4160, 3, {{"REPLREG_IND", 1, {0, 1}, 62}}},
};

// The layout code and the record size of a column, by its type.
char code_of(const field_desc& f) {
    switch (f.type) {
        case FIELD_U:
            // Turns the byte width into its digit, so a len of 2 gives '2'. The composed-body test
            // has cases for the widths 1, 2 and 4 only.
            return static_cast<char>('0' + f.len);
        case FIELD_I:
        // Both take one byte and share the code of a one-byte FIELD_U, so the layout string alone
        // cannot tell these three types apart.
        case FIELD_A:
            return '1';
        case FIELD_C:
        case FIELD_W:
            return 'c';
        case FIELD_O:
            return 'o';
        case FIELD_T:
            return 't';
        // FIELD_D and FIELD_S land here, but so would any type without a case, such as FIELD_B;
        // ColumnsFollowTheTypeRules rejects FIELD_B separately.
        default:
            return '%';
    }
}

uint32_t size_of(const field_desc& f) {
    switch (f.type) {
        case FIELD_U:
            return f.len;
        case FIELD_I:
        case FIELD_A:
            return 1;
        case FIELD_C:
        case FIELD_W:
            // The extra byte is the terminating zero, which len does not count.
            return f.len + 1;
        case FIELD_O:
            // Two bytes per UTF-16 unit plus a two-byte terminator: a len of 10 takes 22 bytes.
            return 2 * f.len + 2;
        case FIELD_T:
            return 8;
        default:
            // Half of len rounded up to whole bytes: 15 and 16 both give 8, 17 gives 9.
            return (f.len + 1) / 2;
    }
}

uint32_t align_of(const field_desc& f) {
    // Integers align to their own width, but FIELD_T only to 2 although it is 8 bytes long, so a
    // moment may start at an offset that is not a multiple of 4. Byte-sized data, text and
    // decimals need no alignment.
    return f.type == FIELD_U ? f.len : f.type == FIELD_O || f.type == FIELD_T ? 2 : 1;
}

TEST(Tables, ListHoldsTheTablesInOrder) {
    const std::vector<const table_desc*> tables = all_tables();
    // Fatal on purpose: the loop indexes both lists with the same k and would run past the shorter
    // one.
    ASSERT_EQ(std::size(kTables), tables.size());
    for (size_t k = 0; k < tables.size(); ++k)
        EXPECT_STREQ(kTables[k].name, tables[k]->name) << "position " << k;
    // Two fewer than the rows of kTables, because the replication tables at its end are not part
    // of table_list. Entry 26 is therefore the end marker, with both pointers null.
    EXPECT_EQ(26u, TABLE_LIST_COUNT);
    EXPECT_EQ(nullptr, table_list[26].desc);
    EXPECT_EQ(nullptr, table_list[26].handle);
    for (size_t k = 0; k < 26; ++k) {
        ASSERT_NE(nullptr, table_list[k].handle);
        // Compares each handle with all earlier ones, so two tables sharing a handle are caught
        // wherever they stand in the list.
        for (size_t j = 0; j < k; ++j)
            EXPECT_NE(table_list[j].handle, table_list[k].handle);
    }
    // Pinned as literals, so changing either version constant fails here until these figures are
    // changed with it.
    EXPECT_EQ(80u, SCHEMA_VERSION);
    EXPECT_EQ(79u, SCHEMA_PREV_VERSION);
}

TEST(Tables, FiguresMatchTheWrittenOnes) {
    const std::vector<const table_desc*> tables = all_tables();
    ASSERT_EQ(std::size(kTables), tables.size());
    for (size_t k = 0; k < tables.size(); ++k) {
        const TableRow& want = kTables[k];
        const table_desc& t = *tables[k];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(want.rec_size, t.rec_size);
        EXPECT_EQ(want.columns, column_count(t));
        EXPECT_EQ(0u, t.reserved);
        EXPECT_EQ(0u, t.db_index);
        std::string layout;
        // The column array has no stored length; an entry with a null name ends it.
        for (const field_desc* f = t.fields; f->name != nullptr; ++f)
            layout += code_of(*f);
        EXPECT_EQ(want.layout, layout);

        size_t n = 0;
        for (const index_desc* i = t.indexes; i->name != nullptr; ++i, ++n) {
            // Stops before want.indexes[n] is read out of range when the descriptor has more
            // indexes than the row; the opposite case, too few, is caught by the count after the
            // loop.
            ASSERT_LT(n, want.indexes.size()) << "extra index " << i->name;
            const IndexRow& wi = want.indexes[n];
            EXPECT_STREQ(wi.name, i->name);
            EXPECT_EQ(wi.unique, i->unique) << wi.name;
            EXPECT_EQ(wi.key_len, i->key_len) << wi.name;
            // Takes every slot, not just the used ones, so that a stray column number behind the
            // last key column fails too. An expected {0} becomes 0 followed by -1 in all remaining
            // slots.
            std::vector<int> cols(i->fields, i->fields + INDEX_MAX_COLUMNS);
            std::vector<int> want_cols = wi.columns;
            want_cols.resize(INDEX_MAX_COLUMNS, -1);
            EXPECT_EQ(want_cols, cols) << wi.name;
            EXPECT_NE(nullptr, i->key_compare);
            EXPECT_NE(nullptr, i->make_key);
        }
        EXPECT_EQ(want.indexes.size(), n);
        // n now stands at the terminating entry, whose first column slot must also be -1.
        EXPECT_EQ(-1, t.indexes[n].fields[0]);
    }
}

TEST(Tables, ColumnsFollowTheTypeRules) {
    for (const table_desc* t : all_tables()) {
        SCOPED_TRACE(t->name);
        uint32_t end = 0;
        uint32_t align = 1;
        // Declared outside the loop because the terminating entry it ends on is examined
        // afterwards.
        const field_desc* f = t->fields;
        for (; f->name != nullptr; ++f) {
            EXPECT_EQ(size_of(*f), f->size) << f->name;
            EXPECT_EQ(0u, f->offset % align_of(*f)) << f->name;
            EXPECT_LE(end, f->offset) << f->name;
            // Together with the check before it, this fixes the offset to the previous end rounded
            // up. With end at 27 and an alignment of 4, only 28 passes: 27 fails the modulus, and
            // 32 leaves a gap of 5.
            EXPECT_LT(f->offset - end, align_of(*f)) << f->name << ": more than alignment padding";
            end = f->offset + f->size;
            align = std::max(align, align_of(*f));
            const bool decimal = f->type == FIELD_D || f->type == FIELD_S;
            if (!decimal) {
                EXPECT_EQ(0u, f->scale) << f->name;
            }
            if (f->type == FIELD_A || f->type == FIELD_T) {
                EXPECT_EQ(0u, f->len) << f->name;
            }
            EXPECT_NE(FIELD_B, f->type) << f->name;
        }
        // The record is padded to its strictest column alignment, so that records laid end to end
        // stay aligned: an end of 43 with alignment 4 gives (43 + 3) / 4 * 4 = 44.
        EXPECT_EQ((end + align - 1) / align * align, t->rec_size);
        EXPECT_EQ(0u, f->type);
        EXPECT_EQ(0u, f->len);
        EXPECT_EQ(0u, f->scale);
        EXPECT_EQ(0u, f->offset);
        EXPECT_EQ(0u, f->size);
        // Leaves out a table that does not open with the id and rev pair, as ReplReg does not: its
        // only index is REPLREG_IND.
        if (first_data_column(*t) == 2) {
            EXPECT_STREQ("id", t->fields[0].name);
            EXPECT_STREQ("rev", t->fields[1].name);
            EXPECT_STREQ("IDX_ID", t->indexes[0].name);
            EXPECT_STREQ("IDX_REV", t->indexes[1].name);
        }
    }
}

TEST(Tables, HistoryTablesExtendTheirBase) {
    const std::pair<const table_desc*, const table_desc*> pairs[] = {
        {&Registry_desc, &Registry_hist_desc},
        {&Firm_desc, &Firm_hist_desc},
        {&Workstation_desc, &Workstation_hist_desc},
        {&Issue_desc, &Issue_hist_desc},
        {&Quote_desc, &Quote_hist_desc},
        {&RepoQuotes_desc, &RepoQuotes_hist_desc},
        {&Trade_desc, &Trade_hist_desc},
    };
    // The four columns every history table appends, seen as the closing "44t1" of its layout. They
    // add 17 bytes, so Registry's 332 becomes 349, padded to 352.
    const struct {
        const char* name;
        field_type type;
        uint32_t len;
    } history[] = {{"history_id", FIELD_U, 4},
                   {"history_event", FIELD_U, 4},
                   {"history_moment", FIELD_T, 0},
                   {"history_action", FIELD_A, 0}};
    for (const auto& [base, hist] : pairs) {
        SCOPED_TRACE(hist->name);
        const int n = column_count(*base);
        // Must hold before the loops below, which index the history table's columns up to n + 3.
        ASSERT_EQ(n + 4, column_count(*hist));
        for (int k = 0; k < n; ++k) {
            const field_desc& b = base->fields[k];
            const field_desc& h = hist->fields[k];
            EXPECT_STREQ(b.name, h.name);
            EXPECT_EQ(b.type, h.type) << b.name;
            EXPECT_EQ(b.len, h.len) << b.name;
            EXPECT_EQ(b.scale, h.scale) << b.name;
        }
        for (int k = 0; k < 4; ++k) {
            EXPECT_STREQ(history[k].name, hist->fields[n + k].name);
            EXPECT_EQ(history[k].type, hist->fields[n + k].type);
            EXPECT_EQ(history[k].len, hist->fields[n + k].len);
        }
    }
}

// Composes a random record and reads its body back field by field with the written layout
// string: each field holds its column's value and nothing is left over.
TEST(Tables, ComposedBodyFollowsTheWrittenLayout) {
    // A fixed seed starts the generator in the same state on every run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    const std::vector<const table_desc*> tables = all_tables();
    for (size_t k = 0; k < tables.size(); ++k) {
        const table_desc& t = *tables[k];
        SCOPED_TRACE(t.name);
        Record rec(t);
        fill_random(t, rec.get(), rng);
        Msg m(compose(t, rec.get()));
        const char* layout = kTables[k].layout;
        // The loop is bounded by the layout string but indexes the descriptor's columns, so the
        // two lengths must agree first.
        ASSERT_EQ(strlen(layout), static_cast<size_t>(column_count(t)));
        for (int c = 0; layout[c] != 0; ++c) {
            const field_desc& f = t.fields[c];
            const uint8_t* col = rec.data() + f.offset;
            SCOPED_TRACE(f.name);
            switch (layout[c]) {
                case '1': {
                    uint8_t v = 0;
                    // Each call parses a single code and continues where the previous one stopped,
                    // so the columns have to be read strictly in order. A failed parse ends the
                    // test, since later fields would be read from the wrong place.
                    ASSERT_RC_OK(msg_parse(m.get(), "1", &v));
                    EXPECT_EQ(col[0], v);
                    break;
                }
                case '2': {
                    uint16_t v = 0;
                    ASSERT_RC_OK(msg_parse(m.get(), "2", &v));
                    // Compares raw bytes, which avoids reading the column through a cast pointer
                    // and expects the record to hold the integer in native byte order.
                    EXPECT_EQ(0, memcmp(col, &v, 2));
                    break;
                }
                case '4': {
                    uint32_t v = 0;
                    ASSERT_RC_OK(msg_parse(m.get(), "4", &v));
                    EXPECT_EQ(0, memcmp(col, &v, 4));
                    break;
                }
                case 'c': {
                    const char* text = nullptr;
                    ASSERT_RC_OK(msg_parse(m.get(), "c", &text));
                    // Compares up to the terminator only; bytes behind it in the column are not
                    // looked at.
                    EXPECT_STREQ(reinterpret_cast<const char*>(col), text);
                    break;
                }
                case 'o': {
                    const char16_t* text = nullptr;
                    ASSERT_RC_OK(msg_parse(m.get(), "o", &text));
                    // Read as single bytes, so the text inside the message need not be aligned for
                    // char16_t.
                    const auto* units = reinterpret_cast<const uint8_t*>(text);
                    size_t n = 0;
                    // Only a pair of zero bytes ends the text. A single zero is ordinary data: 'A'
                    // is stored as one 0x41 byte and one zero byte.
                    while (units[2 * n] != 0 || units[2 * n + 1] != 0)
                        ++n;
                    EXPECT_EQ(Bytes(col, col + 2 * n + 2), Bytes(units, units + 2 * n + 2));
                    break;
                }
                case 't': {
                    DATETIME v{};
                    ASSERT_RC_OK(msg_parse(m.get(), "t", &v));
                    EXPECT_EQ(0, memcmp(col, &v, 8));
                    break;
                }
                case '%': {
                    const void* bytes = nullptr;
                    // The code has no width of its own, so the size comes from the descriptor; a
                    // wrong size would shift every later field.
                    ASSERT_RC_OK(msg_parse(m.get(), "%", &bytes, f.size));
                    const auto* p = static_cast<const uint8_t*>(bytes);
                    EXPECT_EQ(Bytes(col, col + f.size), Bytes(p, p + f.size));
                    break;
                }
                default:
                    FAIL() << "layout code " << layout[c];
            }
        }
        // Catches a body longer than the layout describes, which the field-by-field reads alone
        // would not notice.
        EXPECT_EQ(0u, m.unread());
    }
}

}  // namespace
