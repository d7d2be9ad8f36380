// Pack, unpack, clear and the record conversions: byte vectors written by hand for filled
// structures, the checks of unpacking field by field, short and long bodies, and what the record
// conversions carry, empty and keep.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "com/txmsg/tests/txmsg_testing.h"
#include "testing/rc.h"

namespace {

// Checks packing, unpacking and the record conversions against bytes and column lists written by
// hand. Pack tests send a structure through pack() into a Msg and compare the body with hex text;
// unpack tests start from the same hex and compare whole structure images. So kTradeBody and
// kOrderBody must change together with filled_trade() and filled_order(), and the field offsets
// used to splice kTradeBody must follow its layout. The record tests mostly go through
// expect_conversion(), which is told by name which columns are emptied and expects the others to
// be carried.
template <class S>
Bytes pack(core_result (*tomsg)(COREMSG*, const S*), const S& s) {
    Msg m;
    // A failed pack is recorded without stopping, so the caller still compares whatever the
    // message holds.
    EXPECT_RC_OK(tomsg(m.get(), &s));
    return m.body();
}

// filled_trade() packed, field by field.
const char kTradeBody[] =
    "4E  04 03 02 01  42  52  03  4D 00 00 00  47 41 5A 50 00"
    "  52 55 30 30 30 37 36 36 31 36 32 35 00  05 00 00 00  06 00 00 00"
    "  00 00 00 00 12 34 50 00  00 00 00 00 00 00 00 10"
    "  80 00 00 00 00 00 00 00 00 00 12 34 50  20  00 00 00 00 00 00 00 00  01"
    "  00 00 00 00 07 50 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  53"
    "  52 55 42 00  00  00 00 00 80  09 00 00 00  46 49 52 4D 31 00  02  FF FF FF FF"
    "  54 30 00  EA 07 0C 0E 0A 1E 0F 19  C4 EE 00  78 56 34 12  53 50 31 00";

// filled_order() packed. Integers go low byte first: issueID 0x0100 is 00 01 00 00 and leave
// 0x0102 is 02 01. Decimals hold two digits a byte, high digits first: act_price 5 with its five
// decimals is 500000, hence 00 00 00 00 00 50 00 00. The unset memo and settl_pair still take one
// zero byte each.
const char kOrderBody[] =
    "4E  01 00 00 00  53  00 01 00 00  4C 4B 4F 48 00  58 00  02 00 00 00"
    "  4D 43 30 30 30 32 00  01  00 00 00 00 00 00 00 01  99 99 99 99 99 99 99 99"
    "  00 00 00 00 00 00 00 01  54  00  03 00 00 00  00  01  02  03  04"
    "  00 00 00 00 00 50 00 00  80 00 00 00 00 00 00 00 00 00 00 01 00"
    "  05  02 01  06  07";

TEST(Pack, FilledStructuresGiveTheirHandWrittenBodies) {
    EXPECT_EQ(hex(kTradeBody), pack(MsgTrade_tomsg, filled_trade()));
    EXPECT_EQ(hex(kOrderBody), pack(MsgOrder_tomsg, filled_order()));
    // A cleared character field holds a blank, so it packs to 20 and not to 00.
    MsgCryptoTest crypto;
    MsgCryptoTest_clear(&crypto);
    EXPECT_EQ(hex("20"), pack(MsgCryptoTest_tomsg, crypto));
    crypto.dummy = 'x';
    EXPECT_EQ(hex("78"), pack(MsgCryptoTest_tomsg, crypto));
    // The reply adds the two-byte integer and small worked values: year 2001 is 0x07D1 and goes as
    // D1 07, code page 1251 is 0x04E3 and goes as E3 04 00 00. A text travels up to its
    // terminator, without the unused rest of its field.
    MsgReply reply;
    MsgReply_clear(&reply);
    reply.severity = 2;
    reply.id = 0x0A0B0C0D;
    reply.time = DATETIME{2001, 2, 3, 4, 5, 6, 7};
    set_text(reply.text, "ok");
    set_text(reply.description, "\xCE\xCA");
    reply.code_page = 1251;
    reply.reply_num = 0xBEEF;
    EXPECT_EQ(hex("02  0D 0C 0B 0A  D1 07 02 03 04 05 06 07  6F 6B 00  CE CA 00  E3 04 00 00  EF BE"),
              pack(MsgReply_tomsg, reply));
}

// Packing writes behind the bytes already in the message, so a message used twice without being
// emptied would hold both bodies in a row.
TEST(Pack, AppendsToTheBody) {
    Msg m(hex("AA BB"));
    MsgCryptoTest s;
    MsgCryptoTest_clear(&s);
    ASSERT_RC_OK(MsgCryptoTest_tomsg(m.get(), &s));
    EXPECT_EQ(hex("AA BB 20"), m.body());
}

TEST(Unpack, HandWrittenBodiesGiveTheStructures) {
    const MsgTrade trade = filled_trade();
    Msg t(hex(kTradeBody));
    MsgTrade got_trade;
    // The comparison below covers padding too, which has no bytes in the body; clearing first
    // gives it the same value as in filled_trade().
    MsgTrade_clear(&got_trade);
    ASSERT_RC_OK(MsgTrade_frommsg(&got_trade, t.get()));
    EXPECT_EQ(image(trade), image(got_trade));
    EXPECT_EQ(0u, t.unread());

    const MsgOrder order = filled_order();
    Msg o(hex(kOrderBody));
    MsgOrder got_order;
    MsgOrder_clear(&got_order);
    ASSERT_RC_OK(MsgOrder_frommsg(&got_order, o.get()));
    EXPECT_EQ(image(order), image(got_order));
}

// The two zero bytes before E3 04 are the empty text and description, one terminator each.
TEST(Unpack, ReplyBodyOfTheCentralNode) {
    Msg m(hex("01  05 00 00 00  00 00 00 00 00 00 00 00  00  00  E3 04 00 00  02 00"));
    MsgReply r;
    // No clear here: filling with 0x5A shows that unpacking an empty text zeroes the whole field
    // and not just its first byte.
    memset(&r, 0x5A, sizeof r);
    ASSERT_RC_OK(MsgReply_frommsg(&r, m.get()));
    EXPECT_EQ(1, r.severity);
    EXPECT_EQ(5u, r.id);
    EXPECT_TRUE(dt_is_null(&r.time));
    EXPECT_EQ(Bytes(sizeof r.text, 0), image(r.text));
    EXPECT_EQ(Bytes(sizeof r.description, 0), image(r.description));
    EXPECT_EQ(1251u, r.code_page);
    EXPECT_EQ(2, r.reply_num);
}

// The 117 bytes add up as 8 one-byte fields, 8 integers of 4 (32), 2 date-times of 8 (16), 8 empty
// texts of 1, five decimals of 8 (40) and the volume of 13.
TEST(Unpack, ClearedTradeTravelsIn117BytesAndComesBackWhole) {
    MsgTrade s;
    MsgTrade_clear(&s);
    Msg m;
    ASSERT_RC_OK(MsgTrade_tomsg(m.get(), &s));
    EXPECT_EQ(117u, m.m.length);
    MsgTrade back;
    MsgTrade_clear(&back);
    ASSERT_RC_OK(MsgTrade_frommsg(&back, m.get()));
    EXPECT_EQ(image(s), image(back));
    // Equal images alone would also hold for two zeroed structures, so these two values show what
    // clear really sets: a blank character and a signed decimal starting with 0x80.
    EXPECT_EQ(' ', back.msg_action);
    EXPECT_EQ(0x80, back.volume[0]);
}

// Unpacking takes the bytes of its own fields and leaves the rest to the caller, who has to look
// at the unread count if a longer body is to be refused.
TEST(Unpack, ExtraBytesAreLeftUnread) {
    Msg m(hex("78 01 02"));
    MsgCryptoTest s;
    ASSERT_RC_OK(MsgCryptoTest_frommsg(&s, m.get()));
    EXPECT_EQ('x', s.dummy);
    EXPECT_EQ(2u, m.unread());
}

// Cuts at each length from 0 to one byte short of the whole, so they fall inside integers,
// decimals, dates and texts. For the trade the last cut removes just the terminator of settl_pair,
// and that is an error as well.
TEST(Unpack, EveryShortBodyIsAFormatError) {
    const std::pair<const char*, Bytes> bodies[] = {{"MsgTrade", hex(kTradeBody)},
                                                    {"MsgOrder", hex(kOrderBody)}};
    for (const auto& [name, full] : bodies) {
        const txmsg_desc& d = txmsg_named(name);
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(n));
            Msg m(Bytes(full.begin(), full.begin() + static_cast<long>(n)));
            Struct s(d);
            d.clear(s.get());
            EXPECT_RC(ERR_MSG_FORMAT, d.frommsg(s.get(), m.get()));
        }
    }
}

// One field of filled_trade() replaced in the packed body, and the result of unpacking it.
struct FieldCase {
    const char* what;
    size_t at;      // offset of the field in kTradeBody
    Bytes replace;  // bytes replacing the field's old ones
    // May differ from the size of the replacement: issue_name gives up the 5 bytes 47 41 5A 50 00
    // for the 3 bytes 47 80 00, and the fields behind it move up.
    size_t old_len;
    // A refused field gives 0x80000700 plus its index counted from 0: price is field 10, hence
    // 0x8000070A, and delivery_date is field 28, hence 0x8000071C.
    core_result want;
};

// Character and text fields take printable bytes: 0x1F, 0x7F and 0x80 are refused and 0x20 passes.
// Status and memo take other bytes as well. Decimals are tested digit by digit, except for the
// sign nibble of volume, and dates against the calendar, so 30 February fails.
TEST(Unpack, ChecksEveryFieldByItsType) {
    const FieldCase cases[] = {
        {"msg_action zero byte", 0, hex("00"), 1, 0x80000700},
        {"msg_action 0x7F", 0, hex("7F"), 1, 0x80000700},
        {"type 0x1F", 5, hex("1F"), 1, 0x80000702},
        {"status any byte", 7, hex("FF"), 1, CORE_OK},
        {"issue_name 0x80", 12, hex("47 80 00"), 5, 0x80000706},
        {"issue_name control", 12, hex("47 0A 00"), 5, 0x80000706},
        {"price nibble A", 38, hex("00 00 00 00 12 34 5A 00"), 8, 0x8000070A},
        {"volume sign nibble not tested", 54, hex("F0 00 00 00 00 00 00 00 00 00 12 34 50"), 13,
         CORE_OK},
        {"volume second nibble tested", 54, hex("8A 00 00 00 00 00 00 00 00 00 12 34 50"), 13,
         0x8000070C},
        {"new_delivery_date month 13", 68, hex("D0 07 0D 01 00 00 00 00"), 8, 0x8000070E},
        {"delivery_date month 13", 129, hex("EA 07 0D 0E 0A 1E 0F 19"), 8, 0x8000071C},
        {"delivery_date day 30 of February", 129, hex("EA 07 02 1E 00 00 00 00"), 8, 0x8000071C},
        {"memo any byte", 137, hex("01 FF 7F 00"), 3, CORE_OK},
        {"settl_pair lowest printable", 144, hex("20 00"), 4, CORE_OK},
    };
    const Bytes body = hex(kTradeBody);
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the body in three pieces: the bytes before the field, the replacement, and what
        // followed the old field. An offset or old length that is off by one would shift the later
        // fields and move the error to another index.
        Bytes changed(body.begin(), body.begin() + static_cast<long>(c.at));
        changed.insert(changed.end(), c.replace.begin(), c.replace.end());
        changed.insert(changed.end(), body.begin() + static_cast<long>(c.at + c.old_len),
                       body.end());
        Msg m(changed);
        MsgTrade s;
        MsgTrade_clear(&s);
        EXPECT_RC(c.want, MsgTrade_frommsg(&s, m.get()));
    }
}

// The name's 5 bytes at offset 12 become 20 letters and a terminator, while the field holds 7 and
// a terminator. The i_code check shows that the 13 letters that do not fit are read and dropped;
// left in the message, they would be taken for the next field.
TEST(Unpack, LongTextIsCutToItsField) {
    Bytes body = hex(kTradeBody);
    Bytes name(20, 'A');
    name.push_back(0);
    body.erase(body.begin() + 12, body.begin() + 17);
    body.insert(body.begin() + 12, name.begin(), name.end());
    Msg m(body);
    MsgTrade s;
    MsgTrade_clear(&s);
    ASSERT_RC_OK(MsgTrade_frommsg(&s, m.get()));
    EXPECT_EQ(image("AAAAAAA", 8), image(s.issue_name));
    EXPECT_EQ(std::string("RU0007661625"), s.i_code);
}

// Packing does not check values, so a structure that was only zeroed goes out without an error and
// is refused on arrival. The zero in a character field is what fails, since clear would have put a
// blank there; the fields before it accept zeros.
TEST(Unpack, ZeroedButNotClearedStructureFailsAtItsFirstCharacterField) {
    for (const txmsg_desc& d : txmsg_list) {
        const field_desc* first_a = nullptr;
        for (const field_desc* f = d.fields; f->name != nullptr && !first_a; ++f)
            if (f->type == FIELD_A) first_a = f;
        // Without a character field there is nothing for a zeroed structure to fail at.
        if (first_a == nullptr) continue;
        SCOPED_TRACE(d.name);
        Struct zero(d);
        Msg m;
        ASSERT_RC_OK(d.tomsg(m.get(), zero.get()));
        Struct back(d);
        // The distance from the start of the array is the field's index, which the error code
        // carries.
        EXPECT_RC(err_invalid_field(static_cast<unsigned>(first_a - d.fields)),
                  d.frommsg(back.get(), m.get()));
    }
}

// The columns a structure's record conversions carry, and the ones the new record empties,
// by name.
struct ConversionCase {
    const char* structure;
    const char* not_carried;  // fields without a column, blank separated
    const char* emptied;      // columns the new record empties besides rev (and id without one)
};

// Splits at blanks. The loop also visits the terminator, which ends the last word, and an empty
// text gives an empty list, as MsgLimit needs for its fields without a column. Doubled blanks add
// no empty words.
std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::string w;
    for (const char* p = text;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (*p == '\0') break;
        } else {
            w += *p;
        }
    }
    return out;
}

bool has(const std::vector<std::string>& list, const char* name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The field array has no count; it ends at the entry whose name is null.
bool has_field(const field_desc* fields, const char* name) {
    for (const field_desc* f = fields; f->name != nullptr; ++f)
        if (strcmp(f->name, name) == 0) return true;
    return false;
}

// A random structure converted onto a random record: the new record takes the fields' bytes in
// every column but rev and the emptied ones, which get their empty values; the update writes the
// same columns and keeps all others; neither touches the bytes between columns.
void expect_conversion(const txmsg_desc& d, const std::vector<std::string>& emptied,
                       std::mt19937& rng) {
    const table_desc& t = *d.target;
    const Struct s = random_struct(d, rng);
    Record rec(t, 0xA5);
    fill_random(t, rec.get(), rng);
    // Both conversions start from this same content, so a kept column can be told from a written
    // one.
    const Record before = rec;
    d.torec_new(s.get(), rec.get());
    Record updated = before;
    d.torec_update(s.get(), updated.get());
    Record empty(t);
    t.rec_clear(empty.get());
    for (const field_desc* col = t.fields; col->name != nullptr; ++col) {
        SCOPED_TRACE(col->name);
        // The revision is set apart by name, so the case lists may leave it out. An id without a
        // field has to be listed, as for MsgLimit.
        if (strcmp(col->name, "rev") != 0 && !has(emptied, col->name)) {
            // A column missing from the emptied list and without a field of that name is reported
            // by this lookup.
            const field_desc& f = field_named(d, col->name);
            EXPECT_EQ(image(static_cast<const uint8_t*>(s.get()) + f.offset, f.size),
                      column_bytes(*col, rec.get()));
            EXPECT_EQ(column_bytes(*col, rec.get()), column_bytes(*col, updated.get()));
        } else {
            EXPECT_EQ(column_bytes(*col, empty.get()), column_bytes(*col, rec.get()));
            EXPECT_EQ(column_bytes(*col, before.get()), column_bytes(*col, updated.get()));
        }
    }
    // Walks the record byte by byte and compares those outside every column with the earlier copy,
    // which catches a conversion that writes past the end of a column.
    for (uint32_t i = 0; i < t.rec_size; ++i) {
        bool inside = false;
        for (const field_desc* col = t.fields; col->name != nullptr; ++col)
            inside = inside || (i >= col->offset && i < col->offset + col->size);
        if (!inside) {
            EXPECT_EQ(before.data()[i], rec.data()[i]) << "padding byte " << i;
        }
    }
}

TEST(RecordConversion, CarriesEmptiesAndKeepsTheColumns) {
    const ConversionCase cases[] = {
        {"MsgTrade", "msg_action action myID my_name my_type_wks contraID memo ext_id settl_pair",
         "lot_volume trade_ref repurchase trade_moment affirm_moment price_rate payment_rate "
         "init_ID init_name init_wks init_action init_memo init_ext_id init_pair init_type_wks "
         "conf_ID conf_name conf_wks conf_action conf_memo conf_ext_id conf_pair conf_type_wks "
         "depo_accounts bank_accounts visible vis_price lstg market"},
        {"MsgOrder", "msg_action",
         "moment wks init_qty dcc delivery_days change inn depo_accounts bank_accounts lstg ipo "
         "nkd_1 yield status"},
        {"MsgQuoteS", "msg_action flag",
         "moment i_code firm_name wks init_qty change inn depo_accounts bank_accounts lstg ipo "
         "quote_order order_type catalyst act_price max_asset nkd_1 yield status"},
        {"MsgRepoQuotes", "msg_action", "moment status"},
        {"MsgLimit", "", "id"},
    };
    std::mt19937 rng(7);
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.structure);
        const txmsg_desc& d = txmsg_named(c.structure);
        ASSERT_NE(nullptr, d.target);
        const auto not_carried = words(c.not_carried);
        // Works in both directions: a listed field that does have a column fails, and so does an
        // unlisted one that has none.
        for (const field_desc* f = d.fields; f->name != nullptr; ++f)
            EXPECT_EQ(!has(not_carried, f->name), has_field(d.target->fields, f->name)) << f->name;
        expect_conversion(d, words(c.emptied), rng);
    }
}

// Every conversion, the unused structures' included, carries exactly the columns named like a
// field.
TEST(RecordConversion, EveryConversionCarriesTheColumnsNamedLikeAField) {
    // Here the emptied list is derived from the descriptors, so it follows a renamed field without
    // complaint. The hand-written lists of the test before are what notices such a change.
    std::mt19937 rng(9);
    for (const txmsg_desc& d : txmsg_list) {
        if (d.target == nullptr) continue;
        SCOPED_TRACE(d.name);
        std::vector<std::string> emptied;
        for (const field_desc* col = d.target->fields; col->name != nullptr; ++col)
            if (!has_field(d.fields, col->name)) emptied.push_back(col->name);
        for (int round = 0; round < 5; ++round)
            expect_conversion(d, emptied, rng);
    }
}

TEST(RecordConversion, NewTradeFromAFilledMessage) {
    const MsgTrade s = filled_trade();
    Trade_rec rec;
    // A fill that is neither blank nor zero makes a column that the conversion forgets show up in
    // the checks.
    memset(&rec, 0xEE, sizeof rec);
    MsgTrade_torec_new(&s, &rec);
    EXPECT_EQ(0x01020304u, rec.id);
    EXPECT_EQ(0u, rec.rev);
    EXPECT_EQ(' ', rec.init_action);
    EXPECT_EQ(' ', rec.conf_action);
    EXPECT_EQ(hex("80 00 00 00 00 00 00 00 00 00 00 00 00"), image(rec.repurchase));
    EXPECT_EQ(image(s.volume), image(rec.volume));
    EXPECT_EQ(std::string("RU0007661625"), rec.i_code);

    // Values that neither the message nor an empty record would give, so finding them after the
    // update proves the columns were left alone.
    rec.rev = 44;
    rec.init_action = 'Q';
    MsgTrade changed = s;
    changed.id = 9;
    changed.status = 4;
    MsgTrade_torec_update(&changed, &rec);
    EXPECT_EQ(9u, rec.id);
    EXPECT_EQ(4, rec.status);
    EXPECT_EQ(44u, rec.rev);
    EXPECT_EQ('Q', rec.init_action);
    EXPECT_EQ(hex("80 00 00 00 00 00 00 00 00 00 00 00 00"), image(rec.repurchase));
}

// The id a new record takes from each structure that converts: its id field, or 0 without one.
TEST(RecordConversion, NewRecordIdComesFromTheIdFieldOnly) {
    const struct {
        const char* structure;
        int id_field;  // -1: none
    } cases[] = {
        {"MsgTrade", 1},       {"MsgOrder", 1},        {"MsgQuoteS", 2},      {"MsgRepoQuotes", 1},
        {"MsgLimit", -1},      {"MsgFirm", 1},         {"MsgIssue", 1},       {"MsgWorkstation", 1},
        {"MsgRegistry", 1},    {"MsgNews", 1},         {"MsgBond", 1},        {"MsgRightSale", 1},
        {"MsgTradeReport", -1}, {"MsgAsset", -1},      {"MsgSettlPair", -1},  {"MsgIsCode", -1},
        {"MsgLegalLimit", -1}, {"MsgTradeState", 0},   {"MsgIssueType", 1},
    };
    std::mt19937 rng(3);
    // Counts the descriptors with a target, so a newly converting structure fails here until it
    // gets a line in the table.
    int converting = 0;
    for (const txmsg_desc& d : txmsg_list)
        converting += d.target != nullptr;
    EXPECT_EQ(static_cast<int>(std::size(cases)), converting);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.structure);
        const txmsg_desc& d = txmsg_named(c.structure);
        ASSERT_NE(nullptr, d.target);
        Struct s = random_struct(d, rng);
        // Differs with the index, for example 0xC0FFEE02 for MsgTrade with its id at field 1.
        const uint32_t id = 0xC0FFEE00u + static_cast<uint32_t>(c.id_field + 1);
        if (c.id_field >= 0) {
            ASSERT_STREQ("id", d.fields[c.id_field].name);
            memcpy(s.data() + d.fields[c.id_field].offset, &id, 4);
        }
        Record rec(*d.target, 0xA5);
        d.torec_new(s.get(), rec.get());
        uint32_t got = 1, rev = 1;
        // Relies on each target table starting with id at offset 0 and rev at offset 4, four bytes
        // each.
        memcpy(&got, rec.data(), 4);
        memcpy(&rev, rec.data() + 4, 4);
        EXPECT_EQ(c.id_field >= 0 ? id : 0u, got);
        EXPECT_EQ(0u, rev);
    }
}

}  // namespace
