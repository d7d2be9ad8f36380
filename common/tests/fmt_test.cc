/*
 * Checks the formatter by running each conversion through its three outputs, a buffer, a stream
 * and a bare count, and demanding the same text and length from all of them. A table row stores
 * its call as a closure, since the argument types differ from row to row. Later tests cover what a
 * single output does at its edges: a buffer too small, of size zero or without a limit, the engine
 * that adds no terminator, and a stream that refuses writes.
 */
#include "common/fmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/bcd.h"
#include "common/dt.h"
#include "testing/rc.h"

namespace {

// One formatting case, run through all three sinks: what each writes (or counts) and returns.
struct Output {
    std::string buffer;  // core_snprintf into a roomy buffer
    int buffer_count;
    std::string stream;  // core_fprintf into a memory stream
    int stream_count;
    int counted;  // core_count
};

// run hides the argument types of the call, so rows with different arguments fit into one array.
struct Case {
    std::string format;
    std::string want;
    std::function<Output()> run;
};

template <class... A>
Case row(const char* format, std::string want, A... args) {
    // The arguments are copied into the closure, but a pointer is copied only as a pointer. Arrays
    // such as ramp and the decimals must therefore outlive the loop that calls run.
    return {format, std::move(want), [=] {
                Output out;
                // Filled with a non-zero byte, so that the terminator check below cannot pass on a
                // zero that was there already. The longest row, 600 bytes as hexadecimal, needs
                // 600 * 3 - 1 = 1799 characters.
                std::vector<char> buf(8192, '#');
                out.buffer_count = core_snprintf(buf.data(), buf.size(), format, args...);
                // A negative count means failure; without the max it would turn into a huge length
                // for assign.
                out.buffer.assign(buf.data(), std::max(out.buffer_count, 0));
                EXPECT_EQ('\0', buf[out.buffer.size()]) << format;
                char* text = nullptr;
                size_t len = 0;
                FILE* f = open_memstream(&text, &len);
                out.stream_count = core_fprintf(f, format, args...);
                // A memory stream brings text and len up to date only when it is flushed or
                // closed, so both are read after this. The buffer then belongs to the caller, who
                // frees it.
                fclose(f);
                out.stream.assign(text, len);
                free(text);
                out.counted = core_count(format, args...);
                return out;
            }};
}

// The vector owns the packed bytes. Callers keep it in a variable, because the rows hold only its
// data pointer.
std::vector<uint8_t> decimal(const char* text, bcd_prec prec) {
    std::vector<uint8_t> v(bcd_size(prec));
    EXPECT_RC_OK(bcd_from_text(v.data(), prec, text));
    return v;
}

TEST(Formatter, TableOfConversions) {
    const auto s16_1 = bcd_make_prec(16, 1, true);
    const auto d16_1 = bcd_make_prec(16, 1);
    const auto minus_12_5 = decimal("-12.5", s16_1);
    const auto plus_12_5 = decimal("12.5", d16_1);
    const DATETIME when{2008, 3, 7, 14, 5, 9, 42};
    const DATETIME null_dt{};
    const uint8_t bytes[] = {0x01, 0xAB, 0x7F, 0x20};
    // At 600 bytes the ramp runs through all 256 byte values twice and then up to 87, which tests
    // both the treatment of each value and a dump too long to be built in one piece.
    uint8_t ramp[600];
    for (size_t i = 0; i < sizeof ramp; ++i)
        ramp[i] = static_cast<uint8_t>(i);
    std::string ramp_hex, ramp_chars;
    for (size_t i = 0; i < sizeof ramp; ++i) {
        char hex[4];
        // Only the first pair has no blank before it. A blank, two digits and the terminator fill
        // hex exactly.
        snprintf(hex, sizeof hex, i ? " %02x" : "%02x", ramp[i]);
        ramp_hex += hex;
        // Only bytes below 0x20 are replaced; 0x7F and the upper half are expected unchanged.
        ramp_chars += ramp[i] < 0x20 ? '.' : static_cast<char>(ramp[i]);
    }
    const char* null_text = nullptr;
    // Padded to 16 digits in the rows below, which therefore expect 64-bit pointers.
    const void* some_pointer = reinterpret_cast<const void*>(uintptr_t{0x1234ABCD});

    // Some rows need tracing. With "%hd" the low 16 bits of 0x12345678 are 0x5678, or 22136.
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. In "%5-d%d" the "-" comes too
    // late to be a flag: it ends the conversion and is printed, "d" is plain text, and the 7 goes
    // to the second conversion. In "%**d%d" the first "*" has already used up the 5, so the 9 is
    // printed.
    const Case cases[] = {
        // Plain text, "%%" and the ends of a format.
        row("plain", "plain"),
        row("100%%", "100%"),
        row("abc%", "abc"),
        row("abc%-5", "abc"),
        // Flags, width, precision and the padding order: blanks, prefix, zeros, text, blanks.
        row("%d", "42", 42),
        row("%5d", "   42", 42),
        row("%-5d|", "42   |", 42),
        row("%05d", "-0042", -42),
        row("%-05d|", "3    |", 3),
        row("%+d", "+0", 0),
        row("% d", " 5", 5),
        row("%+ d", "+5", 5),
        row("% d", "-5", -5),
        row("% 05d", " 0042", 42),
        row("%+08d", "+0000042", 42),
        row("%+8d", "     +42", 42),
        row("%-+8d|", "+42     |", 42),
        row("%.0d", "", 0),
        row("%5.0d|", "     |", 0),
        row("%.3d", "007", 7),
        row("%.3d", "-007", -7),
        row("%08.3d", "     007", 7),  // a precision turns "0" off
        row("%.d", "", 0),             // "." alone is precision 0
        row("%*d", "   42", 5, 42),
        row("%*d|", "42   |", -5, 42),  // a negative width sets "-"
        row("%.*d", "007", 3, 7),
        row("%.*d", "7", -1, 7),  // a negative precision is none
        row("%*.*d", "   007", 6, 3, 7),
        // Integer conversions and sizes.
        row("%i", "-7", -7),
        row("%d", "-2147483648", INT_MIN),
        row("%u", "4294967295", 0xFFFFFFFFu),
        row("%hd", "22136", 0x12345678),
        row("%hd", "-32768", 0x8000),
        row("%hu", "65535", -1),
        row("%hx", "5678", 0x12345678),
        row("%ld", "5", 5),
        row("%o", "10", 8),
        row("%#o", "010", 8),
        row("%#o", "0", 0),
        row("%x", "ff", 255),
        row("%X", "FF", 255),
        row("%#x", "0", 0),
        row("%#x", "0xff", 255),
        row("%#X", "0XFF", 255),
        row("%#06x", "0x00ff", 255),
        row("%#6x", "  0xff", 255),
        row("%#010x", "0x000000ff", 255),
        // Pointers: every hexadecimal digit of the pointer, upper case.
        row("%p", "000000001234ABCD", some_pointer),
        row("%#p", "0X000000001234ABCD", some_pointer),
        row("%#p", "0000000000000000", static_cast<const void*>(nullptr)),
        // Characters and texts.
        row("%c", "A", 'A'),
        row("%c", "A", 0x141),  // the low byte
        row("%3c", "  x", 'x'),
        row("%-3c|", "x  |", 'x'),
        row("%03c", "00x", 'x'),
        row("%s", "abc", "abc"),
        row("%s", "(null)", null_text),
        row("%.3s", "(nu", null_text),
        row("%.2s", "ab", "abcdef"),
        row("%6s", "   abc", "abc"),
        row("%-6s|", "abc   |", "abc"),
        row("%06s", "000abc", "abc"),
        row("%w", "abc", "abc"),
        row("%.2w", "ab", "abcdef"),
        // Fixed point through packed decimals.
        row("%f", "1.500000", 1.5),
        row("%.0f", "3", 2.5),
        row("%.0f", "-3", -2.5),
        row("%.2f", "0.28", 0.285),  // 0.285 * 100 lies just below 28.5
        row("%.1f", "1.3", 1.25),
        row("%+.1f", "+1.3", 1.25),
        row("% .1f", " 0.0", 0.0),
        row("%#.0f", "3.", 3.0),
        row("%08.2f", "-0001.50", -1.5),
        row("%f", "NAN", 1e70),
        row("%6f", "   NAN", INFINITY),
        row("%.1f", "-NAN", -INFINITY),
        row("%f", "NAN", NAN),
        row("%.70f", "0." + std::string(63, '0'), 0.0),  // at most 63 decimals
        // Packed decimals: the sign comes from the text, zeros pad before it.
        row("%b", "-12.5", minus_12_5.data(), s16_1),
        row("%08b", "000-12.5", minus_12_5.data(), s16_1),
        row("%+b", "12.5", plus_12_5.data(), d16_1),
        row("%-7b|", "12.5   |", plus_12_5.data(), d16_1),
        row("%.3b", "12.500", plus_12_5.data(), d16_1),
        row("%.0b", "13", plus_12_5.data(), d16_1),
        row("%#.0b", "13.", plus_12_5.data(), d16_1),
        // Date-times: the precision counts the components, "#" prints the time alone.
        row("%t", "2008/03/07 14:05:09", &when),
        row("%.7t", "2008/03/07 14:05:09.42", &when),
        row("%.9t", "2008/03/07 14:05:09.42", &when),
        row("%.3t", "2008/03/07", &when),
        row("%.4t", "2008/03/07 14", &when),
        row("%.0t", "", &when),
        row("%#t", "14:05:09", &when),
        row("%#.4t", "14:05:09.42", &when),
        row("%#.1t", "14", &when),
        row("%12.1t", "        2008", &when),
        row("%012.1t", "000000002008", &when),
        row("%.7t", "0000/00/00 00:00:00.00", &null_dt),
        // Byte dumps: characters (a control byte as "."), or hexadecimal pairs with "#".
        row("%#.4Z", "01 AB 7F 20", bytes),
        row("%#.4z", "01 ab 7f 20", bytes),
        row("%.4Z", ".\xAB\x7F ", bytes),
        row("%.0Z", "", bytes),
        row("%#.0Z", "", bytes),
        row("%#8.2Z", "   01 AB", bytes),
        row("%-#8.2z|", "01 ab   |", bytes),
        row("%08.2Z", "000000.\xAB", bytes),
        row("%Z", ramp_chars.substr(0, 16), ramp),  // 16 bytes when no precision
        row("%#.600z", ramp_hex, ramp),             // longer than the work area
        row("%.600Z", ramp_chars, ramp),
        // A character that cannot continue the conversion is printed, and nothing else is.
        row("%q", "q"),
        row("%5-d%d", "-d7", 7),  // the "d" is ordinary and takes no argument
        row("%5%", "%"),
        row("%.5.3d", ".3d"),
        row("%**d%d", "*d9", 5, 9),  // the first "*" takes its argument
        row("%*5d%d", "5d9", 5, 9),
        row("%h5d", "5d"),
        row("%hld", "ld"),
        row("%5 d", " d"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format \"" + c.format + "\"");
        Output out = c.run();
        const int len = static_cast<int>(c.want.size());
        EXPECT_EQ(c.want, out.buffer);
        EXPECT_EQ(len, out.buffer_count);
        EXPECT_EQ(c.want, out.stream);
        EXPECT_EQ(len, out.stream_count);
        EXPECT_EQ(len, out.counted);
    }
}

// Runs core_snprintf into a buffer of size bytes inside a larger guarded one: the stored text,
// and whether anything past size bytes was touched.
struct Bounded {
    std::string text;
    int count;
    bool overrun;
};

template <class... A>
Bounded bounded(uint32_t size, const char* format, A... args) {
    // size must not exceed 64, since the guard check starts at buf + size. Bytes past the limit
    // must still be "#" afterwards.
    char buf[64];
    memset(buf, '#', sizeof buf);
    Bounded b;
    b.count = core_snprintf(buf, size, format, args...);
    // strnlen stops at size, so a missing terminator gives a text that is too long instead of a
    // read into the guard bytes.
    b.text.assign(buf, size == 0 ? 0 : strnlen(buf, size));
    b.overrun = std::any_of(buf + size, buf + sizeof buf, [](char c) { return c != '#'; });
    return b;
}

// Unlike the C library's snprintf, the count is what was stored and not what the full text would
// need: "1234-abc" in 5 bytes stores "1234" and returns 4, with the fifth byte for the terminator.
// The cut may fall anywhere, even between a "0x" prefix and its digits.
TEST(Formatter, BufferLimitCutsEachPartAndCountsWhatWasStored) {
    const uint8_t bytes[] = {0x01, 0xAB, 0x7F, 0x20};
    const struct {
        uint32_t size;
        const char* format;
        std::function<Bounded(uint32_t, const char*)> run;
        std::string want;
    } cases[] = {
        {5, "%d-%s", [](uint32_t n, const char* f) { return bounded(n, f, 1234, "abc"); }, "1234"},
        {1, "%d", [](uint32_t n, const char* f) { return bounded(n, f, 1234); }, ""},
        {3, "abcdef", [](uint32_t n, const char* f) { return bounded(n, f); }, "ab"},
        {3, "%5d", [](uint32_t n, const char* f) { return bounded(n, f, 42); }, "  "},
        {3, "%#x", [](uint32_t n, const char* f) { return bounded(n, f, 255); }, "0x"},
        {4, "%#x", [](uint32_t n, const char* f) { return bounded(n, f, 255); }, "0xf"},
        {3, "%05d", [](uint32_t n, const char* f) { return bounded(n, f, -42); }, "-0"},
        {4, "%-6s|", [](uint32_t n, const char* f) { return bounded(n, f, "ab"); }, "ab "},
        {6, "%#.4Z", [&](uint32_t n, const char* f) { return bounded(n, f, bytes); }, "01 AB"},
        {6, "%s%d", [](uint32_t n, const char* f) { return bounded(n, f, "abcdefgh", 7); },
         "abcde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("format \"") + c.format + "\" size " + std::to_string(c.size));
        Bounded b = c.run(c.size, c.format);
        EXPECT_EQ(c.want, b.text);
        EXPECT_EQ(static_cast<int>(c.want.size()), b.count);
        EXPECT_FALSE(b.overrun);
    }
}

TEST(Formatter, SizeZeroWritesNothing) {
    Bounded b = bounded(0, "%s", "must not be written");
    EXPECT_EQ(0, b.count);
    EXPECT_FALSE(b.overrun);  // not even a terminator
}

// Reaches core_vformat directly. Its limit counts characters alone and it writes no terminator, so
// with a limit of 3 the fourth byte stays as it was.
int format_unterminated(char* buf, uint32_t limit, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = core_vformat(buf, limit, format, args);
    va_end(args);
    return n;
}

TEST(Formatter, NoLimitSizeAndEngineWithoutTerminator) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    // With CORE_NO_LIMIT the caller answers for the room: "abc-42" and its terminator take 7 of
    // the 16 bytes.
    EXPECT_EQ(6, core_snprintf(buf, CORE_NO_LIMIT, "%s-%d", "abc", 42));
    EXPECT_STREQ("abc-42", buf);

    memset(buf, '#', sizeof buf);
    EXPECT_EQ(3, format_unterminated(buf, 3, "%d", 12345));
    EXPECT_EQ(std::string("123#"), std::string(buf, 4));
}

TEST(Formatter, StreamReportsFailedWrite) {
    // A stream opened for reading refuses writes. The result must be -1 both for plain text and
    // for a format with conversions, not a count of what was formatted.
    FILE* f = fopen("/dev/null", "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(-1, core_fprintf(f, "x"));
    EXPECT_EQ(-1, core_fprintf(f, "%s and %5d", "text", 7));
    fclose(f);
}

}  // namespace
