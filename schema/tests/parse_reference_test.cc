// Every table's rec_parse against a reference driven by the descriptors: each column read with
// msg_parse and its one-code layout string, then the texts and decimals stored, then rec_check
// (the routine as it was before the parsers read the fields straight). Both must agree on the
// result, every byte of the record (what a failed parse left too), the cursor and the body
// (an `o` text written in the other byte order is swapped in place), for valid rows, bodies cut
// at every length, a cursor that does not start at 0, and each column's edge and bad values.

#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "schema/tests/record_testing.h"
#include "testing/rc.h"

namespace {

// The reference parse of a record of t from msg at its cursor.
core_result reference_parse(const table_desc& t, void* rec, COREMSG* msg) {
    std::vector<const void*> located;
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        uint8_t* p = static_cast<uint8_t*>(rec) + f->offset;
        const void* at = nullptr;
        core_result rc = CORE_OK;
        switch (f->type) {
            case FIELD_U:
                rc = f->len == 4   ? msg_parse(msg, "4", reinterpret_cast<uint32_t*>(p))
                     : f->len == 2 ? msg_parse(msg, "2", reinterpret_cast<uint16_t*>(p))
                                   : msg_parse(msg, "1", p);
                break;
            case FIELD_I:
            case FIELD_A:
                rc = msg_parse(msg, "1", p);
                break;
            case FIELD_C:
            case FIELD_W: {
                const char* text = nullptr;
                rc = msg_parse(msg, "c", &text);
                at = text;
                break;
            }
            case FIELD_O: {
                const char16_t* text = nullptr;
                rc = msg_parse(msg, "o", &text);
                at = text;
                break;
            }
            case FIELD_T:
                rc = msg_parse(msg, "t", reinterpret_cast<DATETIME*>(p));
                break;
            default:
                rc = msg_parse(msg, "%", &at, f->size);
                break;
        }
        if (rc != CORE_OK) return rc;
        located.push_back(at);
    }
    size_t k = 0;
    for (const field_desc* f = t.fields; f->name != nullptr; ++f, ++k) {
        uint8_t* p = static_cast<uint8_t*>(rec) + f->offset;
        switch (f->type) {
            case FIELD_C:
            case FIELD_W:
                text_ncopy(reinterpret_cast<char*>(p), static_cast<const char*>(located[k]),
                           f->size);
                break;
            case FIELD_O: {
                // At most len units (the text may start at an odd address), then zeros.
                const auto* src = static_cast<const uint8_t*>(located[k]);
                memset(p, 0, f->size);
                for (size_t i = 0; i + 1 < f->size / 2 && (src[2 * i] | src[2 * i + 1]); ++i)
                    memcpy(p + 2 * i, src + 2 * i, 2);
                break;
            }
            case FIELD_D:
            case FIELD_S:
                memcpy(p, located[k], f->size);
                break;
            default:
                break;
        }
    }
    return t.rec_check(rec);
}

// Parses body from cursor with both routines into records filled with 0xA5 and expects the same
// outcome.
void expect_same_parse(const table_desc& t, const Bytes& body, uint32_t cursor,
                       const std::string& what) {
    SCOPED_TRACE(std::string(t.name) + ": " + what);
    Msg want_msg(body), got_msg(body);
    want_msg.get()->cursor = cursor;
    got_msg.get()->cursor = cursor;
    Record want(t, 0xA5), got(t, 0xA5);
    const core_result want_rc = reference_parse(t, want.get(), want_msg.get());
    EXPECT_RC(want_rc, t.rec_parse(got.get(), got_msg.get()));
    EXPECT_EQ(want.bytes(), got.bytes());
    EXPECT_EQ(want_msg.get()->cursor, got_msg.get()->cursor);
    EXPECT_EQ(want_msg.body(), got_msg.body());
}

// The body of rec with column `which` replaced by the raw bytes of its field; *at: where they
// begin.
Bytes body_with(const table_desc& t, const void* rec, const field_desc* which, const Bytes& raw,
                size_t* at) {
    Msg m;
    Bytes body;
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        if (f != which) {
            msg_clear_body(m.get());
            compose_column(m.get(), *f, rec);
            const Bytes column = m.body();
            body.insert(body.end(), column.begin(), column.end());
        } else {
            *at = body.size();
            body.insert(body.end(), raw.begin(), raw.end());
        }
    }
    return body;
}

Bytes text_field(const std::string& text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

// Edge and bad values of a column in their wire form, each with its name.
std::vector<std::pair<std::string, Bytes>> edge_values(const field_desc& f) {
    const std::string too_long(f.len + 3, 'Q');
    switch (f.type) {
        case FIELD_U:
            return {{"zero", Bytes(f.len, 0)}, {"all ones", Bytes(f.len, 0xFF)}};
        case FIELD_I:
            return {{"-128", {0x80}}, {"-1", {0xFF}}};
        case FIELD_A:
            return {{"space", {' '}}, {"tilde", {'~'}}, {"0x1F", {0x1F}},
                    {"0x7F", {0x7F}}, {"0x80", {0x80}}, {"zero", {0}}};
        case FIELD_C:
            return {{"empty", text_field("")},
                    {"too long", text_field(too_long)},
                    {"control", text_field("AB\x1F")},
                    {"0x7F", text_field("\x7F")},
                    {"high byte", text_field("x\x80")},
                    {"longest", text_field(std::string(f.len, '~'))}};
        case FIELD_W:
            return {{"empty", text_field("")},
                    {"too long", text_field(too_long)},
                    {"any bytes", text_field("\x01\x7F\xFF")}};
        case FIELD_O: {
            Bytes swapped = {0xFF, 0xFE};  // written in the other byte order
            for (size_t i = 0; i < f.len + 2; ++i) {
                swapped.push_back(0x04);
                swapped.push_back(static_cast<uint8_t>(0x10 + i));
            }
            swapped.insert(swapped.end(), {0, 0});
            Bytes own = {0xFE, 0xFF, 0x41, 0x00, 0x16, 0x04, 0, 0};
            return {{"null", {0, 0}}, {"other byte order, too long", swapped}, {"own order", own}};
        }
        case FIELD_T:
            return {{"null", Bytes(8, 0)},
                    {"valid", {0xE8, 0x07, 12, 31, 23, 59, 59, 99}},
                    {"month 13", {0xE8, 0x07, 13, 1, 0, 0, 0, 0}},
                    {"hour 24", {0xE8, 0x07, 1, 1, 24, 0, 0, 0}}};
        default: {
            Bytes nines(f.size, 0x99), bad(f.size, 0x00), top(f.size, 0x00);
            if (f.len % 2 != 0) nines.back() = 0x90;
            bad.back() = f.len % 2 != 0 ? 0xA0 : 0x0A;
            top[0] = 0xF0;  // a non-digit first nibble: an sbcd's sign, a ubcd's error
            Bytes pad = nines;
            if (f.len % 2 != 0) pad.back() = 0x91;
            return {{"nines", nines}, {"non-digit", bad}, {"first nibble F", top}, {"pad", pad}};
        }
    }
}

class ParseReference : public ::testing::TestWithParam<const table_desc*> {};

TEST_P(ParseReference, ValidShortAndOffsetBodies) {
    const table_desc& t = *GetParam();
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const Record src = random_record(t, seed);
        const Bytes body = compose(t, src.get());
        expect_same_parse(t, body, 0, "whole row " + std::to_string(seed));
        for (size_t n = 0; n < body.size(); ++n)
            expect_same_parse(t, Bytes(body.begin(), body.begin() + n), 0,
                              "cut to " + std::to_string(n));
        Bytes offset = {1, 2, 3};
        offset.insert(offset.end(), body.begin(), body.end());
        offset.push_back(9);  // a byte after the record stays unread
        expect_same_parse(t, offset, 3, "after three bytes");
    }
}

TEST_P(ParseReference, EdgeAndBadValuesOfEveryColumn) {
    const table_desc& t = *GetParam();
    const Record src = random_record(t, 4);
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        for (const auto& [name, raw] : edge_values(*f)) {
            size_t at = 0;
            const Bytes body = body_with(t, src.get(), f, raw, &at);
            const std::string what = std::string(f->name) + " " + name;
            expect_same_parse(t, body, 0, what);
            // The body cut inside the value: the columns before it are read, it is not.
            const Bytes cut(body.begin(),
                            body.begin() + static_cast<ptrdiff_t>(at + raw.size() - 1));
            expect_same_parse(t, cut, 0, what + ", cut");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTable, ParseReference, ::testing::ValuesIn(all_tables()), table_name);

}  // namespace
