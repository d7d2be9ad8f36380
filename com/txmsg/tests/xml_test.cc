// The XML text form: texts written by hand for filled and cleared structures, the characters each
// text holds besides its values, the widest texts, values the writer refuses, short buffers, the
// reader's refusals and bounds, and structures through text and back.

#include <string>
#include <vector>

#include "com/txmsg/tests/txmsg_testing.h"
#include "testing/rc.h"

namespace {

// Lines joined, each ended by a line feed.
std::string lines(std::initializer_list<const char*> list) {
    std::string text;
    for (const char* line : list)
        text += std::string(line) + "\n";
    return text;
}

// Needs a structure with a text form, as the function pointer is null for the others. The buffer
// has the size the descriptor promises, so a short-buffer error here means that xml_size is too
// small.
std::string to_xml(const txmsg_desc& d, const void* s) {
    std::vector<char> buf(d.xml_size);
    EXPECT_RC_OK(d.to_xml(buf.data(), d.xml_size, s));
    return buf.data();
}

// The name alone selects the writer and the structure goes on as an untyped pointer, so name and
// type have to agree; the compiler cannot check it.
template <class S>
std::string to_xml(const char* name, const S& s) {
    return to_xml(txmsg_named(name), &s);
}

// The text of filled_trade(). Four-byte integers are written as signed numbers: contraID
// 0xFFFFFFFF is -1 and clear 0x80000000 is -2147483648. Decimals show all their places, 7.5 as
// 7.500000, and an empty text keeps both tags. The time ends at the seconds, so the 25 hundredths
// are missing.
const std::string kTradeText = lines({
    "<MsgTrade>",
    "<msg_action>N</msg_action>",
    "<id>16909060</id>",
    "<type>B</type>",
    "<type_ext>R</type_ext>",
    "<status>3</status>",
    "<issueID>77</issueID>",
    "<issue_name>GAZP</issue_name>",
    "<i_code>RU0007661625</i_code>",
    "<init_quoteID>5</init_quoteID>",
    "<conf_quoteID>6</conf_quoteID>",
    "<price>123.45000</price>",
    "<qty>10</qty>",
    "<volume>1234.50</volume>",
    "<repo_action> </repo_action>",
    "<new_delivery_date>0000/00/00 00:00:00</new_delivery_date>",
    "<incl_yield>1</incl_yield>",
    "<rate>7.500000</rate>",
    "<new_price>0.00000</new_price>",
    "<nkd_1>0.00000</nkd_1>",
    "<action>S</action>",
    "<price_currency>RUB</price_currency>",
    "<payment_currency></payment_currency>",
    "<clear>-2147483648</clear>",
    "<myID>9</myID>",
    "<my_name>FIRM1</my_name>",
    "<my_type_wks>2</my_type_wks>",
    "<contraID>-1</contraID>",
    "<dcc>T0</dcc>",
    "<delivery_date>2026/12/14 10:30:15</delivery_date>",
    "<memo>\xC4\xEE</memo>",
    "<ext_id>305419896</ext_id>",
    "<settl_pair>SP1</settl_pair>",
    "</MsgTrade>",
});

// The text of filled_order(). The qty has no decimal places and therefore no point. The two-byte
// leave, 0x0102, reads 258.
const std::string kOrderText = lines({
    "<MsgOrder>",
    "<msg_action>N</msg_action>",
    "<id>1</id>",
    "<type>S</type>",
    "<issueID>256</issueID>",
    "<issue_name>LKOH</issue_name>",
    "<i_code>X</i_code>",
    "<firmID>2</firmID>",
    "<firm_name>MC0002</firm_name>",
    "<type_wks>1</type_wks>",
    "<price>0.00001</price>",
    "<qty>9999999999999999</qty>",
    "<res_qty>1</res_qty>",
    "<paycond>T</paycond>",
    "<memo></memo>",
    "<ext_id>3</ext_id>",
    "<settl_pair></settl_pair>",
    "<quote_order>1</quote_order>",
    "<order_type>2</order_type>",
    "<catalyst>3</catalyst>",
    "<all_non>4</all_non>",
    "<act_price>5.00000</act_price>",
    "<max_asset>1.00</max_asset>",
    "<mm>5</mm>",
    "<leave>258</leave>",
    "<visible>6</visible>",
    "<e_s>7</e_s>",
    "</MsgOrder>",
});

// Adds what the other two filled structures lack: a negative decimal, and a one-byte number at its
// highest value. Fields not set here stay at their cleared values and appear as zeros.
MsgLimit filled_limit() {
    MsgLimit s;
    MsgLimit_clear(&s);
    set_text(s.my_firm, "MC0001");
    set_text(s.contra_firm, "MC0002");
    s.total_unlimited = 1;
    set_bcd(s.total_vol, 0x1A8002, "-12.5");
    s.shs_bid = 255;
    set_bcd(s.repo_vol, 0x1A8002, "100.01");
    s.repo_ask = 1;
    return s;
}

// One-byte numbers are written unsigned, so shs_bid reads 255 and not -1, unlike the four-byte
// ones. The minus of total_vol stands directly before its digits.
const std::string kLimitText = lines({
    "<MsgLimit>",
    "<my_firm>MC0001</my_firm>",
    "<contra_firm>MC0002</contra_firm>",
    "<total_unlimited>1</total_unlimited>",
    "<total_vol>-12.50</total_vol>",
    "<shs_unlimited>0</shs_unlimited>",
    "<shs_vol>0.00</shs_vol>",
    "<shs_bid>255</shs_bid>",
    "<shs_ask>0</shs_ask>",
    "<shs_dvp>0</shs_dvp>",
    "<bon_unlimited>0</bon_unlimited>",
    "<bon_vol>0.00</bon_vol>",
    "<repo_unlimited>0</repo_unlimited>",
    "<repo_vol>100.01</repo_vol>",
    "<repo_bid>0</repo_bid>",
    "<repo_ask>1</repo_ask>",
    "</MsgLimit>",
});

// Texts of cleared structures.
const std::string kClearedTradeSingle = lines({
    "<MsgTradeSingle>",
    "<msg_action> </msg_action>",
    "<id>0</id>",
    "<type> </type>",
    "<type_ext> </type_ext>",
    "<status>0</status>",
    "<issueID>0</issueID>",
    "<issue_name></issue_name>",
    "<i_code></i_code>",
    "<price>0.00000</price>",
    "<qty>0</qty>",
    "<volume>0.00</volume>",
    "<init_repo_action> </init_repo_action>",
    "<new_delivery_date>0000/00/00 00:00:00</new_delivery_date>",
    "<incl_yield>0</incl_yield>",
    "<rate>0.000000</rate>",
    "<new_price>0.00000</new_price>",
    "<nkd_1>0.00000</nkd_1>",
    "<init_action> </init_action>",
    "<price_currency></price_currency>",
    "<payment_currency></payment_currency>",
    "<clear>0</clear>",
    "<myID>0</myID>",
    "<my_name></my_name>",
    "<my_type_wks>0</my_type_wks>",
    "<dcc></dcc>",
    "<delivery_date>0000/00/00 00:00:00</delivery_date>",
    "<memo></memo>",
    "<ext_id>0</ext_id>",
    "<init_settl_pair></init_settl_pair>",
    "<conf_settl_pair></conf_settl_pair>",
    "</MsgTradeSingle>",
});

// Decimals show their places even when zero, so price reads 0.00000 while qty reads 0. An empty
// character field shows as one blank, since that is its cleared value.
const std::string kClearedQuoteS = lines({
    "<MsgQuoteS>",
    "<msg_action> </msg_action>",
    "<flag>0</flag>",
    "<id>0</id>",
    "<type> </type>",
    "<issueID>0</issueID>",
    "<issue_name></issue_name>",
    "<firmID>0</firmID>",
    "<type_wks>0</type_wks>",
    "<price>0.00000</price>",
    "<qty>0</qty>",
    "<res_qty>0</res_qty>",
    "<paycond> </paycond>",
    "<dcc></dcc>",
    "<delivery_days>0</delivery_days>",
    "<memo></memo>",
    "<ext_id>0</ext_id>",
    "<settl_pair></settl_pair>",
    "<all_non>0</all_non>",
    "<mm>0</mm>",
    "<leave>0</leave>",
    "<visible>0</visible>",
    "<e_s>0</e_s>",
    "</MsgQuoteS>",
});

// Here rate and haircut have four places, while the rate of a trade has six: the number of places
// belongs to the field of each structure.
const std::string kClearedRepoQuotes = lines({
    "<MsgRepoQuotes>",
    "<msg_action> </msg_action>",
    "<id>0</id>",
    "<firmID>0</firmID>",
    "<firm_name></firm_name>",
    "<wks></wks>",
    "<repo_action> </repo_action>",
    "<issue_name></issue_name>",
    "<list_issues></list_issues>",
    "<qty>0</qty>",
    "<volume>0.00</volume>",
    "<payment_currency></payment_currency>",
    "<rate>0.0000</rate>",
    "<haircut>0.0000</haircut>",
    "<repo_days>0</repo_days>",
    "<settl_pair></settl_pair>",
    "<dcc></dcc>",
    "<delivery_days>0</delivery_days>",
    "<memo></memo>",
    "<ext_id>0</ext_id>",
    "<leave>0</leave>",
    "<non_standart> </non_standart>",
    "</MsgRepoQuotes>",
});

const std::string kClearedAssetOut = lines({
    "<MsgAssetOut>",
    "<msg_action> </msg_action>",
    "<f_name></f_name>",
    "<settl_pair></settl_pair>",
    "<depo_accounts></depo_accounts>",
    "<name></name>",
    "<i_code></i_code>",
    "<active_type> </active_type>",
    "<free>0.00</free>",
    "<ext_id>0</ext_id>",
    "</MsgAssetOut>",
});

// 16 characters for the opening line, 17 for the field with its blank and 17 for the closing line,
// 50 in all.
const std::string kClearedCryptoTest = "<MsgCryptoTest>\n<dummy> </dummy>\n</MsgCryptoTest>\n";

TEST(XmlWrite, FilledStructuresGiveTheirHandWrittenTexts) {
    EXPECT_EQ(kTradeText, to_xml("MsgTrade", filled_trade()));
    EXPECT_EQ(kOrderText, to_xml("MsgOrder", filled_order()));
    EXPECT_EQ(kLimitText, to_xml("MsgLimit", filled_limit()));
}

TEST(XmlWrite, ClearedStructuresGiveTheirHandWrittenTexts) {
    const std::pair<const char*, const std::string*> cases[] = {
        {"MsgTradeSingle", &kClearedTradeSingle}, {"MsgQuoteS", &kClearedQuoteS},
        {"MsgRepoQuotes", &kClearedRepoQuotes},   {"MsgAssetOut", &kClearedAssetOut},
        {"MsgCryptoTest", &kClearedCryptoTest},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const txmsg_desc& d = txmsg_named(name);
        // The fill would show in the text if clear left a field unset.
        Struct s(d, 0xA5);
        d.clear(s.get());
        EXPECT_EQ(*text, to_xml(d, s.get()));
    }
    // The 230 characters are 223 fixed ones plus 7 of values: two blanks, 0.00 and 0.
    EXPECT_EQ(230u, kClearedAssetOut.size());
    EXPECT_EQ(50u, kClearedCryptoTest.size());
}

// Characters of a text that are not values: every element line's value is between its first '>'
// and its last '<'.
size_t characters_besides_values(const std::string& text) {
    size_t values = 0, start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        const size_t open = line.find('>'), close = line.rfind('<');
        // The root's opening and closing lines have their last '<' at position 0 and hold no
        // value. In <id>0</id> the first '>' is at 3 and the last '<' at 5, which gives 5 - 3 - 1
        // = 1 character.
        if (close != 0) values += close - open - 1;
        start = end + 1;
    }
    return text.size() - values;
}

// Pins tag names, line feeds and their number without the values. A renamed field changes the
// count by twice the difference in length, as its name stands in two tags.
TEST(XmlWrite, TextsHoldTheirFixedCharacters) {
    const struct {
        const char* name;
        size_t fixed;
    } cases[] = {{"MsgTrade", 723},     {"MsgTradeSingle", 719}, {"MsgOrder", 529},
                 {"MsgQuoteS", 423},    {"MsgRepoQuotes", 479},  {"MsgLimit", 395},
                 {"MsgAssetOut", 223},  {"MsgCryptoTest", 49}};
    // Makes sure that the table covers each structure with a writer.
    int with_text = 0;
    for (const txmsg_desc& d : txmsg_list)
        with_text += d.to_xml != nullptr;
    EXPECT_EQ(static_cast<int>(std::size(cases)), with_text);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const txmsg_desc& d = txmsg_named(c.name);
        Struct s(d);
        d.clear(s.get());
        EXPECT_EQ(c.fixed, characters_besides_values(to_xml(d, s.get())));
    }
}

// Every field at its widest value: the text fits X_xml_size and is read back whole.
void fill_widest(const txmsg_desc& d, void* s) {
    auto* p = static_cast<uint8_t*>(s);
    for (const field_desc* f = d.fields; f->name != nullptr; ++f) {
        uint8_t* v = p + f->offset;
        switch (f->type) {
            case FIELD_A:
                v[0] = 'W';
                break;
            case FIELD_U: {
                // For four bytes the longest text is the lowest signed number, -2147483648 with 11
                // characters. The smaller ones are unsigned, 65535 and 255.
                const uint32_t widest = f->len == 4 ? 0x80000000u : f->len == 2 ? 0xFFFFu : 0xFFu;
                // Copies the first bytes of a four-byte number, which are its low ones on a
                // little-endian machine.
                memcpy(v, &widest, f->len);
                break;
            }
            case FIELD_C:
            case FIELD_W:
                // FIELD_C takes printable characters, FIELD_W also bytes such as 0xE9. Both get
                // len characters and a terminator at index len, so the field is one byte longer
                // than len.
                memset(v, f->type == FIELD_C ? 'X' : 0xE9, f->len);
                v[f->len] = 0;
                break;
            case FIELD_T: {
                // The hundredths are 0 because the text drops them, and the image is compared
                // after reading back.
                const DATETIME last{2999, 12, 31, 23, 59, 59, 0};
                memcpy(v, &last, sizeof last);
                break;
            }
            // Left for the decimals. A field of type o cannot arrive here, because the generator
            // refuses a text form for it.
            default: {
                // An sbcd's widest value is its lowest, -8 followed by zeros.
                const unsigned whole = f->len - f->scale;
                // The 8 takes the place of the first whole digit, so the digit count stays the
                // same and the minus sign makes the text one character longer.
                std::string widest = f->type == FIELD_S ? "-8" + std::string(whole - 1, '0')
                                                        : std::string(whole, '9');
                if (f->scale) widest += "." + std::string(f->scale, f->type == FIELD_S ? '0' : '9');
                ASSERT_RC_OK(bcd_from_text(v, prec_of(*f), widest.c_str()));
            }
        }
    }
}

// The declared size has to be exact and not merely large enough: text, terminator and 6 unused
// characters for each date-time. For MsgTrade with its two dates that makes 1 + 12 more than the
// text.
TEST(XmlWrite, WidestValuesFitTheTextSize) {
    for (const txmsg_desc& d : txmsg_list) {
        if (d.to_xml == nullptr) continue;
        SCOPED_TRACE(d.name);
        Struct s(d);
        d.clear(s.get());
        fill_widest(d, s.get());
        const std::string text = to_xml(d, s.get());
        int dates = 0;
        for (const field_desc* f = d.fields; f->name != nullptr; ++f)
            dates += f->type == FIELD_T;
        // The size allows 25 characters for a date-time, whose valid texts have 19.
        EXPECT_EQ(d.xml_size, text.size() + 1 + 6 * dates);
        // The text must end with the root's closing line, which shows that nothing was cut off.
        EXPECT_EQ("</" + std::string(d.name) + ">\n", text.substr(text.rfind("</")));
        Struct back(d);
        d.clear(back.get());
        ASSERT_RC_OK(d.from_xml(back.get(), text.c_str()));
        EXPECT_EQ(s.bytes(), back.bytes());
    }
}

TEST(XmlWrite, ShortBufferGetsTheBeginningAndAnError) {
    const std::string full = to_xml("MsgTrade", filled_trade());
    const MsgTrade s = filled_trade();
    // Runs through size 0, where not even a terminator fits, up to one more than the text, the
    // first size that holds the text and its terminator.
    for (uint32_t size = 0; size <= full.size() + 1; ++size) {
        SCOPED_TRACE(size);
        // One byte more than the writer is told of; the mark in it must survive.
        std::vector<char> buf(size + 1, '#');
        const core_result rc = _struct_to_xml_MsgTrade(buf.data(), size, &s);
        if (size > full.size()) {
            EXPECT_RC_OK(rc);
            EXPECT_EQ(full, buf.data());
        } else {
            EXPECT_RC(ERR_BUFFER_SHORT, rc);
            if (size > 0) {
                // A short buffer holds as much as fits and is still terminated: size - 1
                // characters and a zero.
                EXPECT_EQ(full.substr(0, size - 1), buf.data());
            }
            EXPECT_EQ('#', buf[size]);
        }
    }
    MsgCryptoTest crypto;
    MsgCryptoTest_clear(&crypto);
    // 16 bytes hold 15 characters and the terminator, exactly the root's opening tag without its
    // line feed.
    char small[16];
    EXPECT_RC(ERR_BUFFER_SHORT, _struct_to_xml_MsgCryptoTest(small, sizeof small, &crypto));
    EXPECT_STREQ("<MsgCryptoTest>", small);
}

// A value that would end early or inject an element is refused, naming its field.
TEST(XmlWrite, RefusesValuesTheTextCannotCarry) {
    struct Case {
        const char* what;
        // A lambda without captures converts to this plain function pointer, so each case can
        // damage a filled trade in its own way.
        void (*change)(MsgTrade*);
        core_result want;
    };
    // Angle brackets are refused in character and text fields, memo included, since the writer has
    // no escapes for them. A text without a terminator is refused as well: the 13 letters fill
    // i_code to its last byte. The code gives the field's index, so memo, field 29, is 0x8000071D.
    const Case cases[] = {
        {"msg_action <", [](MsgTrade* s) { s->msg_action = '<'; }, 0x80000700},
        {"type >", [](MsgTrade* s) { s->type = '>'; }, 0x80000702},
        {"issue_name with an element",
         [](MsgTrade* s) { set_text(s->issue_name, "A<b>"); }, 0x80000706},
        {"i_code without terminator", [](MsgTrade* s) { memset(s->i_code, 'I', 13); }, 0x80000707},
        {"memo holding its closing tag",
         [](MsgTrade* s) { set_text(s->memo, "x</memo><memo>y"); }, 0x8000071D},
        {"memo >", [](MsgTrade* s) { set_text(s->memo, "a>b"); }, 0x8000071D},
        {"settl_pair <", [](MsgTrade* s) { set_text(s->settl_pair, "<"); }, 0x8000071F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgTrade s = filled_trade();
        c.change(&s);
        char buf[MsgTrade_xml_size];
        memset(buf, '#', sizeof buf);
        EXPECT_RC(c.want, _struct_to_xml_MsgTrade(buf, sizeof buf, &s));
        // A refusal leaves an empty string even when the bad field is the last one, so no
        // half-written text can be mistaken for a result. This differs from a short buffer, which
        // keeps the beginning.
        EXPECT_STREQ("", buf);
    }
    // In MsgLimit the first field is a text, so index 0 appears here for a text and not for a
    // character.
    MsgLimit limit = filled_limit();
    set_text(limit.my_firm, "<x>");
    char buf[MsgLimit_xml_size];
    EXPECT_RC(0x80000700, _struct_to_xml_MsgLimit(buf, sizeof buf, &limit));
    MsgCryptoTest crypto{'<'};
    char small[MsgCryptoTest_xml_size];
    EXPECT_RC(0x80000700, _struct_to_xml_MsgCryptoTest(small, sizeof small, &crypto));
}

// The writer checks no more than the form needs: a value that fails its field's check is written
// as it stands, and reading the text back refuses it.
TEST(XmlWrite, InvalidValuesAreWrittenAndRefusedOnReading) {
    MsgTrade s = filled_trade();
    // 0x80 is outside what i_code accepts but does not disturb the tags. The error on reading
    // carries its index, 7.
    set_text(s.i_code, "RU\x80");
    char buf[MsgTrade_xml_size];
    ASSERT_RC_OK(_struct_to_xml_MsgTrade(buf, sizeof buf, &s));
    EXPECT_NE(nullptr, strstr(buf, "<i_code>RU\x80</i_code>\n"));
    MsgTrade back;
    MsgTrade_clear(&back);
    EXPECT_RC(0x80000707, _xml_to_struct_MsgTrade(&back, buf));
}

// Each structure is cleared before reading, because padding is part of the compared image and the
// text says nothing about it.
TEST(XmlRead, HandWrittenTextsGiveTheStructures) {
    MsgTrade trade;
    MsgTrade_clear(&trade);
    ASSERT_RC_OK(_xml_to_struct_MsgTrade(&trade, kTradeText.c_str()));
    MsgTrade want = filled_trade();
    want.delivery_date.hundredths = 0;  // the text carries no hundredths
    EXPECT_EQ(image(want), image(trade));

    MsgOrder order;
    MsgOrder_clear(&order);
    ASSERT_RC_OK(_xml_to_struct_MsgOrder(&order, kOrderText.c_str()));
    EXPECT_EQ(image(filled_order()), image(order));

    MsgLimit limit;
    MsgLimit_clear(&limit);
    ASSERT_RC_OK(_xml_to_struct_MsgLimit(&limit, kLimitText.c_str()));
    EXPECT_EQ(image(filled_limit()), image(limit));
}

// Empty values have to come back in their stored form: 0000/00/00 00:00:00 as the null date, and
// 0.00 in a signed decimal with its leading 0x80, which a plain zeroed field would not have.
TEST(XmlRead, ClearedTextGivesTheClearedStructure) {
    for (const txmsg_desc& d : txmsg_list) {
        if (d.from_xml == nullptr) continue;
        SCOPED_TRACE(d.name);
        Struct s(d);
        d.clear(s.get());
        const std::string text = to_xml(d, s.get());
        Struct back(d);
        d.clear(back.get());
        ASSERT_RC_OK(d.from_xml(back.get(), text.c_str()));
        EXPECT_EQ(s.bytes(), back.bytes());
    }
}

// Changes the first match only, so callers include the tag where a value alone might also occur
// earlier. A missing search text is reported, as the case would otherwise run on an unchanged
// text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The search goes on behind the inserted text. When a line feed becomes a carriage return and a
// line feed, starting again at the same place would find the new line feed without end.
std::string all_replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Before the first field the error is ERR_DATA_FORMAT; after that it names the field where reading
// stopped, which need not be the damaged one. A memo ends at its first closing tag, so the b
// behind it fails ext_id, field 30. A '<' as type is reported at type_ext, field 3. A text that is
// too long is refused here, while unpacking cuts it, and 64 zeros are refused as a decimal
// although their value would fit.
TEST(XmlRead, RefusesTextsThatAreNotTheForm) {
    const struct {
        const char* what;
        std::string text;
        core_result want;
    } cases[] = {
        {"another root", replaced(kTradeText, "<MsgTrade>", "<MsgOrder>"), ERR_DATA_FORMAT},
        {"empty", "", ERR_DATA_FORMAT},
        {"root only", "<MsgTrade>", 0x80000700},
        {"carriage returns", all_replaced(kTradeText, "\n", "\r\n"), 0x80000700},
        {"another tag", replaced(kTradeText, "<status>", "<state>"), 0x80000704},
        {"character field holding <", replaced(kTradeText, "<type>B<", "<type><<"), 0x80000703},
        {"character field not printable", replaced(kTradeText, "<type>B<", "<type>\x01<"),
         0x80000702},
        {"text of n characters", replaced(kTradeText, "RU0007661625", "RU0007661626"), CORE_OK},
        {"text of n + 1 characters", replaced(kTradeText, "RU0007661625", "RU00076616250"),
         0x80000707},
        {"text above 0x7E", replaced(kTradeText, "RU0007661625", "RU\x80"), 0x80000707},
        {"text field without closing tag", replaced(kTradeText, "SP1</settl_pair>", "SP1"),
         0x8000071F},
        {"memo holding its closing tag",
         replaced(kTradeText, "<memo>\xC4\xEE", "<memo>a</memo>b"), 0x8000071E},
        {"decimal the conversion refuses", replaced(kTradeText, "123.45000", "12x"), 0x8000070A},
        {"decimal too large", replaced(kTradeText, "<qty>10", "<qty>99999999999999999"),
         0x8000070B},
        {"decimal of 64 characters",
         replaced(kTradeText, "<qty>10", "<qty>" + std::string(64, '0')), 0x8000070B},
        {"date-time invalid", replaced(kTradeText, "2026/12/14", "2026/13/14"), 0x8000071C},
        {"integer without end", kTradeText.substr(0, kTradeText.find("<id>") + 6), 0x80000701},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MsgTrade s;
        MsgTrade_clear(&s);
        EXPECT_RC(c.want, _xml_to_struct_MsgTrade(&s, c.text.c_str()));
    }
}

TEST(XmlRead, EmptyAndLooseValues) {
    // Starts from filled values, so the zeros and empty texts below must come from the text just
    // read.
    MsgTrade s = filled_trade();
    const std::string text = replaced(
        replaced(replaced(replaced(kTradeText, "<id>16909060<", "<id><"), "GAZP", ""),
                 "2026/12/14 10:30:15", ""),
        "<msg_action>N<", "<msg_action><");
    ASSERT_RC_OK(_xml_to_struct_MsgTrade(&s, text.c_str()));
    // A character field takes whatever follows its tag. With no value there, that is the '<' of
    // the closing tag, and reading still succeeds.
    EXPECT_EQ('<', s.msg_action);
    EXPECT_EQ(0u, s.id);
    EXPECT_STREQ("", s.issue_name);
    EXPECT_TRUE(dt_is_null(&s.delivery_date));

    // Leading blanks, tabs and a plus are skipped, a minus wraps into the unsigned field, and
    // reading the number stops at the first other character, so 12abc is 12 and abc is 0. A number
    // too large for 32 bits becomes 0xFFFFFFFF.
    const struct {
        const char* value;
        uint32_t want;
    } numbers[] = {{" \t+42", 42},     {"-1", 0xFFFFFFFFu}, {"-2147483648", 0x80000000u},
                   {"4294967295", 0xFFFFFFFFu}, {"99999999999", 0xFFFFFFFFu}, {"12abc", 12},
                   {"abc", 0}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.value);
        MsgTrade t = filled_trade();
        ASSERT_RC_OK(_xml_to_struct_MsgTrade(
            &t, replaced(kTradeText, "<ext_id>305419896<", std::string("<ext_id>") + n.value + "<")
                    .c_str()));
        EXPECT_EQ(n.want, t.ext_id);
    }
    MsgTrade t = filled_trade();
    ASSERT_RC_OK(_xml_to_struct_MsgTrade(
        &t, replaced(kTradeText, "<status>3<", "<status>258<").c_str()));
    EXPECT_EQ(2, t.status);  // the low 8 bits

    // Parts missing at the end become 0, blanks around the slashes are allowed, and hundredths are
    // read if present although the writer leaves them out. A year of three digits gives the null
    // date without an error, unlike month 13, which is refused.
    const struct {
        const char* value;
        DATETIME want;
    } dates[] = {{"2001/02/03", {2001, 2, 3, 0, 0, 0, 0}},
                 {"2001 / 02 / 03 \t04:05", {2001, 2, 3, 4, 5, 0, 0}},
                 {"2001/02/03 04:05:06.07", {2001, 2, 3, 4, 5, 6, 7}},
                 {"2001/02/03 04", {2001, 2, 3, 4, 0, 0, 0}},
                 {"999/01/01", {}}};
    for (const auto& d : dates) {
        SCOPED_TRACE(d.value);
        MsgTrade u = filled_trade();
        ASSERT_RC_OK(_xml_to_struct_MsgTrade(
            &u, replaced(kTradeText, "2026/12/14 10:30:15", d.value).c_str()));
        EXPECT_EQ(image(d.want), image(u.delivery_date));
    }
}

// A text cut anywhere fails unless the cut leaves the last element's closing tag whole (nothing
// after it is read); the reader never reads past the terminator.
TEST(XmlRead, TruncatedTexts) {
    // Behind this point come a line feed, the 11 characters of </MsgTrade> and another line feed,
    // so the 14 longest cuts, the whole text included, are accepted.
    const size_t last_tag_end = kTradeText.find("</settl_pair>") + strlen("</settl_pair>");
    for (size_t n = 0; n <= kTradeText.size(); ++n) {
        SCOPED_TRACE(n);
        // Each cut gets a string of its own, so the terminator stands directly behind its last
        // character.
        const std::string cut = kTradeText.substr(0, n);
        MsgTrade s;
        MsgTrade_clear(&s);
        const core_result rc = _xml_to_struct_MsgTrade(&s, cut.c_str());
        if (n >= last_tag_end) {
            EXPECT_RC_OK(rc);
        } else {
            EXPECT_NE(CORE_OK, rc);
        }
    }
}

// Reading writes into the caller's structure as it goes and does not undo it. After the failure at
// status, field 4, the four fields before it are new and issueID still has its cleared value, so a
// caller who needs the old content must read into a copy.
TEST(XmlRead, FieldsBeforeAFailureKeepTheirNewValues) {
    MsgTrade s;
    MsgTrade_clear(&s);
    EXPECT_RC(0x80000704, _xml_to_struct_MsgTrade(
                              &s, replaced(kTradeText, "<status>", "<state>").c_str()));
    EXPECT_EQ('N', s.msg_action);
    EXPECT_EQ(16909060u, s.id);
    EXPECT_EQ('R', s.type_ext);
    EXPECT_EQ(0u, s.issueID);
}

// Random valid structures whose values the text can carry go through text and back whole.
TEST(XmlRoundTrip, RandomStructures) {
    std::mt19937 rng(5);
    for (const txmsg_desc& d : txmsg_list) {
        if (d.to_xml == nullptr) continue;
        SCOPED_TRACE(d.name);
        for (int round = 0; round < 50; ++round) {
            Struct s = random_struct(d, rng);
            for (const field_desc* f = d.fields; f->name != nullptr; ++f) {
                uint8_t* v = s.data() + f->offset;
                if (f->type == FIELD_T) v[7] = 0;  // hundredths do not travel
                if (f->type == FIELD_A || f->type == FIELD_C || f->type == FIELD_W) {
                    // The writer refuses both brackets, so a random one would end the round with
                    // an error. The question mark is printable and keeps the field valid.
                    for (uint32_t i = 0; i < f->size; ++i)
                        if (v[i] == '<' || v[i] == '>') v[i] = '?';
                }
            }
            const std::string text = to_xml(d, s.get());
            Struct back(d);
            d.clear(back.get());
            ASSERT_RC_OK(d.from_xml(back.get(), text.c_str())) << text;
            // Compares whole images, so bytes behind a text's terminator and padding have to match
            // as well; the text is printed with the failure.
            ASSERT_EQ(s.bytes(), back.bytes()) << text;
        }
    }
}

}  // namespace
