/*
 * Drives the text composer and parser for message fields through tables of typespecs, comparing
 * exact bytes, return values and cursor positions. Composing appends to the message body and
 * parsing reads on from its cursor, so these two are the state that passes between calls. The
 * later tests run several fields through one message and check that integer texts turn back into
 * the same bits. Integers and UTF-16 units are expected low byte first.
 */
#include "common/typed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/msg.h"
#include "testing/rc.h"

namespace {

using Bytes = std::string;

// A message that releases itself.
struct Message {
    COREMSG msg;
    Message() { msg_init(&msg); }
    // Delegating first makes msg valid before a body is set. The check is an EXPECT because
    // gtest's fatal assertions cannot be used in a constructor.
    explicit Message(const Bytes& body) : Message() {
        EXPECT_RC_OK(msg_set_body(&msg, body.data(), static_cast<uint32_t>(body.size())));
    }
    ~Message() { msg_free(&msg); }
    // Copies by length, since composed fields contain zero bytes that would end a C string early.
    Bytes body() const { return Bytes(reinterpret_cast<const char*>(msg.body), msg.length); }
};

const Bytes kZero8(8, '\0');

// Integers saturate before they are cut to their width: 3000000000 as u4 becomes 7FFFFFFF, while
// 300 as i1 is 12C in hex and keeps only the low byte 2C.
TEST(ComposeText, EveryTypespec) {
    // An absent text is not the same as an empty one: for "a" it gives a space and for "t" eight
    // zero bytes, where "" is refused, and for "o5" it drops the mark.
    const char* null_text = nullptr;
    // Decimals hold two digits a byte, counted in units of the scale. The s typespecs add an
    // offset of 8 followed by zeros: -1 in s16.2 is -100 units, and 8000000000000000 - 100 gives
    // 7999999999999900. With an odd digit count the last half byte stays zero, so 12 in d3.0 is
    // 012, stored as 01 20.
    const struct {
        // The number limits c and o differently: c5 cuts a longer text to five bytes, whereas o1
        // refuses "ab" outright.
        const char* typespec;
        const char* text;
        core_result rc;
        // Rows with zero bytes pass an explicit length, because a plain literal would stop at the
        // first zero.
        Bytes body;  // what the field appends (nothing when it fails)
    } cases[] = {
        // One printable character.
        {"a", "x", CORE_OK, "x"},
        {"a", "xyz", CORE_OK, "x"},
        {"a", null_text, CORE_OK, " "},
        {"a", "\t", ERR_MSG_FORMAT, ""},
        {"a", "", ERR_MSG_FORMAT, ""},
        // Texts of at most n bytes: cut, then a terminator.
        {"c5", "abcdefgh", CORE_OK, Bytes("abcde\0", 6)},
        {"c5", "abc", CORE_OK, Bytes("abc\0", 4)},
        {"c5", "", CORE_OK, Bytes(1, '\0')},
        {"c5", null_text, CORE_OK, Bytes(1, '\0')},
        {"c5", "ab\tc", ERR_MSG_FORMAT, ""},
        {"c2", "ab\tc", CORE_OK, Bytes("ab\0", 3)},  // only the kept bytes are checked
        {"w5", "ab\tc", CORE_OK, Bytes("ab\tc\0", 5)},
        {"w5", "\xC0\xFF", CORE_OK, Bytes("\xC0\xFF\0", 3)},
        {"w0", "abc", CORE_OK, Bytes(1, '\0')},
        {"c", "abc", CORE_OK, Bytes(1, '\0')},
        // UTF-16 texts: mark, units from the code page, terminator.
        {"o5", "ab", CORE_OK,
         Bytes("\xFE\xFF"
               "a\0b\0\0\0",
               8)},
        {"o2", "ab", CORE_OK,
         Bytes("\xFE\xFF"
               "a\0b\0\0\0",
               8)},
        {"o1", "ab", ERR_MSG_FORMAT, ""},
        {"o5", "\xC0", CORE_OK, Bytes("\xFE\xFF\x10\x04\0\0", 6)},  // U+0410 in code page 1251
        {"o5", "", CORE_OK, Bytes("\xFE\xFF\0\0", 4)},
        {"o5", null_text, CORE_OK, Bytes(2, '\0')},
        // Integers: a saturating signed 32-bit reading, then the low bytes.
        {"i1", "-1", CORE_OK, "\xFF"},
        {"i1", "300", CORE_OK, "\x2C"},
        {"i2", "-1", CORE_OK, "\xFF\xFF"},
        {"u2", "65536", CORE_OK, Bytes(2, '\0')},
        {"i4", "-1", CORE_OK, "\xFF\xFF\xFF\xFF"},
        {"i4", " \t+12x", CORE_OK, Bytes("\x0C\0\0\0", 4)},
        {"i4", "abc", CORE_OK, Bytes(4, '\0')},
        {"i4", "--1", CORE_OK, Bytes(4, '\0')},
        {"u4", "3000000000", CORE_OK, "\xFF\xFF\xFF\x7F"},
        {"i4", "-3000000000", CORE_OK, Bytes("\0\0\0\x80", 4)},
        {"u4", "-2147483648", CORE_OK, Bytes("\0\0\0\x80", 4)},
        {"u1", null_text, CORE_OK, Bytes(1, '\0')},
        {"i4", null_text, CORE_OK, Bytes(4, '\0')},
        {"i3", "5", CORE_OK, ""},
        {"u8", "5", CORE_OK, ""},
        // Date-times.
        {"t", "2008/03/07 14:05:09.42", CORE_OK, "\xD8\x07\x03\x07\x0E\x05\x09\x2A"},
        {"t", "2008/3/7", CORE_OK, Bytes("\xD8\x07\x03\x07\0\0\0\0", 8)},
        {"t", null_text, CORE_OK, kZero8},
        {"t", "2008/02/30", ERR_MSG_FORMAT, ""},
        {"t", "", ERR_MSG_FORMAT, ""},
        // Packed decimals: cut at the first other character, then rounded to the
        // scale.
        {"d16.2", "12.345", CORE_OK, Bytes("\0\0\0\0\0\0\x12\x35", 8)},
        {"d16.2", "12,5", CORE_OK, Bytes("\0\0\0\0\0\0\x12\x00", 8)},
        {"d16.2", ".5", CORE_OK, Bytes("\0\0\0\0\0\0\x00\x50", 8)},
        {"d16.2", ".", CORE_OK, kZero8},
        {"d16.2", "", CORE_OK, kZero8},
        {"d16.2", null_text, CORE_OK, kZero8},
        {"d16", "7", CORE_OK, Bytes("\0\0\0\0\0\0\0\x07", 8)},
        {"d3.0", "12", CORE_OK, Bytes("\x01\x20", 2)},
        {"d3.0", "12abc", CORE_OK, Bytes("\x01\x20", 2)},
        {"d16.2", "5.", ERR_MSG_FORMAT, ""},
        {"d16.2", "-1", ERR_MSG_FORMAT, ""},
        {"d16.2", "+1", ERR_MSG_FORMAT, ""},
        {"d16.2", "abc", ERR_MSG_FORMAT, ""},
        {"d16.2", " 1", ERR_MSG_FORMAT, ""},
        {"d16.2", "1.2.3", ERR_MSG_FORMAT, ""},
        {"d3.0", "1000", ERR_MSG_FORMAT, ""},
        {"s16.2", "-1", CORE_OK, Bytes("\x79\x99\x99\x99\x99\x99\x99\x00", 8)},
        {"s16.2", "1", CORE_OK, Bytes("\x80\0\0\0\0\0\x01\x00", 8)},
        {"s16.2", "-", CORE_OK, Bytes("\x80\0\0\0\0\0\0\0", 8)},
        {"s16.2", null_text, CORE_OK, Bytes("\x80\0\0\0\0\0\0\0", 8)},
        {"s4.0", "-12x", CORE_OK, Bytes("\x79\x88", 2)},
        {"s16.2", "+1", ERR_MSG_FORMAT, ""},
        {"s16.2", "-x", ERR_MSG_FORMAT, ""},
        {"s16.2", "-.", ERR_MSG_FORMAT, ""},
        // Decimal typespecs outside 1 to 64 digits with a smaller scale are
        // refused.
        {"d65.2", "1", ERR_MSG_FORMAT, ""},
        {"d0", "1", ERR_MSG_FORMAT, ""},
        {"s4.4", null_text, ERR_MSG_FORMAT, ""},
        // Another letter appends nothing.
        {"x", "anything", CORE_OK, ""},
        {"", "anything", CORE_OK, ""},
    };
    for (const auto& c : cases) {
        // A std::string cannot be built from a null pointer, so null texts get a label of their
        // own.
        SCOPED_TRACE(std::string(c.typespec) + " \"" + (c.text ? c.text : "(null)") + "\"");
        // The leading byte shows that a field is appended after existing content, and that a
        // refused field leaves that content as it was.
        Message m(Bytes("<"));
        EXPECT_RC(c.rc, msg_compose_text(&m.msg, c.typespec, c.text));
        EXPECT_EQ("<" + c.body, m.body());
    }
}

TEST(ComposeText, LongDecimalTextIsRefusedNotOverrun) {
    Message m;
    // d64.2 has room for 62 digits before the point, so a thousand digits are far beyond any valid
    // value.
    std::string digits(1000, '1');
    EXPECT_RC(ERR_MSG_FORMAT, msg_compose_text(&m.msg, "d64.2", digits.c_str()));
    EXPECT_EQ(0u, m.msg.length);
}

// For integers and date-times a size that is too small also counts as a query: i4 with 5 bytes
// returns 12 and t with 22 returns 23, and neither moves the cursor. The text and decimal rows
// query with size 0; given 18 bytes, d16.2 returns 0 instead.
TEST(ParseText, EveryTypespecWithSizeQueriesAndCuts) {
    // Where the cursor ends after a failure depends on the cause. Bad content is still consumed: a
    // tab in c5 moves it 4 bytes and month 13 in a date-time moves it 8. A body that is too short,
    // or a text without a terminator, leaves it in place.
    const struct {
        const char* typespec;
        Bytes body;
        uint32_t size;
        // Counts the terminator, so "abc" gives 4. Zero marks a failed read, except that an
        // unknown letter hands back whatever size it was given.
        uint32_t result;
        // Zero fill can make this longer than the result: c5 with size 100 writes min(100, 6) = 6
        // bytes for "abc" but returns 4. With size 4 it keeps three letters of the longer text,
        // yet the cursor passes all 9 bytes.
        Bytes out;          // the bytes written, terminator included
        uint32_t consumed;  // how far the cursor moves
    } cases[] = {
        // Size queries read nothing.
        {"a", "x", 0, 2, "", 0},
        {"c5", "abc", 0, 8, "", 0},
        {"w0", "abc", 0, 3, "", 0},
        {"o7", "", 0, 10, "", 0},
        {"i4", "\x01\0\0\0", 0, 12, "", 0},
        {"i4", "\x01\0\0\0", 5, 12, "", 0},
        {"u1", "\x01", 11, 12, "", 0},
        {"t", kZero8, 22, 23, "", 0},
        {"d16.2", "", 0, 67, "", 0},
        {"s4.0", "", 0, 67, "", 0},
        // One character; size 1 stores it alone.
        {"a", "x", 2, 2, Bytes("x\0", 2), 1},
        {"a", "x", 1, 1, "x", 1},
        {"a", "\t", 2, 0, "", 1},
        {"a", "", 2, 0, "", 0},
        // Texts: at most min(size, n + 1) - 1 bytes, zero-filled to that length.
        {"c5", Bytes("abc\0", 4), 100, 4, Bytes("abc\0\0\0", 6), 4},
        {"c5", Bytes("abcdefgh\0", 9), 100, 6, Bytes("abcde\0", 6), 9},
        {"c5", Bytes("abcdefgh\0", 9), 4, 4, Bytes("abc\0", 4), 9},
        {"c5", Bytes("a\tb\0", 4), 10, 0, "", 4},
        {"w5", Bytes("a\tb\0", 4), 10, 4, Bytes("a\tb\0\0\0", 6), 4},
        {"c5", "abc", 10, 0, "", 0},  // no terminator in the body
        // UTF-16 texts, converted to the code page.
        {"o5",
         Bytes("\xFE\xFF"
               "a\0b\0\0\0",
               8),
         10, 3, Bytes("ab\0", 3), 8},
        {"o5", Bytes("\xFE\xFF\x10\x04\0\0", 6), 10, 2, Bytes("\xC0\0", 2), 6},
        {"o5", Bytes(2, '\0'), 10, 1, Bytes(1, '\0'), 2},
        {"o5",
         Bytes("\xFE\xFF"
               "a\0b\0\0\0",
               8),
         2, 0, "", 8},  // does not fit
        // Integers: i2 reads unsigned, u4 signed.
        {"i1", "\xFF", 12, 3, Bytes("-1\0", 3), 1},
        {"u1", "\xFF", 12, 4, Bytes("255\0", 4), 1},
        {"i2", "\xFF\xFF", 12, 6, Bytes("65535\0", 6), 2},
        {"u2", "\xFF\xFF", 12, 6, Bytes("65535\0", 6), 2},
        {"i4", "\xFF\xFF\xFF\xFF", 12, 3, Bytes("-1\0", 3), 4},
        {"u4", Bytes("\0\0\0\x80", 4), 12, 12, Bytes("-2147483648\0", 12), 4},
        {"u4", "\xFF\xFF\xFF\x7F", 12, 11, Bytes("2147483647\0", 11), 4},
        {"i4", "\xFF\xFF\xFF", 12, 0, "", 0},
        {"i3", "\xFF\xFF\xFF", 12, 0, "", 0},
        // Date-times as %.7t; the value must be valid.
        {"t", "\xD8\x07\x03\x07\x0E\x05\x09\x2A", 23, 23, Bytes("2008/03/07 14:05:09.42\0", 23), 8},
        {"t", kZero8, 30, 23, Bytes("0000/00/00 00:00:00.00\0", 23), 8},
        {"t", Bytes("\xD8\x07\x0D\x07\0\0\0\0", 8), 23, 0, "", 8},
        {"t", Bytes("\xD8\x07\x03", 3), 23, 0, "", 0},
        // Packed decimals with the field's scale; the size must exceed p + 2.
        {"d16.2", Bytes("\0\0\0\0\0\0\x12\x35", 8), 19, 6, Bytes("12.35\0", 6), 8},
        {"d16.2", Bytes("\0\0\0\0\0\0\x12\x35", 8), 18, 0, "", 0},
        {"d16", Bytes("\0\0\0\0\0\0\x12\x35", 8), 19, 5, Bytes("1235\0", 5), 8},
        {"s16.2", Bytes("\x79\x99\x99\x99\x99\x99\x99\x00", 8), 19, 6, Bytes("-1.00\0", 6), 8},
        {"s4.0", Bytes("\x00\x00", 2), 7, 6, Bytes("-8000\0", 6), 2},
        {"d16.2", Bytes("\0\0\0", 3), 19, 0, "", 0},
        {"d65.2", Bytes(33, '\0'), 100, 0, "", 0},
        // Another letter reads and writes nothing and returns the size.
        {"x", "abc", 7, 7, "", 0},
        {"", "abc", 0, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typespec) + " size " + std::to_string(c.size));
        Message m(c.body);
        // Must stay larger than the biggest size in the table, now 100, or the unsigned
        // subtraction below would wrap round.
        char out[128];
        // The filler makes any write beyond the given size visible.
        memset(out, '#', sizeof out);
        EXPECT_EQ(c.result, msg_parse_text(&m.msg, c.typespec, out, c.size));
        // Only the expected bytes are compared, so a row with an empty out says nothing about the
        // buffer up to its size.
        EXPECT_EQ(c.out, Bytes(out, c.out.size()));
        EXPECT_EQ(Bytes(sizeof out - c.size, '#'), Bytes(out + c.size, sizeof out - c.size));
        EXPECT_EQ(c.consumed, m.msg.cursor);
    }
}

TEST(ParseText, SizeQueriesTakeNoMessage) {
    EXPECT_EQ(8u, msg_parse_text(nullptr, "c5", nullptr, 0));
    EXPECT_EQ(23u, msg_parse_text(nullptr, "t", nullptr, 0));
    char out[32];
    // 32 bytes exceed the 12 that i4 asks for, so this is a real read and not a query, and a null
    // message yields 0.
    EXPECT_EQ(0u, msg_parse_text(nullptr, "i4", out, sizeof out));
}

TEST(ParseText, FieldsInSequenceIncludingUnalignedUnits) {
    Message m;
    ASSERT_RC_OK(msg_compose_text(&m.msg, "a",
                                  "z"));  // leaves the UTF-16 units at odd offsets
    ASSERT_RC_OK(msg_compose_text(&m.msg, "o9", "text"));
    ASSERT_RC_OK(msg_compose_text(&m.msg, "s26.2", "-1234.5"));
    ASSERT_RC_OK(msg_compose_text(&m.msg, "t", "2008/03/07 14:05:09"));
    // Shared by all the reads; s26.2 is the most demanding, as its size must exceed 28.
    char out[80];
    EXPECT_EQ(2u, msg_parse_text(&m.msg, "a", out, sizeof out));
    EXPECT_EQ(5u, msg_parse_text(&m.msg, "o9", out, sizeof out));
    EXPECT_STREQ("text", out);
    // "-1234.50" has 8 characters, padded to the scale of 2, and the terminator makes 9.
    EXPECT_EQ(9u, msg_parse_text(&m.msg, "s26.2", out, sizeof out));
    EXPECT_STREQ("-1234.50", out);
    EXPECT_EQ(23u, msg_parse_text(&m.msg, "t", out, sizeof out));
    EXPECT_STREQ("2008/03/07 14:05:09.00", out);
    // Nothing may be left over: 1 byte for a, 12 for the mark, four units and terminator, 13 for
    // 26 packed digits and 8 for the date-time make 34.
    EXPECT_EQ(m.msg.length, m.msg.cursor);
}

// This works although some readings change the sign: FFFFFFFF as u4 reads as -1, which composes to
// four FF bytes, and FFFF as i2 reads as 65535, whose low two bytes are FFFF again.
TEST(ParseText, IntegerTextsWriteBackTheSameBits) {
    for (const char* typespec : {"i1", "i2", "i4", "u1", "u2", "u4"}) {
        // These sit at the edges of the 8, 16 and 32-bit ranges; narrower typespecs see only their
        // low bytes, so 0x7FFFFFFF reaches i1 as FF.
        for (uint32_t bits : {0u, 1u, 0x7Fu, 0x80u, 0xFFu, 0x8000u, 0xFFFFu, 0x7FFFFFFFu,
                              0x80000000u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::string(typespec) + " " + std::to_string(bits));
            // The digit in the typespec is the field's byte count, so "i4" gives 4.
            const uint32_t width = typespec[1] - '0';
            // Taking the first bytes in memory yields the low ones only on a little-endian
            // machine.
            Message m(Bytes(reinterpret_cast<const char*>(&bits), width));
            // Holds "-2147483648" and its terminator exactly; a smaller size would turn the read
            // into a size query.
            char text[12];
            ASSERT_NE(0u, msg_parse_text(&m.msg, typespec, text, sizeof text));
            Message back;
            ASSERT_RC_OK(msg_compose_text(&back.msg, typespec, text));
            EXPECT_EQ(m.body(), back.body());
        }
    }
}

}  // namespace
