/*
 * Checks the code that turns a layout string and its arguments into the bytes of a body, and back.
 * One group of tests composes or fills a body, reads it through a cursor that moves from field to
 * field, and compares bytes, delivered values and cursor. The others check how the buffer behind a
 * body grows, is kept, is replaced or is released, and how reserved integers are filled in later.
 * Parsed texts and data point into the body, so they stay usable just as long as its buffer does.
 */
#include "common/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "testing/rc.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Stamp {  // the in-memory form of a date-time: year, month, day, hour, minute, second, 1/100
    uint16_t year;
    // Two bytes of year and six single bytes leave no padding, so a Stamp is 8 bytes, the size of
    // a t field, and can be compared with memcmp.
    uint8_t part[6];
};

// A body that releases itself.
struct Body : layout_body {
    Body() : layout_body{nullptr, 0, 0} {}
    // Delegating first sets the fields to null and zero, so layout_set finds an empty body instead
    // of indeterminate values. ASSERT macros return from the function and cannot be used in a
    // constructor, hence EXPECT.
    explicit Body(const Bytes& bytes) : Body() {
        EXPECT_RC_OK(layout_set(this, bytes.data(), bytes.size()));
    }
    ~Body() { layout_free(this); }
    Bytes bytes() const { return data ? Bytes(data, data + length) : Bytes(); }
};

// Nothing checks the variadic arguments against the layout: their number, order and promoted types
// must match its codes. Codes 1 and 2 get an int, d and % a pointer followed by a 32-bit length.
core_result compose(layout_body* body, const char* layout, ...) {
    va_list args;
    va_start(args, layout);
    const core_result rc = layout_vcompose(body, layout, args);
    va_end(args);
    return rc;
}

// The cursor is both input and output: the caller sets the offset to start from. Each code takes a
// pointer to its target, except that % also takes the wanted length by value.
core_result parse(layout_body* body, uint32_t* cursor, const char* layout, ...) {
    va_list args;
    va_start(args, layout);
    const core_result rc = layout_vparse(body->data, body->length, cursor, layout, args);
    va_end(args);
    return rc;
}

// The units of a delivered UTF-16 text, read without assuming alignment.
std::u16string wide_at(const char16_t* text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    // Steps by bytes and copies each unit out, because a wide text may start at an odd address.
    // The loop ends at a 0 unit and has no other bound, so the text must be terminated.
    for (char16_t unit;; p += 2) {
        memcpy(&unit, p, 2);
        if (unit == 0) return out;
        out.push_back(unit);
    }
}

TEST(LayoutCompose, ByteFormOfEveryCode) {
    const Stamp stamp{2024, {5, 6, 7, 8, 9, 10}};
    struct Case {
        const char* name;
        // Only lambdas without captures convert to a function pointer, so the stamp comes in as a
        // parameter.
        core_result (*compose)(layout_body*, const Stamp&);
        Bytes bytes;
    };
    // Integers are cut to their field and stored low byte first: 0x12345 under code 2 becomes
    // 0x2345, bytes 45 23, and the year 2024 = 0x07E8 becomes E8 07. A null c text gives the same
    // byte as an empty one, but a null o text drops the mark and so differs from an empty one.
    const Case cases[] = {
        {"1 keeps the low byte",
         [](layout_body* b, const Stamp&) { return compose(b, "1", 0x1FF); },
         {0xFF}},
        {"2 little-endian",
         [](layout_body* b, const Stamp&) { return compose(b, "2", 0x12345); },
         {0x45, 0x23}},
        {"4 little-endian",
         [](layout_body* b, const Stamp&) { return compose(b, "4", 0x01020304u); },
         {0x04, 0x03, 0x02, 0x01}},
        {"c text and terminator",
         [](layout_body* b, const Stamp&) { return compose(b, "c", "ab"); },
         {'a', 'b', 0}},
        {"c empty", [](layout_body* b, const Stamp&) { return compose(b, "c", ""); }, {0}},
        {"c null", [](layout_body* b, const Stamp&) { return compose(b, "c", nullptr); }, {0}},
        {"o mark, units, 0 unit",
         [](layout_body* b, const Stamp&) { return compose(b, "o", u"H\u0416"); },
         {0xFE, 0xFF, 'H', 0, 0x16, 0x04, 0, 0}},
        {"o empty",
         [](layout_body* b, const Stamp&) { return compose(b, "o", u""); },
         {0xFE, 0xFF, 0, 0}},
        {"o null is a lone 0 unit",
         [](layout_body* b, const Stamp&) { return compose(b, "o", nullptr); },
         {0, 0}},
        {"d length and bytes",
         [](layout_body* b, const Stamp&) { return compose(b, "d", "xyz", 3u); },
         {3, 0, 0, 0, 'x', 'y', 'z'}},
        {"d empty",
         [](layout_body* b, const Stamp&) { return compose(b, "d", nullptr, 0u); },
         {0, 0, 0, 0}},
        {"% raw bytes",
         [](layout_body* b, const Stamp&) { return compose(b, "%", "xyz", 2u); },
         {'x', 'y'}},
        {"% nothing",
         [](layout_body* b, const Stamp&) { return compose(b, "%", nullptr, 0u); },
         {}},
        {"t year then parts",
         [](layout_body* b, const Stamp& s) { return compose(b, "t", &s); },
         {0xE8, 0x07, 5, 6, 7, 8, 9, 10}},
        {"other characters are passed over",
         [](layout_body* b, const Stamp&) { return compose(b, " 1 x-2;", 7, 0x0102); },
         {7, 0x02, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Body body;
        ASSERT_RC_OK(c.compose(&body, stamp));
        EXPECT_EQ(c.bytes, body.bytes());
    }
}

TEST(LayoutParse, ReadsBackEveryCode) {
    const Stamp stamp{1999, {12, 31, 23, 59, 59, 99}};
    Body body;
    // The fields take 1, 2, 4, 5, 8, 2, 7, 3 and 8 bytes, 40 together. The first three end at
    // offset 7, where the c text starts; the last check relies on that.
    ASSERT_RC_OK(compose(&body, "1 2 4 c o o d % t", 0xAB, 0xBEEF, 0xDEADBEEFu, "text", u"w\u0416",
                         nullptr, "\0\1\2", 3u, "raw", 3u, &stamp));
    uint8_t u1 = 0;
    uint16_t u2 = 0;
    uint32_t u4 = 0, dn = 0, cursor = 0;
    const char* text = nullptr;
    const char16_t* wide = nullptr;
    const char16_t* null_wide = nullptr;
    const void* data = nullptr;
    const void* raw = nullptr;
    Stamp back{};
    // For d the length is an output, read from the body into dn; for % it is an input, since raw
    // bytes carry no length of their own.
    ASSERT_RC_OK(parse(&body, &cursor, "1 2 4 c o o d % t", &u1, &u2, &u4, &text, &wide, &null_wide,
                       &data, &dn, &raw, 3u, &back));
    EXPECT_EQ(0xAB, u1);
    EXPECT_EQ(0xBEEF, u2);
    EXPECT_EQ(0xDEADBEEFu, u4);
    EXPECT_STREQ("text", text);
    EXPECT_EQ(u"w\u0416", wide_at(wide));
    // A null wide text comes back as a readable empty text, not as a null pointer.
    EXPECT_EQ(u"", wide_at(null_wide));
    ASSERT_EQ(3u, dn);
    EXPECT_EQ(0, memcmp("\0\1\2", data, 3));
    EXPECT_EQ(0, memcmp("raw", raw, 3));
    EXPECT_EQ(0, memcmp(&stamp, &back, sizeof stamp));
    EXPECT_EQ(body.length, cursor);
    // Texts and data are delivered in place, not copied.
    EXPECT_EQ(reinterpret_cast<const char*>(body.data) + 7, text);
}

// A field that does not lie wholly in the rest of the body fails and delivers nothing; the
// cursor stays at its start (after a 1-byte prefix here).
TEST(LayoutParse, FieldPastTheEndFails) {
    struct Case {
        const char* layout;
        Bytes rest;  // the bytes after the prefix
    };
    const Case cases[] = {
        {"1", {}},
        {"2", {1}},
        {"4", {1, 2, 3}},
        {"c", {'a', 'b'}},
        {"c", {}},
        {"o", {0xFE}},
        {"o", {0xFE, 0xFF, 'a', 0}},      // no terminator
        {"o", {0xFE, 0xFF, 'a', 0, 0}},   // terminator cut in half
        {"o", {0xFF, 0xFE, 0, 'a'}},      // other byte order, no terminator
        {"d", {5, 0, 0, 0, 1, 2, 3, 4}},  // length says 5, 4 bytes follow
        {"d", {1, 0, 0}},
        {"%", {1, 2}},  // asks for 3
        {"t", {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << " over " << c.rest.size() << " bytes");
        // Byte 0 stays 0x42 as the prefix and the case's bytes follow it, so the field under test
        // starts at offset 1.
        Bytes bytes(1 + c.rest.size(), 0x42);
        std::copy(c.rest.begin(), c.rest.end(), bytes.begin() + 1);
        Body body(bytes);
        uint32_t cursor = 0;
        uint8_t prefix = 0;
        ASSERT_RC_OK(parse(&body, &cursor, "1", &prefix));
        // The address of a local variable lies outside the body, so parse could not deliver it by
        // chance.
        const void* sentinel = &cursor;
        const void* out = sentinel;
        uint32_t n = 77;
        core_result rc;
        switch (c.layout[0]) {
            case 'd':
                rc = parse(&body, &cursor, "d", &out, &n);
                break;
            case '%':
                rc = parse(&body, &cursor, "%", &out, 3u);
                break;
            default: {
                // Eight bytes hold the largest value code, t, and the 0x5A filling reveals even a
                // partly written value.
                alignas(8) unsigned char value[8] = {0x5A, 0x5A, 0x5A, 0x5A,
                                                     0x5A, 0x5A, 0x5A, 0x5A};
                // Codes c and o deliver a pointer, so they get out; 1, 2, 4 and t write the value
                // itself into the buffer.
                void* target = c.layout[0] == 'c' || c.layout[0] == 'o' ? static_cast<void*>(&out)
                                                                        : static_cast<void*>(value);
                rc = parse(&body, &cursor, c.layout, target);
                if (target == value) {
                    EXPECT_EQ(Bytes(8, 0x5A), Bytes(value, value + 8)) << "delivered a value";
                }
            }
        }
        EXPECT_RC(ERR_MSG_FORMAT, rc);
        EXPECT_EQ(1u, cursor);
        EXPECT_EQ(sentinel, out) << "delivered a pointer";
        // With d the length arrives even though the parse fails: the four length bytes are there
        // and say 5, so n goes from 77 to 5 while out keeps the sentinel. In the case with three
        // bytes the length itself is cut short, and n is not checked.
        if (c.layout[0] == 'd' && c.rest.size() >= 4) {
            EXPECT_EQ(5u, n) << "length not delivered";
        }
        // Matters most for the text in the other byte order: without a terminator it must fail
        // before any unit has been swapped.
        EXPECT_EQ(bytes, body.bytes()) << "body changed";
    }
}

TEST(LayoutParse, WideTextInTheOtherByteOrderIsSwappedInPlace) {
    // Swapping turns the mark FF FE into FE FF and 00 48 into 48 00. The final 0x33 lies behind
    // the terminator and must stay as it is.
    const Bytes other_order{0xFF, 0xFE, 0, 'H', 0x04, 0x16, 0, 0, 0x33};
    const Bytes own_order{0xFE, 0xFF, 'H', 0, 0x16, 0x04, 0, 0, 0x33};
    Body body(other_order);
    // The first read rewrites the body, mark included. The second then finds the body's own order
    // and must not swap it back.
    for (int read = 1; read <= 2; ++read) {
        SCOPED_TRACE(testing::Message() << "read " << read);
        uint32_t cursor = 0;
        const char16_t* text = nullptr;
        uint8_t next = 0;
        ASSERT_RC_OK(parse(&body, &cursor, "o1", &text, &next));
        EXPECT_EQ(u"H\u0416", wide_at(text));
        EXPECT_EQ(0x33, next);
        EXPECT_EQ(own_order, body.bytes());
    }
}

TEST(LayoutParse, DeliveredWideTextAtAnOddAddressComposesAgain) {
    Body body, copy;
    ASSERT_RC_OK(compose(&body, "1o", 1, u"odd"));
    uint32_t cursor = 0;
    uint8_t first = 0;
    const char16_t* text = nullptr;
    ASSERT_RC_OK(parse(&body, &cursor, "1o", &first, &text));
    // The o field starts at offset 1 and its text follows the 2-byte mark, at offset 3. The test
    // proves something only if that address really is odd.
    ASSERT_EQ(1u, reinterpret_cast<uintptr_t>(text) % 2);
    ASSERT_RC_OK(compose(&copy, "o", text));
    // The delivered pointer is past the mark and compose writes a new one, so the copy equals the
    // whole field from offset 1 on.
    EXPECT_EQ(Bytes(body.data + 1, body.data + body.length), copy.bytes());
}

TEST(LayoutParse, WideMarkOtherThanEitherOrderIsTakenAsItStands) {
    // The first two bytes are neither FE FF nor FF FE. They are still skipped as a mark, and the
    // units after them are read unswapped.
    const Bytes bytes{0x34, 0x12, 'a', 0, 0, 0};
    Body body(bytes);
    uint32_t cursor = 0;
    const char16_t* text = nullptr;
    ASSERT_RC_OK(parse(&body, &cursor, "o", &text));
    EXPECT_EQ(u"a", wide_at(text));
    EXPECT_EQ(bytes, body.bytes());
}

TEST(LayoutParse, NullWideTextTakesTwoBytes) {
    Body body;
    // The body is 00 00 08 07. Were the leading 0 unit skipped like a mark, the search for a
    // terminator would run into the next field.
    ASSERT_RC_OK(compose(&body, "o2", nullptr, 0x0708));
    ASSERT_EQ(4u, body.length);
    uint32_t cursor = 0;
    const char16_t* text = nullptr;
    uint16_t next = 0;
    ASSERT_RC_OK(parse(&body, &cursor, "o2", &text, &next));
    EXPECT_EQ(u"", wide_at(text));
    EXPECT_EQ(0x0708, next);
}

TEST(LayoutParse, ZeroRawBytesAtTheEndSucceed) {
    Body body(Bytes{9});
    // The cursor may equal the length. A field of no bytes still fits there, and the pointer
    // delivered is one past the last byte.
    uint32_t cursor = 1;
    const void* raw = nullptr;
    ASSERT_RC_OK(parse(&body, &cursor, "%", &raw, 0u));
    EXPECT_EQ(body.data + 1, raw);
    EXPECT_EQ(1u, cursor);
}

// Growth to the next multiple of 256 above the needed length, content kept.
TEST(LayoutAppend, GrowsInSteps) {
    struct Step {
        uint32_t n;
        uint32_t capacity;
    };
    // A buffer grows only when the needed length exceeds its capacity: 255 + 1 = 256 still fits in
    // 256, one byte more gives 512. A first append of 256 goes straight to 512, as the new
    // capacity lies strictly above the need. 100 + 1000 = 1100 gives 1280, and appending nothing
    // to an empty body allocates nothing.
    const std::vector<std::vector<Step>> sequences = {
        {{255, 256}, {1, 256}, {1, 512}},
        {{256, 512}},
        {{0, 0}, {1, 256}, {0, 256}},
        {{100, 256}, {1000, 1280}},
    };
    for (const auto& sequence : sequences) {
        Body body;
        Bytes expected;
        for (const Step& step : sequence) {
            SCOPED_TRACE(testing::Message() << "append " << step.n << " after " << body.length);
            uint8_t* field = nullptr;
            ASSERT_RC_OK(layout_append(&body, step.n, &field));
            // The fill value is the old length plus 1, cut to a byte, so steps of different
            // lengths can be told apart after a move. An append of nothing may leave no field to
            // write to.
            if (step.n > 0) memset(field, static_cast<int>(expected.size() + 1), step.n);
            expected.insert(expected.end(), step.n, static_cast<uint8_t>(expected.size() + 1));
            EXPECT_EQ(step.capacity, body.capacity);
            EXPECT_EQ(expected, body.bytes());
        }
    }
}

TEST(LayoutAppend, GrowthBeyondFourGigabytesReleasesTheBody) {
    Body body;
    ASSERT_RC_OK(compose(&body, "4", 1u));
    // One byte stands behind a claimed length of 0xFFFFFFFF, so the append must fail before it
    // reads the source. In 32 bits the needed length, 4 + 0xFFFFFFFF, would wrap to 3 and seem to
    // fit.
    const char byte = 0;
    EXPECT_RC(ERR_NO_MEMORY, compose(&body, "%", &byte, 0xFFFFFFFFu));
    EXPECT_EQ(nullptr, body.data);
    EXPECT_EQ(0u, body.length);
    EXPECT_EQ(0u, body.capacity);
}

TEST(LayoutSet, KeepsABufferWithLittleSlack) {
    struct Case {
        uint32_t capacity;  // of the body before
        uint32_t n;
        uint32_t capacity_after;
    };
    // A buffer is kept if it is large enough and at most 1024 bytes larger than needed; otherwise
    // the new one has exactly n bytes. Zero length comes before that rule: 512 -> 0 has a slack of
    // just 512 and is still released.
    const Case cases[] = {
        {1124, 100, 1124},                   // slack 1024: kept
        {1125, 100, 100},                    // slack 1025: replaced
        {256, 256, 256},   {256, 300, 300},  // too small: replaced
        {0, 5, 5},         {512, 0, 0},      // n = 0 releases
    };
    Bytes source(2000);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " -> " << c.n);
        // Setting an empty body allocates exactly the given size, unlike append with its steps of
        // 256.
        Body body(Bytes(c.capacity, 0xAA));  // a buffer of exactly that capacity
        ASSERT_EQ(c.capacity, body.capacity);
        ASSERT_RC_OK(layout_set(&body, source.data(), c.n));
        EXPECT_EQ(c.capacity_after, body.capacity);
        EXPECT_EQ(Bytes(source.begin(), source.begin() + c.n), body.bytes());
        EXPECT_EQ(c.n == 0, body.data == nullptr);
    }
}

TEST(LayoutSet, NullDataReleasesTheBody) {
    Body body(Bytes{1, 2, 3});
    ASSERT_RC_OK(layout_set(&body, nullptr, 3));
    EXPECT_EQ(nullptr, body.data);
    EXPECT_EQ(0u, body.length);
    EXPECT_EQ(0u, body.capacity);
}

TEST(LayoutSet, TakesItsDataFromInsideTheBody) {
    Bytes bytes(1500);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    // For 1000 bytes the slack is 500, so the data moves within one buffer from 300..1299 to
    // 0..999, and the ranges overlap. For 10 bytes the slack is 1490, so the old buffer must not
    // be freed before the bytes are copied out of it.
    for (uint32_t n : {1000u, 10u}) {  // buffer kept, buffer replaced
        SCOPED_TRACE(n);
        Body body(bytes);
        ASSERT_RC_OK(layout_set(&body, body.data + 300, n));
        EXPECT_EQ(Bytes(bytes.begin() + 300, bytes.begin() + 300 + n), body.bytes());
    }
}

TEST(LayoutPartial, ReservesAndStoresIntegers) {
    Body body;
    ASSERT_RC_OK(compose(&body, "1", 0xEE));
    // Reserving returns an offset, which stays valid if a later append moves the buffer; a pointer
    // would not.
    const uint32_t at1 = layout_reserve(&body, '1');
    const uint32_t at2 = layout_reserve(&body, '2');
    const uint32_t at4 = layout_reserve(&body, '4');
    EXPECT_EQ(LAYOUT_NO_OFFSET, layout_reserve(&body, '3'));
    EXPECT_EQ(LAYOUT_NO_OFFSET, layout_reserve(&body, 'c'));
    EXPECT_EQ((Bytes{1, 2, 4}), (Bytes{uint8_t(at1), uint8_t(at2), uint8_t(at4)}));
    // 1 + 1 + 2 + 4 = 8, so the two refused codes added no bytes.
    ASSERT_EQ(8u, body.length);
    // Stores may come in any order and cut the value to the field: 0xAABBCCDD under code 2 leaves
    // DD CC.
    layout_store_int(&body, at4, '4', 0x11223344);
    layout_store_int(&body, at2, '2', 0xAABBCCDD);
    layout_store_int(&body, at1, '1', 0x1FF);
    EXPECT_EQ((Bytes{0xEE, 0xFF, 0xDD, 0xCC, 0x44, 0x33, 0x22, 0x11}), body.bytes());
}

TEST(LayoutPartial, StoresNothingOutsideTheBodyOrForOtherCodes) {
    const Bytes bytes{1, 2, 3, 4, 5};
    Body body(bytes);
    layout_store_int(&body, 0, '3', 0xFFFFFFFF);
    layout_store_int(&body, 2, '4', 0xFFFFFFFF);  // would end past the body
    layout_store_int(&body, 5, '1', 0xFF);
    // The result of a refused reserve can be passed on; the store then does nothing.
    layout_store_int(&body, LAYOUT_NO_OFFSET, '2', 0xFFFF);
    EXPECT_EQ(bytes, body.bytes());
}

}  // namespace
