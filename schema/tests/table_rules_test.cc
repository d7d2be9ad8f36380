// Table by table: the init groups, the byte form of single-column diffs, the check codes of
// particular columns, the bytes and order of the secondary index keys and the decimal formats.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "schema/tests/record_testing.h"
#include "testing/rc.h"

namespace {

// Sets a column to the given bytes, zero-filled to its size.
void set_column(const table_desc& t, void* rec, const char* name, const Bytes& value) {
    const field_desc& f = column(t, name);
    // Stops before an overlong value could spill into the next columns. A failed ASSERT leaves
    // this helper only; the calling test goes on with the column unset.
    ASSERT_LE(value.size(), f.size) << name;
    uint8_t* p = static_cast<uint8_t*>(rec) + f.offset;
    memset(p, 0, f.size);
    memcpy(p, value.data(), value.size());
}

// Leaves out the terminator, so expected bodies and keys must spell out their zero bytes.
Bytes text(const char* s) {
    return Bytes(s, s + strlen(s));
}

// One rec_init call and the columns it must reset. An empty list means that the call must leave
// the whole record as it was.
struct InitCase {
    const table_desc* table;
    uint32_t group;
    std::vector<const char*> emptied;
};

const std::vector<const char*> kFirmGroup1 = {"connect_addresses", "modified"};
const std::vector<const char*> kWorkstationGroup1 = {"properties", "password", "extra_pwd",
                                                     "versions", "language_id"};
// Group 1 is group 2 plus firmID, firm_name and wks; a column added to group 2 probably belongs in
// both lists.
const std::vector<const char*> kQuoteGroup1 = {"firmID",   "firm_name", "wks",    "res_qty",
                                               "init_qty", "memo",      "ext_id", "settl_pair",
                                               "inn",      "type_wks",  "status"};
const std::vector<const char*> kQuoteGroup2 = {"res_qty",    "init_qty", "memo",     "ext_id",
                                               "settl_pair", "inn",      "type_wks", "status"};
// The two sides mirror each other name for name. Trade groups 1, 2, 7 and 8 use whole sides, while
// groups 3 to 6 list parts of one side by hand.
const std::vector<const char*> kInitSide = {"init_ID",     "init_name", "init_wks",     "init_memo",
                                            "init_ext_id", "init_pair", "init_type_wks"};
const std::vector<const char*> kConfSide = {"conf_ID",     "conf_name", "conf_wks",     "conf_memo",
                                            "conf_ext_id", "conf_pair", "conf_type_wks"};

// Takes a by value, so the shared constant lists stay unchanged.
std::vector<const char*> concat(std::vector<const char*> a, const std::vector<const char*>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds the cases in three steps: a fixed list, the trade groups for both trade tables, and group
// 0 derived from the descriptors. Several tables also get a group number that empties nothing,
// such as Firm 2 or Quote 3.
std::vector<InitCase> init_cases() {
    std::vector<InitCase> cases = {
        {&Firm_desc, 1, kFirmGroup1},
        {&Firm_hist_desc, 1, kFirmGroup1},
        {&Firm_desc, 2, {}},
        {&Workstation_desc, 1, kWorkstationGroup1},
        {&Workstation_hist_desc, 1, kWorkstationGroup1},
        {&Workstation_desc, 2, {}},
        {&Quote_desc, 1, kQuoteGroup1},
        {&Quote_hist_desc, 1, kQuoteGroup1},
        {&Quote_desc, 2, kQuoteGroup2},
        {&Quote_hist_desc, 2, kQuoteGroup2},
        {&Quote_desc, 3, {}},
        {&Quote_hist_desc, 3, {}},
        {&SaveOrder_desc, 1, {}},
        {&News_desc, 1, {"body"}},
        {&News_desc, 2, {}},
        {&Event_desc, 1, {}},
        {&Registry_desc, 1, {}},
        {&Registry_hist_desc, 1, {}},
        {&Issue_desc, 1, {}},
        {&RepoQuotes_desc, 1, {}},
        {&Asset_desc, 1, {}},
        {&ReplReg_desc, 1, {}},
    };
    // The history table must follow the same groups as the live one; its extra history columns
    // appear in none of groups 1 to 9.
    for (const table_desc* t : {&Trade_desc, &Trade_hist_desc}) {
        const std::vector<const char*> both = concat(kInitSide, kConfSide);
        cases.push_back({t, 1, both});
        // Group 2 is group 1 plus the price, quantity and volume.
        cases.push_back({t, 2, concat({"price", "qty", "volume"}, both)});
        cases.push_back({t, 3, {"conf_memo", "conf_ext_id", "conf_pair", "conf_type_wks"}});
        cases.push_back({t, 4, {"init_memo", "init_ext_id", "init_pair", "init_type_wks"}});
        // Groups 5 and 6 are groups 3 and 4 without the memo, which must therefore survive.
        cases.push_back({t, 5, {"conf_ext_id", "conf_pair", "conf_type_wks"}});
        cases.push_back({t, 6, {"init_ext_id", "init_pair", "init_type_wks"}});
        cases.push_back({t, 7, kConfSide});
        cases.push_back({t, 8, kInitSide});
        cases.push_back({t, 9, {}});
    }
    // Group 0: every column from the first data column on, in every table.
    for (const table_desc* t : all_tables()) {
        // Taken from the descriptor, so a new column or table is covered without editing this
        // list. Leading columns before the first data column are left out and must keep their
        // values.
        InitCase c{t, 0, {}};
        for (int k = first_data_column(*t); k < column_count(*t); ++k)
            c.emptied.push_back(t->fields[k].name);
        cases.push_back(c);
    }
    return cases;
}

// The group's columns get their empty values; no other byte of the record (padding included)
// changes.
TEST(TableInit, GroupsEmptyTheirColumnsAndWriteNothingElse) {
    for (const InitCase& c : init_cases()) {
        const table_desc& t = *c.table;
        SCOPED_TRACE(std::string(t.name) + " group " + std::to_string(c.group));
        // The seed depends on the group alone, so a failing case gets the same record on each run.
        // Random padding makes a stray write visible.
        Record r = random_record(t, 20 + c.group);
        // The expected record starts as a copy and gets the empty values through put_empty,
        // independently of rec_init. The byte comparison then catches both a missed column and an
        // extra one.
        Record want = r;
        for (const char* name : c.emptied)
            put_empty(column(t, name), want.get());
        t.rec_init(r.get(), c.group);
        EXPECT_EQ(want.bytes(), r.bytes());
    }
}

TEST(TableInit, EmptyValuesOfDecimalsAndHistoryColumns) {
    Trade_hist_rec t{};
    // No expected empty value contains 0x55, so a column that was not reset cannot pass by chance.
    memset(&t, 0x55, sizeof t);
    Trade_hist_desc.rec_init(&t, 2);
    EXPECT_EQ(Bytes(8, 0), Bytes(t.price, t.price + 8));
    EXPECT_EQ(Bytes(8, 0), Bytes(t.qty, t.qty + 8));
    // A signed decimal is empty when its first nibble is 8 and the other 25 digits are 0; the
    // unsigned price and qty above are plain zeros.
    EXPECT_EQ(Bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes(t.volume, t.volume + 13));
    // Group 0 reaches the history columns, which group 2 left at the filler.
    Trade_hist_desc.rec_init(&t, 0);
    EXPECT_EQ(0u, t.history_id);
    EXPECT_EQ(0u, t.history_event);
    EXPECT_EQ(Bytes(8, 0), Bytes(reinterpret_cast<const uint8_t*>(&t.history_moment),
                                 reinterpret_cast<const uint8_t*>(&t.history_moment) + 8));
    // The empty value of a character column is a space, not a zero byte.
    EXPECT_EQ(' ', t.history_action);
    // id and rev lie before the first data column, so even group 0 keeps the filler in them.
    EXPECT_EQ(0x55555555u, t.id);
    EXPECT_EQ(0x55555555u, t.rev);
}

TEST(TableClear, SignedDecimalsBecomeSignedZero) {
    Issue_rec issue{};
    // The filler proves that rec_clear writes the values checked below, since the initializer
    // above had already zeroed the structure.
    memset(&issue, 0x33, sizeof issue);
    Issue_desc.rec_clear(&issue);
    EXPECT_EQ(Bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              Bytes(issue.day_vol, issue.day_vol + 13));
    EXPECT_EQ(Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}),
              Bytes(issue.trade_change_delta, issue.trade_change_delta + 8));
    EXPECT_EQ(' ', issue.bid_change);
    // Unlike rec_init with group 0, rec_clear resets the leading id as well.
    EXPECT_EQ(0u, issue.id);
    EXPECT_EQ(1, Issue_desc.rec_is_empty(&issue));
    memset(issue.day_vol, 0, sizeof issue.day_vol);  // the smallest value, not zero
    // A signed decimal of zero bytes does not count as empty, so rec_is_empty cannot simply look
    // for zeros.
    EXPECT_EQ(0, Issue_desc.rec_is_empty(&issue));
}

// value is what set_column writes into the column, and want is the complete diff body, including
// the zero masks of unchanged groups.
struct DiffCase {
    const table_desc* table;
    const char* column;  // null: nothing changes
    Bytes value;
    Bytes want;
};

// A diff that changes one column: the mask bytes of every group, the column's bit, its value.
TEST(TableDiff, SingleColumnChanges) {
    const Bytes lot = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x50};
    // Ten zero masks skip 80 columns, and 0x01 is bit 0 of the eleventh mask. As the diff starts
    // at column 2, the changed column is number 82, counted from 0.
    const Bytes issue_lot_diff = [&] {
        Bytes b(10, 0);
        b.push_back(0x01);
        b.insert(b.end(), lot.begin(), lot.end());
        return b;
    }();
    // The mask position follows from the column number less 2. For area, 0x08 is bit 3, hence
    // column 5; for market, 0x04 in the seventh mask is bit 2, hence column 2 + 48 + 2 = 52. The
    // two Repl tables start at column 0, so item_value with 0x04 is column 2. Masks of later
    // groups follow the value: after leave, sent as 0x34 0x12, comes one more zero mask. Inserting
    // a column before one of these shifts its bit.
    const DiffCase cases[] = {
        {&Registry_desc, "area", {'Z'}, {0x08, 'Z'}},
        {&Firm_hist_desc, "history_action", {'D'}, {0, 0, 0x01, 'D'}},
        {&Issue_desc, "bank_debit_lot", lot, issue_lot_diff},
        {&Issue_hist_desc, "bank_debit_lot", lot, issue_lot_diff},
        {&Quote_hist_desc, "history_action", {'U'}, {0, 0, 0, 0, 0, 0x02, 'U'}},
        {&RepoQuotes_desc, "list_issues", text("AB"), {0x40, 'A', 'B', 0, 0, 0}},
        {&Trade_desc, "market", {7}, {0, 0, 0, 0, 0, 0, 0x04, 7}},
        {&Trade_hist_desc, "market", {7}, {0, 0, 0, 0, 0, 0, 0x04, 7}},
        {&Limit_desc, "repo_ask", {1}, {0, 0x40, 1}},
        {&Bond_desc, nullptr, {}, {0}},
        {&News_desc, "subject", {0x16, 0x04}, {0x10, 0xFE, 0xFF, 0x16, 0x04, 0, 0}},
        {&Quote_desc, "leave", {0x34, 0x12}, {0, 0, 0, 0x80, 0x34, 0x12, 0}},
        {&ReplReg_desc, "item_value", text("v"), {0x04, 'v', 0}},
        {&ReplDeleted_desc, "id", {1, 2, 3, 4}, {0x01, 1, 2, 3, 4}},
    };
    for (const DiffCase& c : cases) {
        const table_desc& t = *c.table;
        SCOPED_TRACE(std::string(t.name) + "." + (c.column ? c.column : "-"));
        Record old_rec = random_record(t, 30);
        // Emptied first so that the new value is certain to differ; a random old value might
        // happen to equal it and leave the mask bit clear.
        if (c.column) put_empty(column(t, c.column), old_rec.get());
        // The other columns are random but identical in both records, so none of them may set a
        // bit.
        Record new_rec = old_rec;
        if (c.column) set_column(t, new_rec.get(), c.column, c.value);
        EXPECT_EQ(c.want, compose_diff(t, new_rec.get(), old_rec.get()));

        Record target = old_rec;
        // Parses the handwritten body rather than the composed one, so an error shared by both
        // routines cannot cancel out.
        Msg m(c.want);
        ASSERT_RC_OK(t.rec_parse_diff(target.get(), nullptr, m.get()));
        EXPECT_EQ(0u, m.unread());
        // Compares whole records, padding included, so parsing a diff must not touch anything but
        // the changed column.
        EXPECT_EQ(new_rec.bytes(), target.bytes());
    }
}

TEST(TableDiff, ParseChecksEachColumnAtOnce) {
    Registry_rec r{};
    // A cleared record leaves the incoming value as the one thing that can be rejected.
    Registry_desc.rec_clear(&r);
    // 0x08 selects column 5, area, and 0x7F is just above the highest character put_random treats
    // as valid, 0x7E. The expected code ends in the same column number, 05. The error must come
    // from rec_parse_diff itself, without a call to rec_check.
    Msg m(Bytes{0x08, 0x7F});
    EXPECT_RC(0x80000705, Registry_desc.rec_parse_diff(&r, nullptr, m.get()));
}

// spoil edits a valid random record, and want is the exact result of rec_check, CORE_OK for edits
// that must be accepted.
struct CheckCase {
    const table_desc* table;
    std::function<void(void*)> spoil;
    core_result want;
};

TEST(TableCheck, ReportsTheFirstBadColumn) {
    // Each part is within its own range, so only a check of the day against the month can reject
    // this date.
    const DATETIME feb30{2001, 2, 30, 0, 0, 0, 0};
    // The low byte of a column's error code is its number, counted from 0, so moving a column
    // changes these values. In packed decimals a nibble above 9 is an error: 0x0A at the end of
    // day_vol and 0xA0 inside total_vol both fail. aisle has three digits in two bytes, so its
    // last nibble is unused and must be 0, which 0x31 breaks.
    const CheckCase cases[] = {
        {&Quote_desc, [](void* r) { strcpy(static_cast<Quote_rec*>(r)->issue_name, "A\nB"); },
         0x80000705},
        {&Quote_desc,
         [&](void* r) {
             // Both columns are bad here. moment is column 2 and issue_name column 5, so the code
             // must end in 02 although the text was spoiled first.
             strcpy(static_cast<Quote_rec*>(r)->issue_name, "A\nB");
             static_cast<Quote_rec*>(r)->moment = feb30;
         },
         0x80000702},
        {&Quote_desc,
         [](void* r) {
             // Numbers may take any bit pattern, so their highest values have to pass.
             auto* q = static_cast<Quote_rec*>(r);
             q->issueID = q->firmID = q->ext_id = 0xFFFFFFFF;
             q->leave = 0xFFFF;
             q->status = q->mm = 0xFF;
         },
         CORE_OK},
        {&Event_desc, [](void* r) { static_cast<Event_rec*>(r)->firm[0] = 0x1F; }, 0x80000704},
        {&Event_desc, [](void* r) { memcpy(static_cast<Event_rec*>(r)->in_msg, "\x01\xFE", 3); },
         CORE_OK},
        {&Issue_desc, [](void* r) { static_cast<Issue_rec*>(r)->aisle[1] = 0x31; }, 0x8000073A},
        {&Issue_desc, [](void* r) { static_cast<Issue_rec*>(r)->range_ccp[1] = 0x01; }, 0x80000744},
        {&Issue_desc, [](void* r) { static_cast<Issue_rec*>(r)->frac = -128; }, CORE_OK},
        {&Issue_desc, [](void* r) { static_cast<Issue_rec*>(r)->trade_change_delta[0] = 0xF9; },
         CORE_OK},  // the first nibble of a signed decimal takes any value
        {&Issue_desc, [](void* r) { static_cast<Issue_rec*>(r)->day_vol[12] = 0x0A; }, 0x80000735},
        {&Trade_desc, [&](void* r) { static_cast<Trade_rec*>(r)->trade_moment = feb30; },
         0x80000714},
        {&Trade_desc,
         [](void* r) {
             auto* t = static_cast<Trade_rec*>(r);
             // Fills the whole array and leaves no terminator, which makes the text invalid even
             // though each character is fine.
             memset(t->init_memo, 'm', sizeof t->init_memo);
         },
         0x80000722},
        {&Trade_hist_desc,
         [](void* r) { static_cast<Trade_hist_rec*>(r)->history_moment.hour = 24; }, 0x80000737},
        {&News_desc,
         [](void* r) {
             auto* n = static_cast<News_rec*>(r);
             // The same rule for wide text: without a zero unit inside the array, the body is
             // rejected.
             for (char16_t& u : n->body)
                 u = u'b';
         },
         0x80000709},
        {&Limit_desc, [](void* r) { static_cast<Limit_rec*>(r)->total_vol[5] = 0xA0; }, 0x80000705},
        {&RightSale_desc, [](void* r) { static_cast<RightSale_rec*>(r)->r_sale = 0x7F; },
         0x80000706},
        {&RightSale_desc,
         [](void* r) {
             static_cast<RightSale_rec*>(r)->issueID = 0xFFFFFFFF;
             static_cast<RightSale_rec*>(r)->firmID = 0xFFFFFFFF;
         },
         CORE_OK},
    };
    // Several cases share a table, so the trace needs a number to tell them apart.
    int n = 0;
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(std::string(c.table->name) + " case " + std::to_string(n++));
        // Starts from a valid record, so an error can come only from what spoil changed.
        Record r = random_record(*c.table, 40);
        c.spoil(r.get());
        EXPECT_RC(c.want, c.table->rec_check(r.get()));
    }
}

// fill sets key columns on a cleared record, and want holds the full key, padding included.
struct KeyCase {
    const table_desc* table;
    const char* index;
    std::function<void(void*)> fill;
    Bytes want;
};

TEST(TableKeys, KeyBytes) {
    const DATETIME when{2024, 3, 5, 10, 20, 30, 40};
    // The key stores the year high byte first, 2024 = 0x07E8, although the record stores it low
    // byte first; otherwise memcmp would not follow time.
    const Bytes when_key = {0x07, 0xE8, 0x03, 0x05, 0x0A, 0x14, 0x1E, 0x28};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // Texts are padded with zeros to the column length and carry no terminator: "ABCDEFG" fills
    // its seven bytes, while "AB" is followed by five zeros. Numbers are written high byte first,
    // so 0x01020304 becomes 1, 2, 3, 4 and 7 becomes 0, 0, 0, 7. Columns follow one another
    // without separators.
    const KeyCase cases[] = {
        {&Firm_desc, "F_Name_U",
         [](void* r) { strcpy(static_cast<Firm_rec*>(r)->name, "ABCDEFG"); }, text("ABCDEFG")},
        {&Firm_desc,
         "F_Name_U",
         [](void* r) { strcpy(static_cast<Firm_rec*>(r)->name, "AB"); },
         {'A', 'B', 0, 0, 0, 0, 0}},
        {&Registry_desc, "R_Section_D",
         [](void* r) { strcpy(static_cast<Registry_rec*>(r)->section, "trade"); },
         join({text("trade"), Bytes(26, 0)})},
        {&Event_desc, "moment_D", [](void*) {}, Bytes(8, 0)},
        {&Trade_desc, "T_bq_notify_D",
         [&](void* r) {
             // Gives 17 key bytes: 7 for conf_name, 1 each for type and status, and 8 for the
             // moment.
             auto* t = static_cast<Trade_rec*>(r);
             strcpy(t->conf_name, "BRK");
             t->type = 'B';
             t->status = 3;
             t->trade_moment = when;
         },
         join({text("BRK"), Bytes(4, 0), {'B', 3}, when_key})},
        {&News_desc, "N_Source_ID_Moment_D",
         [&](void* r) {
             auto* n = static_cast<News_rec*>(r);
             strcpy(n->source_id, "WIRE");
             n->moment = when;
         },
         join({text("WIRE"), Bytes(11, 0), when_key})},
        {&RightSale_desc,
         "R_IssueID_Sale_D",
         [](void* r) {
             static_cast<RightSale_rec*>(r)->issueID = 0x01020304;
             static_cast<RightSale_rec*>(r)->r_sale = 'Y';
         },
         {1, 2, 3, 4, 'Y'}},
        {&RightSale_desc,
         "R_IssueID_Purchase_D",
         [](void* r) {
             static_cast<RightSale_rec*>(r)->issueID = 7;
             static_cast<RightSale_rec*>(r)->r_purchase = 'N';
         },
         {0, 0, 0, 7, 'N'}},
        {&Quote_desc, "Q_Issue_name_Type_Cat_Price_D",
         [](void* r) {
             auto* q = static_cast<Quote_rec*>(r);
             strcpy(q->issue_name, "SBER");
             q->type = 'S';
             q->catalyst = 2;
             // Copied with memcpy because the packed price contains zero bytes, at which a string
             // copy would stop. The key takes these eight bytes unchanged, since their highest
             // digits already come first.
             memcpy(q->price, "\x00\x00\x00\x01\x23\x45\x60\x00", 8);
         },
         join({text("SBER"), {0, 0, 0, 'S', 2}, {0, 0, 0, 1, 0x23, 0x45, 0x60, 0}})},
        {&Quote_hist_desc,
         "QH_Quote_ID_D",
         [](void* r) { static_cast<Quote_hist_rec*>(r)->history_id = 0x0A0B0C0D; },
         {0x0A, 0x0B, 0x0C, 0x0D}},
        {&SettlPair_desc, "S_Fname_DA_SettlPair_U",
         [](void* r) {
             auto* s = static_cast<SettlPair_rec*>(r);
             strcpy(s->firm_name, "FIRM");
             strcpy(s->depo_accounts, "DA");
             strcpy(s->settl_pair, "PAIR001");
         },
         join({text("FIRM"), {0, 0, 0}, text("DA"), {0}, text("PAIR001")})},
        {&SettlPair_desc, "S_Depo_accounts_Curr_code",
         [](void* r) {
             // Both texts fill their three bytes, so nothing stands between them in the key. The
             // fixed widths alone keep the columns apart.
             auto* s = static_cast<SettlPair_rec*>(r);
             strcpy(s->depo_accounts, "DAC");
             strcpy(s->curr_code, "RUB");
         },
         text("DACRUB")},
        {&ReplReg_desc, "REPLREG_IND",
         [](void* r) {
             // Each name takes 31 key bytes, 4 + 27 and 5 + 26, which makes 62 in all.
             strcpy(static_cast<ReplReg_rec*>(r)->table_name, "repl");
             strcpy(static_cast<ReplReg_rec*>(r)->item_name, "state");
         },
         join({text("repl"), Bytes(27, 0), text("state"), Bytes(26, 0)})},
    };
    for (const KeyCase& c : cases) {
        const table_desc& t = *c.table;
        SCOPED_TRACE(std::string(t.name) + "." + c.index);
        Record r(t);
        // Columns that fill does not set get their empty values, so the expected key depends on
        // the case alone.
        t.rec_clear(r.get());
        c.fill(r.get());
        const index_desc& i = index_named(t, c.index);
        // Checked first, so that a wrong key_len is reported as such; make_key sizes its buffer
        // from it.
        ASSERT_EQ(c.want.size(), i.key_len);
        EXPECT_EQ(c.want, make_key(i, r.get()));
    }
}

// Both records start cleared, so key columns that neither fill sets are equal and the named ones
// decide.
struct OrderCase {
    const table_desc* table;
    const char* index;
    std::function<void(void*)> fill_a;
    std::function<void(void*)> fill_b;
    int want;  // sign of a against b
};

TEST(TableKeys, OrderFollowsTheKeyColumns) {
    // Where several columns differ, they mostly point in opposite directions, so a wrong order of
    // columns flips the sign. The Quote case does this within one column: a has the larger last
    // price byte, but the first byte decides for b.
    const OrderCase cases[] = {
        // a null moment sorts before the first valid one
        {&Event_desc, "moment_D", [](void*) {},
         [](void* r) { static_cast<Event_rec*>(r)->moment = DATETIME{1900, 1, 1, 0, 0, 0, 0}; },
         -1},
        // same conf_name: type, then status, then trade_moment
        {&Trade_desc, "T_bq_notify_D",
         [](void* r) {
             auto* t = static_cast<Trade_rec*>(r);
             strcpy(t->conf_name, "X");
             // The statuses, 9 against 1, would give the opposite answer, so -1 shows that type is
             // compared first.
             t->type = 'A';
             t->status = 9;
         },
         [](void* r) {
             auto* t = static_cast<Trade_rec*>(r);
             strcpy(t->conf_name, "X");
             t->type = 'B';
             t->status = 1;
         },
         -1},
        {&Trade_desc, "T_bq_notify_D",
         [](void* r) {
             auto* t = static_cast<Trade_rec*>(r);
             t->type = 'A';
             // Names and types tie, and status 2 against 1 decides although b holds the later
             // moment.
             t->status = 2;
         },
         [](void* r) {
             auto* t = static_cast<Trade_rec*>(r);
             t->type = 'A';
             t->status = 1;
             t->trade_moment = DATETIME{2999, 12, 31, 23, 59, 59, 99};
         },
         1},
        {&Trade_desc, "T_bq_notify_D",
         [](void* r) {
             // a has the smaller month and day but the later year, so the year has to be compared
             // first.
             static_cast<Trade_rec*>(r)->trade_moment = DATETIME{2001, 1, 1, 0, 0, 0, 1};
         },
         [](void* r) {
             static_cast<Trade_rec*>(r)->trade_moment = DATETIME{2000, 12, 31, 0, 0, 0, 0};
         },
         1},
        // firm_name decides before issue_name
        {&SaveOrder_desc, "SO_Firm_name_Issue_name_Type_D",
         [](void* r) {
             strcpy(static_cast<SaveOrder_rec*>(r)->firm_name, "B");
             strcpy(static_cast<SaveOrder_rec*>(r)->issue_name, "A");
         },
         [](void* r) {
             strcpy(static_cast<SaveOrder_rec*>(r)->firm_name, "A");
             strcpy(static_cast<SaveOrder_rec*>(r)->issue_name, "B");
         },
         1},
        // a shorter text sorts before its extension
        {&Asset_desc, "A_Code_Acct_num_D",
         [](void* r) {
             // The third byte decides, padding zero against 'C'. The account numbers run the other
             // way and must not be reached.
             strcpy(static_cast<Asset_rec*>(r)->code, "AB");
             strcpy(static_cast<Asset_rec*>(r)->acct_num, "9");
         },
         [](void* r) {
             strcpy(static_cast<Asset_rec*>(r)->code, "ABC");
             strcpy(static_cast<Asset_rec*>(r)->acct_num, "1");
         },
         -1},
        // issueID as an unsigned number, then the character
        {&RightSale_desc, "R_IssueID_Sale_D",
         [](void* r) { static_cast<RightSale_rec*>(r)->issueID = 0x80000000; },
         [](void* r) { static_cast<RightSale_rec*>(r)->issueID = 0x7FFFFFFF; }, 1},
        {&RightSale_desc, "R_IssueID_Sale_D",
         [](void* r) { static_cast<RightSale_rec*>(r)->r_sale = 'N'; },
         [](void* r) { static_cast<RightSale_rec*>(r)->r_sale = 'Y'; }, -1},
        {&Quote_desc, "Q_Issue_name_Cat_Price_D",
         [](void* r) { static_cast<Quote_rec*>(r)->price[7] = 0x10; },
         [](void* r) { static_cast<Quote_rec*>(r)->price[0] = 0x01; }, -1},
    };
    int n = 0;
    for (const OrderCase& c : cases) {
        const table_desc& t = *c.table;
        SCOPED_TRACE(std::string(t.name) + "." + c.index + " case " + std::to_string(n++));
        Record a(t);
        Record b(t);
        // Clearing matters beyond the zeroed buffer: empty characters are spaces and empty signed
        // decimals start with 0x80.
        t.rec_clear(a.get());
        t.rec_clear(b.get());
        c.fill_a(a.get());
        c.fill_b(b.get());
        const index_desc& i = index_named(t, c.index);
        EXPECT_EQ(c.want, sign(i.key_compare(a.get(), b.get())));
        // Swapping the arguments must negate the result; a comparison that ignored one side could
        // still pass the first check.
        EXPECT_EQ(-c.want, sign(i.key_compare(b.get(), a.get())));
        // The temporary keys live until the end of the full expression, so both data() pointers
        // stay valid during memcmp.
        EXPECT_EQ(c.want, sign(memcmp(make_key(i, a.get()).data(), make_key(i, b.get()).data(),
                                      i.key_len)));
    }
}

TEST(TableColumns, DecimalFormats) {
    // len counts digits, and size is the bytes they take at two per byte, rounded up: 26 digits
    // take 13 bytes and 3 digits take 2. Other tests rely on these sizes when they write raw
    // digits into a record.
    const struct {
        const table_desc* table;
        const char* column;
        field_type type;
        uint32_t len, scale, size;
    } cases[] = {
        {&Issue_desc, "nominal", FIELD_D, 16, 5, 8},
        {&Issue_desc, "day_vol", FIELD_S, 26, 2, 13},
        {&Issue_desc, "trade_change_delta", FIELD_S, 16, 5, 8},
        {&Issue_desc, "aisle", FIELD_D, 3, 0, 2},
        {&RepoQuotes_desc, "rate", FIELD_D, 8, 4, 4},
        {&RepoQuotes_desc, "haircut", FIELD_D, 8, 4, 4},
        {&Trade_desc, "rate", FIELD_D, 16, 6, 8},
        {&Trade_desc, "price_rate", FIELD_D, 16, 6, 8},
        {&Trade_desc, "payment_rate", FIELD_D, 16, 6, 8},
        {&Trade_desc, "new_price", FIELD_D, 16, 5, 8},
        {&Trade_desc, "volume", FIELD_S, 26, 2, 13},
        {&Trade_desc, "repurchase", FIELD_S, 26, 2, 13},
        {&Quote_desc, "yield", FIELD_S, 16, 5, 8},
        {&Quote_desc, "max_asset", FIELD_S, 26, 2, 13},
        {&Bond_desc, "nkd_1", FIELD_D, 16, 5, 8},
        {&Limit_desc, "total_vol", FIELD_S, 26, 2, 13},
    };
    for (const auto& c : cases) {
        // If the name is unknown, column() records a failure and returns the first column, so the
        // checks below may then fail as well; the missing name is the message to follow.
        const field_desc& f = column(*c.table, c.column);
        SCOPED_TRACE(std::string(c.table->name) + "." + c.column);
        EXPECT_EQ(c.type, f.type);
        EXPECT_EQ(c.len, f.len);
        EXPECT_EQ(c.scale, f.scale);
        EXPECT_EQ(c.size, f.size);
    }
}

}  // namespace
