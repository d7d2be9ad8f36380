// Test helpers for the message structures: hex byte vectors, fields filled from readable values
// (texts, decimal numbers), lookup of a structure's descriptor, and random valid structures.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "com/txmsg/txmsg.h"
#include "common/bcd.h"
#include "common/text.h"
#include "schema/tests/record_testing.h"

// Bytes from hex pairs separated by blanks: "4E 04 03".
inline Bytes hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // Takes two characters at a time in base 16, so 4E becomes 78. A blank inside a pair would
        // break it, and stoul throws on text that does not start with a hex digit.
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline Bytes image(const void* s, size_t n) {
    const auto* p = static_cast<const uint8_t*>(s);
    return Bytes(p, p + n);
}

// Takes the object by reference, so an array keeps its full length: image(r.text) covers the bytes
// behind the terminator too. A pointer would give the bytes of the pointer itself.
template <class S>
Bytes image(const S& s) {
    return image(&s, sizeof s);
}

// The size is deduced from the array, so a pointer does not compile and the limit always matches
// the field.
template <size_t N>
void set_text(char (&field)[N], const char* text) {
    text_ncopy(field, text, N);
}

// The precision must belong to the field: 0x100005 goes with 8 bytes and 0x1A8002 with 13. For
// example, 123.45 at 0x100005 is stored as 00 00 00 00 12 34 50 00. A failed assertion leaves this
// helper but not the test that called it.
template <size_t N>
void set_bcd(uint8_t (&field)[N], bcd_prec prec, const char* text) {
    ASSERT_EQ(CORE_OK, bcd_from_text(field, prec, text)) << text;
    ASSERT_EQ(N, bcd_size(prec));
}

inline const txmsg_desc& txmsg_named(const char* name) {
    for (const txmsg_desc& d : txmsg_list) {
        if (strcmp(d.name, name) == 0) return d;
    }
    // The failure is recorded and the first entry returned, so the caller has a valid reference
    // and goes on with the wrong structure until its own checks stop it.
    ADD_FAILURE() << "no structure " << name;
    return txmsg_list[0];
}

inline const field_desc& field_named(const txmsg_desc& d, const char* name) {
    for (const field_desc* f = d.fields; f->name != nullptr; ++f) {
        if (strcmp(f->name, name) == 0) return *f;
    }
    ADD_FAILURE() << d.name << " has no field " << name;
    return d.fields[0];
}

inline int field_count(const txmsg_desc& d) {
    int n = 0;
    while (d.fields[n].name != nullptr)
        ++n;
    return n;
}

// A structure buffer of any of the structures, aligned for all of them.
struct Struct {
    // Eight-byte words give the alignment, and one more than size / 8 covers the remainder: the 77
    // bytes of MsgLimit get 10 words, or 80 bytes.
    explicit Struct(const txmsg_desc& d, uint8_t fill = 0) : size(d.size), words(size / 8 + 1) {
        memset(get(), fill, size);
    }
    void* get() { return words.data(); }
    const void* get() const { return words.data(); }
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
    // Stops at the size of the structure and leaves out the spare bytes of the last word.
    Bytes bytes() const { return image(words.data(), size); }
    uint32_t size;
    std::vector<uint64_t> words;
};

// A cleared structure whose every field then takes a random valid value (the padding stays 0).
inline Struct random_struct(const txmsg_desc& d, std::mt19937& rng) {
    // Clearing comes first, so that two structures with equal fields also have equal padding.
    Struct s(d);
    d.clear(s.get());
    for (const field_desc* f = d.fields; f->name != nullptr; ++f)
        put_random(*f, s.get(), rng);
    return s;
}

// Structures with a value in most fields, as the hand-written bodies and texts show them.
inline MsgTrade filled_trade() {
    // Several values are picked for their edges: clear and contraID have the top bit set, the
    // hundredths of delivery_date exist in the packed form but not in the text, and memo holds
    // bytes above 0x7E.
    MsgTrade s;
    MsgTrade_clear(&s);
    s.msg_action = 'N';
    s.id = 0x01020304;
    s.type = 'B';
    s.type_ext = 'R';
    s.status = 3;
    s.issueID = 77;
    set_text(s.issue_name, "GAZP");
    set_text(s.i_code, "RU0007661625");
    s.init_quoteID = 5;
    s.conf_quoteID = 6;
    set_bcd(s.price, 0x100005, "123.45");
    set_bcd(s.qty, 0x100000, "10");
    set_bcd(s.volume, 0x1A8002, "1234.5");
    s.incl_yield = 1;
    set_bcd(s.rate, 0x100006, "7.5");
    s.action = 'S';
    set_text(s.price_currency, "RUB");
    s.clear = 0x80000000u;
    s.myID = 9;
    set_text(s.my_name, "FIRM1");
    s.my_type_wks = 2;
    s.contraID = 0xFFFFFFFFu;
    set_text(s.dcc, "T0");
    s.delivery_date = DATETIME{2026, 12, 14, 10, 30, 15, 25};
    set_text(s.memo, "\xC4\xEE");
    s.ext_id = 0x12345678;
    set_text(s.settl_pair, "SP1");
    return s;
}

// The price is the smallest step of five decimals and qty fills all 16 digits. The memo and
// settl_pair stay empty on purpose, to show empty texts in the body and in the XML.
inline MsgOrder filled_order() {
    MsgOrder s;
    MsgOrder_clear(&s);
    s.msg_action = 'N';
    s.id = 1;
    s.type = 'S';
    s.issueID = 0x0100;
    set_text(s.issue_name, "LKOH");
    set_text(s.i_code, "X");
    s.firmID = 2;
    set_text(s.firm_name, "MC0002");
    s.type_wks = 1;
    set_bcd(s.price, 0x100005, "0.00001");
    set_bcd(s.qty, 0x100000, "9999999999999999");
    set_bcd(s.res_qty, 0x100000, "1");
    s.paycond = 'T';
    s.ext_id = 3;
    s.quote_order = 1;
    s.order_type = 2;
    s.catalyst = 3;
    s.all_non = 4;
    set_bcd(s.act_price, 0x100005, "5");
    set_bcd(s.max_asset, 0x1A8002, "1");
    s.mm = 5;
    s.leave = 0x0102;
    s.visible = 6;
    s.e_s = 7;
    return s;
}
