/*
 * Runs tables of cases through hex encoding and decoding, heap duplication, a string hash and the
 * trimming of blanks. The hex tests fill the output with a known byte beforehand, so that a write
 * beyond the expected end becomes visible. Encoder and decoder are also run against each other
 * over every byte value, and trimming is tried both into a second buffer and in place.
 */
#include "common/channel/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(HexEncode, WritesTwoUpperCaseDigitsPerByteAndNothingBeyondTheTerminator) {
    struct Case {
        Bytes bytes;
        const char* expected;
    } cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x01, 0xAB, 0xFF, 0x7F, 0x80, 0x0F}, "01ABFF7F800F"},
    };
    for (const Case& c : cases) {
        char out[32];
        std::memset(out, 'x', sizeof out);
        HexEncode(out, c.bytes.data(), c.bytes.size());
        EXPECT_STREQ(c.expected, out);
        // With n bytes the digits take 2n places and the terminator stands at 2n, so 2n + 1 is the
        // first byte that must keep its filler: index 13 for the six-byte case.
        EXPECT_EQ('x', out[2 * c.bytes.size() + 1]) << c.expected;
    }
}

TEST(HexDecode, CountsBytesOrFailsOnBadCharactersAndOddLength) {
    struct Case {
        const char* text;
        int result;
        Bytes written;  // the bytes decoded, also before a fault
    } cases[] = {
        {"", 0, {}},
        {"00", 1, {0x00}},
        {"0123456789ABCDEF", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"FFab", -1, {0xFF}},  // lower-case digits are refused
        {"0a", -1, {}},
        {"A", -1, {}},        // odd length
        {"0A1", -1, {0x0A}},  // odd length after a good pair
        {"0G", -1, {}},
        {"G0", -1, {}},
        {" 01", -1, {}},
        {"01 ", -1, {0x01}},
        {"1-", -1, {}},
    };
    // A failure gives -1 and no count, so the table lists the bytes stored before the fault. For
    // "0A1" out[0] becomes 0x0A and out[1] must still be 0xEE.
    for (const Case& c : cases) {
        unsigned char out[16];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.result, HexDecode(out, c.text)) << '"' << c.text << '"';
        for (size_t i = 0; i < c.written.size(); ++i)
            EXPECT_EQ(c.written[i], out[i]) << c.text;
        EXPECT_EQ(0xEE, out[c.written.size()]) << '"' << c.text << "\" wrote past its bytes";
    }
}

TEST(HexDecode, ReadsBackEveryByteHexEncodeWrites) {
    unsigned char bytes[256];
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    // Two digits for each of the 256 bytes, and one place for the terminator.
    char text[2 * 256 + 1];
    HexEncode(text, bytes, sizeof bytes);
    unsigned char back[256] = {};
    // The zero byte is no obstacle: it travels as the text "00", so it does not end the string
    // early.
    ASSERT_EQ(256, HexDecode(back, text));
    EXPECT_EQ(0, std::memcmp(bytes, back, sizeof bytes));
}

TEST(StrDup, CopiesToTheHeapAndKeepsNull) {
    EXPECT_EQ(nullptr, StrDup(nullptr));
    const char text[] = "LOGIN.ds";
    char* copy = StrDup(text);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(text, copy);
    EXPECT_STREQ(text, copy);
    // The copy belongs to the caller and is released with free, not delete.
    std::free(copy);
}

TEST(StrHash, RotatesAndXorsSignedBytes) {
    // The hash starts at 0; each character rotates it left by 3 bits and XORs the byte in. For
    // "AB", 0x41 becomes 0x208, and XOR 0x42 gives 0x24A.
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"A", 0x41},
        {"AB", (0x41u << 3) ^ 0x42},
        {"ABC", (((0x41u << 3) ^ 0x42) << 3) ^ 0x43},
        {"\x80", 0xFFFFFF80},      // a byte above 0x7F is widened with its sign
        {"\xFF\x01", 0xFFFFFFFE},  // rotl(0xFFFFFFFF, 3) ^ 1: the high bits come round
        {"\x81\x01", 0xFFFFFC0E},  // rotl(0xFFFFFF81, 3) = 0xFFFFFC0F, ^ 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.hash, StrHash(c.text)) << c.text;
}

TEST(StrTrim, CutsOnlySpacesCopyingOrInPlace) {
    struct Case {
        const char* source;
        const char* right;  // StrTrimRight
        const char* both;   // StrTrim
    } cases[] = {
        {"", "", ""},
        {"   ", "", ""},
        {"abc", "abc", "abc"},
        {"  a b  ", "  a b", "a b"},
        {"\ta\t ", "\ta\t", "\ta\t"},  // a tab is not a blank
        {" x\n", " x\n", "x\n"},
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_EQ(out, StrTrimRight(out, c.source));
        EXPECT_STREQ(c.right, out) << '"' << c.source << '"';
        EXPECT_EQ(out, StrTrim(out, c.source));
        EXPECT_STREQ(c.both, out) << '"' << c.source << '"';

        char in_place[32];
        std::strcpy(in_place, c.source);
        // A null source means that the buffer is trimmed in place. It is loaded again before the
        // second call, because the first has already cut its right end.
        EXPECT_STREQ(c.right, StrTrimRight(in_place, nullptr)) << '"' << c.source << '"';
        std::strcpy(in_place, c.source);
        EXPECT_STREQ(c.both, StrTrim(in_place, nullptr)) << '"' << c.source << '"';
    }
}

}  // namespace
