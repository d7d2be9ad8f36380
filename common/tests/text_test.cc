/*
 * Exercises the small text, hash, memory, code page and array search helpers, mostly by running
 * tables of inputs against exact results. Many of these helpers change their argument in place, so
 * the tests hand them writable arrays or string copies and then inspect the whole buffer,
 * including the bytes behind the terminator. The tests share no data, but the code page test
 * depends on the process-wide ANSI code page being 1251.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/array.h"
#include "common/sys.h"
#include "platform/os/codepage.h"
#include "testing/rc.h"

namespace {

TEST(TextNcopy, TruncatesTerminatesAndZeroFills) {
    char buf[10];
    memset(buf, 'x', sizeof buf);
    text_ncopy(buf, "abcdef", 4);
    // The explicit length makes the comparison run past the zero byte: with size 4 the last six
    // bytes stay untouched, while size 10 below fills the rest with zeros.
    EXPECT_EQ(std::string("abc\0xxxxxx", 10), std::string(buf, 10));
    text_ncopy(buf, "abcdef", 10);
    EXPECT_EQ(std::string("abcdef\0\0\0\0", 10), std::string(buf, 10));
    text_ncopy(buf, "zz", 0);
    // Size 0 writes nothing, not even a terminator, so the earlier text is still there.
    EXPECT_EQ('a', buf[0]);
}

TEST(WideText, CopyLengthCompare) {
    char16_t buf[6];
    for (auto& u : buf)
        u = u'x';
    wide_ncopy(buf, u"abcdefgh", 4);
    EXPECT_EQ(std::u16string(u"abc\0xx", 6), std::u16string(buf, 6));
    wide_ncopy(buf, u"ab", 6);
    EXPECT_EQ(std::u16string(u"ab\0\0\0\0", 6), std::u16string(buf, 6));
    wide_copy(buf, u"hey");
    EXPECT_EQ(3u, wide_len(buf));
    EXPECT_EQ(0, wide_cmp(u"abc", u"abc"));
    EXPECT_EQ(-1, wide_cmp(u"ab", u"abc"));
    EXPECT_EQ(1, wide_cmp(u"\xFFFF", u"a"));  // units compare unsigned
}

// Both checks need a zero byte inside the field. On success text_check_w also clears what follows
// it, so "ab", zero, "x" loses its x. text_check_c additionally refuses the tab and the byte 0x80.
TEST(TextCheck, FixedFields) {
    const struct {
        std::string in;
        core_result w, c;
        std::string after;
    } cases[] = {
        {std::string("a\t\0x", 4), CORE_OK, ERR_INVALID_PARAM, std::string("a\t\0\0", 4)},
        {std::string("ab\0x", 4), CORE_OK, CORE_OK, std::string("ab\0\0", 4)},
        {std::string("abcd", 4), ERR_INVALID_PARAM, ERR_INVALID_PARAM, "abcd"},
        {std::string("\0yyy", 4), CORE_OK, CORE_OK, std::string(4, '\0')},
        {std::string("\x80\0", 2), CORE_OK, ERR_INVALID_PARAM, std::string("\x80\0", 2)},
    };
    for (const auto& c : cases) {
        // Each check gets its own copy, because a successful one writes to the field.
        std::string w = c.in, t = c.in;
        EXPECT_RC(c.w, text_check_w(w.data(), w.size()));
        EXPECT_RC(c.c, text_check_c(t.data(), t.size()));
        if (c.w == CORE_OK) {
            EXPECT_EQ(c.after, w);
        }
    }
    char16_t o[3] = {u'a', 0, u'z'};
    EXPECT_RC_OK(wide_check_o(o, 3));
    EXPECT_EQ(0, o[2]);
    char16_t full[2] = {u'a', u'b'};
    EXPECT_RC(ERR_INVALID_PARAM, wide_check_o(full, 2));
}

// Blanks around a token are dropped, but blanks alone also divide, so "a b" gives two tokens. A
// leading or doubled separator yields an empty token; a trailing one does not.
TEST(TextToken, Table) {
    const struct {
        const char* text;
        const char* seps;
        const char* blanks;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a , b", ",", " ", {"a", "b"}},
        {"a,,b", ",", " ", {"a", "", "b"}},
        {"a b", ",", " ", {"a", "b"}},
        {"  ", ",", " ", {}},
        {"", ",", " ", {}},
        {",a", ",", " ", {"", "a"}},
        {"a,", ",", " ", {"a"}},
        {"a  ", ",", " ", {"a"}},
        {" x\ty ", ",", " \t", {"x", "y"}},
        {"a,b", ",", ", ", {"a", "b"}},  // a byte in both sets is a separator
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        char* state = text.data();
        std::vector<std::string> got;
        while (char* t = text_token(&state, c.seps, c.blanks))
            got.push_back(t);
        EXPECT_EQ(c.tokens, got) << '"' << c.text << '"';
        // The state turns null once the text is used up, so further calls have nothing to read.
        EXPECT_EQ(nullptr, state);
    }
    EXPECT_EQ(nullptr, text_token(nullptr, ",", " "));
}

TEST(TextTrim, Blanks) {
    char a[] = " \t ab c \r\n";
    // Only the front is trimmed; the blank and line end behind the text stay.
    EXPECT_STREQ("ab c \r\n", text_ltrim(a));
    char b[] = " ab ";
    EXPECT_STREQ(" ab", text_rtrim(b));
    char c[] = "  ";
    EXPECT_STREQ("", text_trim(c));
    // The printable range runs from 0x20 to 0x7E, and both neighbours are refused.
    EXPECT_EQ(1, text_is_printable("a ~"));
    EXPECT_EQ(0, text_is_printable("a\x7F"));
    EXPECT_EQ(1, char_is_printable(0x20));
    EXPECT_EQ(0, char_is_printable(0x1F));
}

TEST(HashBytes, RotateAndXor) {
    uint32_t h = 0;
    hash_bytes(&h, "\x01\x02", 2);
    // Each step rotates left by 3 and then applies XOR: byte 1 turns 0 into 1, and byte 2 turns
    // that into 8 ^ 2 = 10.
    EXPECT_EQ((1u << 3) ^ 2u, h);
    h = 0x80000000u;
    hash_bytes(&h, "\xFF", 1);  // the byte is unsigned and the rotation carries the top bit
    EXPECT_EQ(0x4u ^ 0xFFu, h);
    uint32_t s = 0x12345678;
    // A single step takes a value wider than a byte and uses all 16 bits.
    hash_step(&s, 0xFFFF);
    EXPECT_EQ(((0x12345678u << 3) | (0x12345678u >> 29)) ^ 0xFFFFu, s);
}

// The hash of every length and start against its definition, one byte at a time: bytes with the
// top bit set, runs of zeros and 0xFF, from a start value with bits everywhere.
TEST(HashBytes, EqualsTheStepPerByte) {
    std::vector<unsigned char> bytes(80);
    uint32_t seed = 7;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A fixed formula gives the same bytes on every run, so a failure can be repeated.
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<unsigned char>(i < 20 ? seed >> 16 : i < 40 ? 0 : i < 60 ? 0xFF : i);
    }
    // Starts 0 to 8 cover every position within an 8-byte word, and length 0 must leave the start
    // value unchanged.
    for (size_t start = 0; start < 9; ++start) {
        for (size_t n = 0; start + n <= bytes.size(); ++n) {
            uint32_t want = 0xDEADBEEF;
            for (size_t i = 0; i < n; ++i)
                hash_step(&want, bytes[start + i]);
            uint32_t got = 0xDEADBEEF;
            hash_bytes(&got, bytes.data() + start, n);
            ASSERT_EQ(want, got) << "start " << start << ", " << n << " bytes";
        }
    }
}

TEST(MemRealloc, Rules) {
    void* p = mem_realloc(nullptr, 8);
    ASSERT_NE(nullptr, p);
    memcpy(p, "1234567", 8);
    p = mem_realloc(p, 4096);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("1234567", static_cast<char*>(p));
    // Size 0 releases the block and returns null, so nothing is left to free.
    EXPECT_EQ(nullptr, mem_realloc(p, 0));
    EXPECT_EQ(nullptr, mem_realloc(nullptr, 0));
}

TEST(CodePage, RoundTripsThroughTheAnsiCodePage) {
    // The byte values below have this meaning only in code page 1251, so the test stops if another
    // one is active.
    ASSERT_EQ(1251u, os_ansi_codepage());
    const char cyr[] = "\xCF\xF0\xE8\xE2\xE5\xF2";  // a Russian word in code page 1251
    char16_t w[16];
    // The count includes the terminator: six letters give 7. That leaves 0 free to mean failure.
    ASSERT_EQ(7u, text_to_wide(cyr, w, 16));
    EXPECT_EQ(u'\x041F', w[0]);
    char back[16];
    ASSERT_EQ(7u, wide_to_text(w, back, sizeof back));
    EXPECT_STREQ(cyr, back);
    EXPECT_EQ(0u, wide_to_text(w, back, 3));           // does not fit
    EXPECT_EQ(0u, wide_to_text(u"\x4E2D", back, 16));  // no form in 1251
    EXPECT_EQ(0u, text_to_wide(cyr, w, 3));
    // An unknown code page is refused and the current one stays in force.
    EXPECT_EQ(0, os_set_ansi_codepage(99999));
    EXPECT_EQ(1251u, os_ansi_codepage());
}

// The array element comes first and the key second; swapping them would reverse the search.
int cmp_int(const void* e, const void* k) {
    const int a = *static_cast<const int*>(e), b = *static_cast<const int*>(k);
    return a < b ? -1 : a > b;
}

// For key 3 the bounds are 1 and 4, around the three equal elements, and find gives the first of
// them. Key 9 gives 5, one past the end.
TEST(ArraySearch, Bounds) {
    const int v[] = {1, 3, 3, 3, 7};
    auto idx = [&](const void* p) { return static_cast<const int*>(p) - v; };
    const struct {
        int key;
        long lower, upper, find;
    } cases[] = {{0, 0, 0, -1}, {1, 0, 1, 0}, {3, 1, 4, 1},
                 {5, 4, 4, -1}, {7, 4, 5, 4}, {9, 5, 5, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.lower, idx(array_lower_bound(&c.key, v, 5, sizeof(int), cmp_int))) << c.key;
        EXPECT_EQ(c.upper, idx(array_upper_bound(&c.key, v, 5, sizeof(int), cmp_int))) << c.key;
        const void* f = array_find(&c.key, v, 5, sizeof(int), cmp_int);
        EXPECT_EQ(c.find, f ? idx(f) : -1) << c.key;
    }
}

TEST(SmallReaders, UnalignedAndDup) {
    // The value starts at offset 1, so the readers cannot rely on alignment; 78 56 34 12 reads as
    // 0x12345678.
    const unsigned char bytes[] = {0, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(0x12345678u, u32_at(bytes + 1));
    EXPECT_EQ(0x5678u, u16_at(bytes + 1));
    char* d = text_dup("copy");
    EXPECT_STREQ("copy", d);
    // The copy belongs to the caller and is released with free.
    free(d);
    EXPECT_EQ('a', char_plus_32('A'));
    EXPECT_RC_OK(core_startup());
    core_cleanup();
}

}  // namespace
