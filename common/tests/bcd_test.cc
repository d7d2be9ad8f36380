/*
 * Checks the packed decimal functions bcd_* against tables of literal values, exact bytes and
 * expected return codes. Most tests turn a literal into stored bytes with value(), run one
 * function on them and read the result back with text(), so a fault in parsing or printing shows
 * up in many tests at once. The storage tests tie both directions to fixed bytes and so anchor the
 * rest. Formats are written with two short helpers for the unsigned and the signed kind, and
 * failure messages name them through name() and show raw bytes through hex(). The tests share no
 * state and may run in any order.
 */
#include "common/bcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testing/rc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Digits counts all decimal digits and scale those after the point: d(4, 2) ranges from 0.00 to
// 99.99.
constexpr bcd_prec d(unsigned digits, unsigned scale) {
    return bcd_make_prec(digits, scale);
}
// The range is lopsided, because the first nibble carries the sign as well: s(4, 2) ranges from
// -80.00 to 79.99, and s(1, 0) from -8 to 7.
constexpr bcd_prec s(unsigned digits, unsigned scale) {
    return bcd_make_prec(digits, scale, true);
}

std::string name(bcd_prec prec) {
    return (bcd_is_signed(prec) ? "s" : "d") + std::to_string(bcd_digits(prec)) + "." +
           std::to_string(bcd_scale(prec));
}

// The value of text in the format; the test fails when it does not parse.
Bytes value(bcd_prec prec, const char* text) {
    // The bytes start at 0 and are returned even when the parse fails, so the calling test runs on
    // after the reported failure.
    Bytes v(bcd_size(prec));
    EXPECT_RC_OK(bcd_from_text(v.data(), prec, text)) << text << " in " << name(prec);
    return v;
}

// With decimals at -1 the format's own scale is printed; point = 1 writes the decimal point even
// when no decimals follow, as in "0.". The buffer suits the few decimals asked for in this file,
// since a larger count pads the text with zeros.
std::string text(const Bytes& v, bcd_prec prec, int decimals = -1, int point = 0) {
    char buf[200];
    bcd_to_text(buf, v.data(), prec, decimals, point);
    return buf;
}

std::string hex(const Bytes& v) {
    std::string out;
    // Two hex digits, a space and the terminator fill the four bytes exactly. The space also
    // follows the last byte, so expected literals end in one, as in "99 90 ".
    char byte[4];
    for (uint8_t b : v) {
        snprintf(byte, sizeof byte, "%02X ", b);
        out += byte;
    }
    return out;
}

// A signed value of D digits is stored as value + 8 * 10^(D-1), in units of the last place. For
// s4.0, -1 becomes 8000 - 1 = 7999, bytes 79 99, while 7999 becomes 15999, whose leading 15 fits
// the first nibble as F. An odd digit count leaves the low nibble of the last byte as a 0 pad:
// -0.1 in s3.1 is 800 - 1 = 799, bytes 79 90.
TEST(BcdStorage, SignedBytesAreTheBiasedComplement) {
    struct Case {
        bcd_prec prec;
        const char* text;
        Bytes bytes;
    } cases[] = {
        {s(4, 0), "-8000", {0x00, 0x00}}, {s(4, 0), "-1", {0x79, 0x99}},
        {s(4, 0), "0", {0x80, 0x00}},     {s(4, 0), "1", {0x80, 0x01}},
        {s(4, 0), "7999", {0xF9, 0x99}},  {d(3, 0), "123", {0x12, 0x30}},
        {s(3, 0), "-800", {0x00, 0x00}},  {s(3, 1), "-0.1", {0x79, 0x90}},
        {d(1, 0), "7", {0x70}},           {s(1, 0), "-8", {0x00}},
        {s(1, 0), "7", {0xF0}},
    };
    for (const Case& c : cases) {
        // Each row is checked in both directions, text to bytes and bytes to text, so two errors
        // that cancel out in a round trip are still caught.
        const Bytes v = value(c.prec, c.text);
        EXPECT_EQ(hex(c.bytes), hex(v)) << c.text << " in " << name(c.prec);
        EXPECT_EQ(c.text, text(v, c.prec));
    }
}

TEST(BcdStorage, ZeroMaxClearCopy) {
    for (bcd_prec prec : {d(3, 0), d(4, 2), s(4, 0), s(3, 1), s(1, 0)}) {
        // The 0x55 fill is neither zero nor a maximum, so bcd_zero has to write the bytes for the
        // checks below to pass.
        Bytes v(bcd_size(prec), 0x55);
        bcd_zero(v.data(), prec);
        EXPECT_EQ(1, bcd_is_zero(v.data(), prec)) << name(prec);
        EXPECT_EQ("0", text(v, prec, 0)) << name(prec);
        bcd_max(v.data(), prec);
        EXPECT_RC_OK(bcd_check(v.data(), prec));
        Bytes copy(v.size());
        bcd_copy(copy.data(), v.data(), prec);
        EXPECT_EQ(v, copy);
        bcd_clear(v.data(), prec);
        EXPECT_EQ(Bytes(v.size(), 0), v);
        // All bytes 0 mean zero just for unsigned formats. In a signed one they are the lowest
        // value, -8000 for s4.0, so bcd_clear must not be used there to set a zero; bcd_zero does
        // that.
        EXPECT_EQ(bcd_is_signed(prec) ? 0 : 1, bcd_is_zero(v.data(), prec)) << name(prec);
    }
    Bytes v(2);
    // The maximum keeps the pad nibble at 0, hence 99 90 and not 99 99 for three digits. For
    // signed formats it is F followed by nines, which reads as 7999 in s4.0.
    bcd_max(v.data(), d(3, 0));
    EXPECT_EQ("99 90 ", hex(v));
    bcd_max(v.data(), s(3, 1));
    EXPECT_EQ("79.9", text(v, s(3, 1)));
    bcd_max(v.data(), s(4, 0));
    EXPECT_EQ("F9 99 ", hex(v));
}

// The literal of units of the last place at the given scale: -5 at scale 2 is "-0.05".
std::string literal(int units, unsigned scale) {
    std::string digits = std::to_string(units < 0 ? -units : units);
    // Pads with zeros until one digit stands before the point. For -5 at scale 2, "5" gets 2 + 1 -
    // 1 = 2 zeros and becomes "005"; the point then goes in before the last two digits, giving
    // "0.05", and the sign comes last.
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    if (scale > 0) digits.insert(digits.size() - scale, ".");
    return (units < 0 ? "-" : "") + digits;
}

// The bias makes negative values smaller than positive ones as plain bytes, and the highest digit
// comes first, so memcmp sorts stored values without knowing the format. This holds between values
// of one format only, since another scale or digit count gives the same bytes another meaning.
TEST(BcdStorage, MemcmpOrdersTheValuesOfOneFormat) {
    // Every value of s3.0 and d3.1 and every 7th of s4.2, in increasing order.
    struct Range {
        bcd_prec prec;
        int low, high, step;
    } ranges[] = {{s(3, 0), -800, 799, 1}, {d(3, 1), 0, 999, 1}, {s(4, 2), -8000, 7999, 7}};
    for (const Range& r : ranges) {
        // Starts empty for each range, because the last value of one format cannot be compared
        // bytewise with the first of the next.
        Bytes previous;
        for (int units = r.low; units <= r.high; units += r.step) {
            const std::string t = literal(units, bcd_scale(r.prec));
            const Bytes v = value(r.prec, t.c_str());
            ASSERT_EQ(t, text(v, r.prec));
            if (!previous.empty()) {
                // Strictly less, so two neighbouring values may not share the same bytes either.
                // The fatal form stops at the first break in the order instead of reporting
                // thousands of them.
                ASSERT_LT(memcmp(previous.data(), v.data(), v.size()), 0) << t;
                ASSERT_EQ(-1, bcd_cmp(previous.data(), r.prec, v.data(), r.prec)) << t;
            }
            previous = v;
        }
    }
}

TEST(BcdCheck, DigitAndPadNibbles) {
    struct Case {
        bcd_prec prec;
        Bytes bytes;
        core_result rc;
    } cases[] = {
        {d(2, 0), {0x1A}, ERR_INVALID_PARAM},
        {d(2, 0), {0xA1}, ERR_INVALID_PARAM},
        {d(3, 0), {0x12, 0x31}, ERR_INVALID_PARAM},  // pad nibble not 0
        {d(3, 0), {0x12, 0x30}, CORE_OK},
        {s(4, 0), {0xF9, 0x99}, CORE_OK},
        {s(2, 0), {0xA0}, CORE_OK},  // the first nibble of an sbcd is not a digit
        {s(2, 0), {0x8A}, ERR_INVALID_PARAM},
        {s(1, 0), {0xF1}, ERR_INVALID_PARAM},
        {s(1, 0), {0xF0}, CORE_OK},
        {s(3, 0), {0xF9, 0x90}, CORE_OK},
        {s(3, 0), {0x89, 0x91}, ERR_INVALID_PARAM},  // pad nibble not 0
        {s(5, 0), {0x80, 0xA0, 0x00}, ERR_INVALID_PARAM},
        {d(6, 0), {0x12, 0x34, 0x5F}, ERR_INVALID_PARAM},
        {d(4, 2), {0x99, 0x99}, CORE_OK},
    };
    for (const Case& c : cases)
        EXPECT_RC(c.rc, bcd_check(c.bytes.data(), c.prec)) << hex(c.bytes);
}

// Each nibble of values long enough to be checked eight bytes at a time, set to a digit and to
// a non-digit in turn: a digit nibble must be at most 9, the pad nibble of an odd count 0, the
// first nibble of an sbcd may be anything.
TEST(BcdCheck, EveryNibbleOfLongValues) {
    // From 15 to 35 digits the values take 8 to 18 bytes, so whole blocks of eight occur with
    // every possible remainder of 0 to 7 bytes, for even and odd digit counts.
    for (unsigned digits = 15; digits <= 35; ++digits) {
        for (const bcd_prec prec : {d(digits, 0), s(digits, 0)}) {
            Bytes valid(bcd_size(prec), 0x99);
            // With an odd digit count the last nibble is the pad and must be 0 for the starting
            // value to pass.
            if (digits % 2 != 0) valid.back() = 0x90;
            ASSERT_RC_OK(bcd_check(valid.data(), prec)) << name(prec);
            for (unsigned nibble = 0; nibble < 2 * valid.size(); ++nibble) {
                for (const uint8_t x : {0x0, 0x7, 0x9, 0xA, 0xC, 0xF}) {
                    // A fresh copy each time keeps exactly one nibble under test, so a refusal can
                    // come from no other place.
                    Bytes v = valid;
                    uint8_t& byte = v[nibble / 2];
                    // Even nibble numbers are the high half of a byte, odd ones the low half; the
                    // other half is kept.
                    byte = nibble % 2 == 0 ? (byte & 0x0F) | (x << 4) : (byte & 0xF0) | x;
                    // For d15.0, nibble 15 is past the digits and so the pad, where 0 passes and 7
                    // fails. For s15.0, nibble 0 passes even with F, which the first test lets
                    // through before the digit rule applies.
                    const bool ok =
                        (bcd_is_signed(prec) && nibble == 0) || (nibble < digits ? x <= 9 : x == 0);
                    EXPECT_RC(ok ? CORE_OK : ERR_INVALID_PARAM, bcd_check(v.data(), prec))
                        << name(prec) << " " << hex(v);
                }
            }
        }
    }
}

TEST(BcdFromText, GrammarRoundingAndFit) {
    struct Case {
        bcd_prec prec;
        const char* text;
        core_result rc;
        const char* expected;  // the value's text when rc is 0
    } cases[] = {
        {d(2, 0), "19.5", CORE_OK, "20"},
        {d(2, 0), "99.5", ERR_OVERFLOW, nullptr},
        {d(16, 2), "12.345", CORE_OK, "12.35"},
        {s(16, 2), "-12.345", CORE_OK, "-12.34"},  // ties of a negative value round up
        {s(16, 2), "-12.3451", CORE_OK, "-12.35"},
        {s(16, 1), "-1.25", CORE_OK, "-1.2"},
        {s(16, 1), "-1.26", CORE_OK, "-1.3"},
        {s(16, 1), "1.25", CORE_OK, "1.3"},
        {d(16, 0), "-5", ERR_OVERFLOW, nullptr},
        {d(16, 0), "-0", CORE_OK, "0"},
        {d(16, 2), "-0.004", CORE_OK, "0.00"},  // rounds to zero, which fits
        {d(16, 2), "-0.006", ERR_OVERFLOW, nullptr},
        {d(3, 1), "1,5", CORE_OK, "1.5"},
        {d(3, 1), "0012.3", CORE_OK, "12.3"},
        {d(3, 1), ".5", CORE_OK, "0.5"},
        {d(3, 1), "5.", CORE_OK, "5.0"},
        {d(3, 1), "", CORE_OK, "0.0"},
        {d(3, 1), "-", CORE_OK, "0.0"},
        {d(3, 1), ".", CORE_OK, "0.0"},
        {s(3, 1), "-", CORE_OK, "0.0"},
        {d(3, 1), "100", ERR_OVERFLOW, nullptr},
        {s(4, 0), "8000", ERR_OVERFLOW, nullptr},
        {s(4, 0), "-8001", ERR_OVERFLOW, nullptr},
        {s(4, 1), "-800.04", CORE_OK, "-800.0"},
        {s(4, 1), "-800.06", ERR_OVERFLOW, nullptr},
        {d(3, 1), "1.2.3", ERR_INVALID_PARAM, nullptr},
        {d(3, 1), "1,2.3", ERR_INVALID_PARAM, nullptr},
        {d(3, 1), "+1", ERR_INVALID_PARAM, nullptr},
        {d(3, 1), " 1", ERR_INVALID_PARAM, nullptr},
        {d(3, 1), "1 ", ERR_INVALID_PARAM, nullptr},
        {d(3, 1), "--1", ERR_INVALID_PARAM, nullptr},
        {d(3, 1), "1-", ERR_INVALID_PARAM, nullptr},
        {d(3, 1), "1e2", ERR_INVALID_PARAM, nullptr},
        {d(3, 1), "\xB9", ERR_INVALID_PARAM, nullptr},
    };
    for (const Case& c : cases) {
        Bytes v(bcd_size(c.prec));
        EXPECT_RC(c.rc, bcd_from_text(v.data(), c.prec, c.text))
            << c.text << " in " << name(c.prec);
        // Refused rows check the return code alone; what the bytes hold afterwards is the subject
        // of RefusalsLeaveOrClearTheValue.
        if (c.rc == CORE_OK) {
            EXPECT_EQ(c.expected, text(v, c.prec)) << c.text;
        }
    }
}

// A text may carry at most 63 digits, one fewer than the widest format stores. The last two texts
// have more and are refused for their count: the first would fit d64.0 with its 64 digits, and the
// second would simply round to 1.
TEST(BcdFromText, DigitCountLimit) {
    const std::string nines(63, '9');
    Bytes v = value(d(64, 0), nines.c_str());
    EXPECT_EQ(nines, text(v, d(64, 0)));
    v = value(d(64, 63), ("." + nines).c_str());
    EXPECT_EQ("0." + nines, text(v, d(64, 63)));
    EXPECT_RC(ERR_OVERFLOW, bcd_from_text(v.data(), d(64, 0), ("1" + nines).c_str()));
    EXPECT_RC(ERR_OVERFLOW, bcd_from_text(v.data(), d(64, 0), ("0." + nines + "0").c_str()));
}

TEST(BcdFromText, RefusalsLeaveOrClearTheValue) {
    const bcd_prec prec = s(4, 1);
    Bytes v = value(prec, "12.5");
    const Bytes before = v;
    // A bad text and too many digits are refused before the value is touched.
    EXPECT_RC(ERR_INVALID_PARAM, bcd_from_text(v.data(), prec, "1x"));
    EXPECT_RC(ERR_INVALID_PARAM, bcd_from_text(v.data(), prec, nullptr));
    // This overflow comes from the digit count and leaves the value alone, whereas the one below
    // comes from the range and clears it. The return code is the same, so a caller cannot tell
    // from it whether the old value survived.
    EXPECT_RC(ERR_OVERFLOW, bcd_from_text(v.data(), prec, std::string(64, '1').c_str()));
    EXPECT_EQ(before, v);
    // A value that does not fit leaves all bytes 0.
    EXPECT_RC(ERR_OVERFLOW, bcd_from_text(v.data(), prec, "1000"));
    // In s4.1 these bytes read as -800.0 and not as 0, so the value must not be used without
    // looking at the return code.
    EXPECT_EQ(Bytes(v.size(), 0), v);
}

// Conversion aligns the scales, rounds ties towards plus infinity as parsing does (-0.05 to one
// decimal is 0.0, -0.06 is -0.1) and then checks the range. 999 does not fit d3.1, which ends at
// 99.9, and 799 is the largest integer s3.0 takes. In the 799.96 row value() already rounds to the
// one decimal of d4.1, so 800.0 goes in, above the 799.9 of s4.1.
TEST(BcdConvert, AlignsRoundsAndFits) {
    struct Case {
        bcd_prec inprec;
        const char* in;
        bcd_prec outprec;
        core_result rc;
        const char* expected;
    } cases[] = {
        {s(4, 0), "-1000", s(3, 0), ERR_OVERFLOW, nullptr},
        {s(4, 0), "-800", s(3, 0), CORE_OK, "-800"},
        {d(2, 1), "0.9", d(3, 0), CORE_OK, "1"},
        {s(3, 2), "-0.05", s(3, 1), CORE_OK, "0.0"},
        {s(3, 2), "-0.06", s(3, 1), CORE_OK, "-0.1"},
        {s(5, 2), "-1.25", s(16, 1), CORE_OK, "-1.2"},
        {d(4, 2), "12.34", s(6, 3), CORE_OK, "12.340"},
        {s(4, 0), "-1", d(4, 0), ERR_OVERFLOW, nullptr},
        {s(4, 0), "7999", d(4, 0), CORE_OK, "7999"},
        {d(3, 0), "999", s(3, 0), ERR_OVERFLOW, nullptr},
        {d(3, 0), "799", s(3, 0), CORE_OK, "799"},
        {d(3, 0), "999", d(3, 1), ERR_OVERFLOW, nullptr},
        {d(4, 1), "799.96", s(4, 1), ERR_OVERFLOW, nullptr},  // rounding carries into 8
        {d(64, 63), "9.999", d(1, 0), ERR_OVERFLOW, nullptr},
        {s(64, 0), "-7", s(1, 0), CORE_OK, "-7"},
    };
    for (const Case& c : cases) {
        const Bytes in = value(c.inprec, c.in);
        Bytes out(bcd_size(c.outprec), 0x55);
        EXPECT_RC(c.rc, bcd_convert(out.data(), c.outprec, in.data(), c.inprec))
            << c.in << " from " << name(c.inprec) << " to " << name(c.outprec);
        if (c.rc == CORE_OK) {
            EXPECT_EQ(c.expected, text(out, c.outprec)) << c.in;
            EXPECT_RC_OK(bcd_check(out.data(), c.outprec));
        } else {
            // The 0x55 fill proves that a failed conversion clears the whole output and does not
            // just leave it untouched.
            EXPECT_EQ(Bytes(out.size(), 0), out);
        }
    }
    // The lowest value has the same bytes that a failure leaves behind, so only the return code
    // tells a converted -800 from an overflow.
    const Bytes s3 = value(s(3, 0), "-800");
    EXPECT_EQ("00 00 ", hex(s3));
}

// Between equal formats the bytes are copied without a look at the digits, so a successful
// conversion is no proof of a valid value; that takes bcd_check.
TEST(BcdConvert, EqualFormatsCopyTheBytes) {
    const Bytes invalid = {0xAB, 0xCD};
    Bytes out(2);
    EXPECT_RC_OK(bcd_convert(out.data(), d(4, 1), invalid.data(), d(4, 1)));
    EXPECT_EQ(invalid, out);
}

// Fewer decimals than the scale round the printed text, more add zeros. A carry may lengthen the
// number, as 99.5 without decimals becomes "100". The sign follows the stored value and not the
// rounded one: -0.04 with one decimal prints "-0.0".
TEST(BcdToText, DecimalsPointAndRounding) {
    struct Case {
        bcd_prec prec;
        const char* value;
        int decimals, point;
        const char* expected;
    } cases[] = {
        {d(16, 5), "1.23456", -1, 0, "1.23456"},
        {d(16, 5), "1.23456", 2, 0, "1.23"},
        {d(16, 5), "1.23456", 7, 0, "1.2345600"},
        {d(16, 0), "0", -1, 0, "0"},
        {d(16, 0), "0", -1, 1, "0."},
        {d(16, 5), "0.5", 0, 0, "1"},
        {d(16, 1), "99.5", 0, 0, "100"},
        {s(16, 2), "-0.04", 1, 0, "-0.0"},
        {s(16, 2), "-0.05", 1, 0, "-0.0"},
        {s(16, 2), "-0.06", 1, 0, "-0.1"},
        {s(16, 2), "-1.25", 1, 0, "-1.2"},
        {s(16, 1), "-12.5", -1, 0, "-12.5"},
        {d(16, 1), "12.5", 3, 0, "12.500"},
        {s(4, 0), "-8000", -1, 0, "-8000"},
        {s(4, 0), "-8000", 2, 1, "-8000.00"},
        {d(4, 3), "0.001", -1, 0, "0.001"},
        {d(4, 3), "0.001", 0, 1, "0."},
        {s(26, 2), "-123456789.01", -1, 0, "-123456789.01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, text(value(c.prec, c.value), c.prec, c.decimals, c.point))
            << c.value << " in " << name(c.prec) << " decimals " << c.decimals;
    }
}

TEST(BcdToText, LongestTextsFitDigitsPlusFour) {
    // Extremes of wide formats, each written into exactly D + 4 bytes (ASan sees any overrun).
    for (bcd_prec prec : {d(64, 0), d(64, 1), d(64, 63), s(64, 0), s(64, 1), s(64, 63), s(1, 0)}) {
        // The highest and the lowest value of the format; for an unsigned format the cleared bytes
        // are 0. The longest text comes from the lowest s64.0: sign, 64 digits and the forced
        // point make 66 characters, 67 bytes with the terminator, within the 68 allowed.
        Bytes extremes[2] = {Bytes(bcd_size(prec)), Bytes(bcd_size(prec))};
        bcd_max(extremes[0].data(), prec);
        bcd_clear(extremes[1].data(), prec);
        for (const Bytes& v : extremes) {
            for (int decimals = -1; decimals <= static_cast<int>(bcd_scale(prec)); ++decimals) {
                // A new heap block of the exact size for each call puts the first byte too many
                // outside the allocation, where the sanitizer notices it.
                std::vector<char> buf(bcd_digits(prec) + 4);
                bcd_to_text(buf.data(), v.data(), prec, decimals, 1);
                EXPECT_LT(strlen(buf.data()), buf.size());
            }
        }
    }
}

TEST(BcdToText, NarrowFormatsWriteWhatTheWidestWrite) {
    // Formats of up to 36 digits, and unsigned formats whose nibbles are all digits, take shorter
    // ways to their text; the same value in a signed 64-digit format of the same scale takes the
    // general one. Random values of every narrow format, with their extremes, must read the same
    // both ways.
    std::mt19937 random(7);
    auto digits_text = [&](unsigned count) {
        std::string t;
        for (unsigned i = 0; i < count; ++i)
            t += static_cast<char>('0' + random() % 10);
        return t;
    };
    for (unsigned digits = 1; digits <= 36; ++digits) {
        // The step grows with the digit count to bound the run time: up to 7 digits every scale is
        // tried, at 36 digits each fifth one, 0, 5 and so on up to 35.
        for (unsigned scale = 0; scale < digits; scale += 1 + digits / 8) {
            for (bool is_signed : {false, true}) {
                const bcd_prec narrow = is_signed ? s(digits, scale) : d(digits, scale);
                const bcd_prec wide = s(64, scale);
                std::vector<Bytes> values(2, Bytes(bcd_size(narrow)));
                bcd_max(values[0].data(), narrow);
                bcd_clear(values[1].data(), narrow);
                for (int n = 0; n < 40; ++n) {
                    // The integer part gets 0 to digits - scale digits, so short numbers and texts
                    // like ".25" occur as well as full ones.
                    const std::string integer = digits_text(random() % (digits - scale + 1));
                    std::string t = (is_signed && random() % 2 ? "-" : "") + integer + "." +
                                    digits_text(scale);
                    Bytes v(bcd_size(narrow));
                    // A random text may be out of range, such as one starting with 8 that fills a
                    // positive signed value, and is then dropped. The two extremes stay, so the
                    // list is never empty.
                    if (bcd_from_text(v.data(), narrow, t.c_str()) == 0) values.push_back(v);
                }
                for (const Bytes& v : values) {
                    char narrow_text[80], wide_text[80];
                    Bytes w(bcd_size(wide));
                    // This cannot overflow: the scales are equal, and 64 digits leave more room
                    // before the point than any format of up to 36 digits needs.
                    ASSERT_RC_OK(bcd_convert(w.data(), wide, v.data(), narrow));
                    for (int point : {0, 1}) {
                        bcd_to_text(narrow_text, v.data(), narrow, -1, point);
                        bcd_to_text(wide_text, w.data(), wide, -1, point);
                        EXPECT_STREQ(wide_text, narrow_text) << name(narrow) << " " << hex(v);
                    }
                }
            }
        }
    }
}

TEST(BcdToText, NibblesAboveNineCountWithTheirFaceValue) {
    // Nibbles above 9 (a value no check passed) are read as 10 to 15 at their place, in narrow
    // formats whose halves of 18 digits stay below 10^18 and in those where they do not.
    struct Case {
        bcd_prec prec;
        std::string nibbles;  // one hex digit per nibble, the format's digits
        const char* expected;
    };
    // ABCD in d4.1 is 10 * 1000 + 11 * 100 + 12 * 10 + 13 = 11233, printed as 1123.3. In a signed
    // format the bias of 8 still comes off the first nibble: F followed by 15 zeros in s16.5 is
    // (15 - 8) * 10^15 units, or 70000000000.00000. Eighteen F nibbles sum to 1666666666666666665,
    // a digit more than 18, so in d36.5 a 1 is carried into the upper half.
    const Case cases[] = {
        {d(4, 1), "ABCD", "1123.3"},
        {d(18, 0), std::string(18, 'F'), "1666666666666666665"},
        {d(19, 2), std::string(19, 'F'), "166666666666666666.65"},
        {d(36, 5), std::string(18, '9') + std::string(18, 'F'),
         "10000000000000000006666666666666.66665"},
        {d(36, 0), std::string(36, 'F'), "1666666666666666666666666666666666665"},
        {s(16, 5), "F" + std::string(15, '0'), "70000000000.00000"},
        {s(16, 5), std::string(15, '0') + "F", "-79999999999.99985"},
        {s(26, 2), "3" + std::string(25, 'F'), "-333333333333333333333333.35"},
        {s(26, 2), std::string(26, 'F'), "866666666666666666666666.65"},
    };
    for (const Case& c : cases) {
        Bytes v(bcd_size(c.prec));
        for (size_t i = 0; i < c.nibbles.size(); ++i) {
            const auto n = static_cast<uint8_t>(std::stoi(c.nibbles.substr(i, 1), nullptr, 16));
            // Works on zeroed bytes, so the pad nibble of an odd digit count stays 0.
            v[i / 2] |= i % 2 == 0 ? n << 4 : n;
        }
        EXPECT_EQ(c.expected, text(v, c.prec)) << name(c.prec) << " " << hex(v);
    }
}

TEST(BcdWide, ToAndFromUtf16) {
    const bcd_prec prec = s(16, 2);
    char16_t wide[256];
    bcd_to_wide(wide, value(prec, "-12.5").data(), prec, -1, 0);
    EXPECT_EQ(std::u16string(u"-12.50"), wide);
    Bytes v(bcd_size(prec));
    // A comma serves as the point here too, and the tie -7.125 goes up to -7.12.
    EXPECT_RC_OK(bcd_from_wide(v.data(), prec, u"-7,125"));
    EXPECT_EQ("-7.12", text(v, prec));
    EXPECT_RC(ERR_INVALID_PARAM, bcd_from_wide(v.data(), prec, u"1\u0661"));  // not an ASCII digit
    // The low byte of this character is 0x31, the code of '1', so a conversion that merely dropped
    // the high byte would wrongly accept it.
    EXPECT_RC(ERR_INVALID_PARAM, bcd_from_wide(v.data(), prec, u"\u0131"));
    // A text longer than 255 units is cut.
    bcd_to_wide(wide, value(prec, "1").data(), prec, 1000, 0);
    // 255 units and the terminator fill the array of 256 exactly; the 1000 decimals asked for
    // would need far more.
    EXPECT_EQ(255u, std::u16string(wide).size());
    EXPECT_EQ(u'0', wide[254]);
}

// The expected values spell out the order of the floating-point steps, because the comparison is
// exact. 3 * (1.0 / 10.0) is 0.30000000000000004 and differs from the literal 0.3, so changing how
// the sum is formed breaks these rows even if the new result is closer.
TEST(BcdDouble, ToDoubleSumsFromTheLastDigit) {
    struct Case {
        bcd_prec prec;
        const char* value;
        double expected;
    } cases[] = {
        {d(16, 1), "12.5", 12.5},
        {s(4, 2), "-1.25", -1.25},
        {s(4, 0), "-8000", -8000.0},
        {s(4, 0), "7999", 7999.0},
        {d(2, 1), "0.3", 3 * (1.0 / 10.0)},  // the place value is divided, not the digit
        {d(3, 2), "0.07", 7 * (1.0 / 10.0 / 10.0)},
        {s(3, 2), "-0.07", -7 * (1.0 / 10.0 / 10.0)},
        {d(16, 0), "0", 0.0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that the zero row passes only if the function writes the result.
        double x = -1;
        EXPECT_RC_OK(bcd_to_double(&x, value(c.prec, c.value).data(), c.prec));
        EXPECT_EQ(c.expected, x) << c.value;
    }
}

// Here the absolute value is rounded and the sign applied afterwards, so -1.25 becomes -1.3, where
// parsing the text "-1.25" gives -1.2. The range is checked after rounding: 9.5 turns into 10 and
// does not fit one digit, -799.5 turns into -800 and just fits s3.0, and -0.001 turns into 0,
// which an unsigned format takes. Infinities and NaN are reported as overflow.
TEST(BcdDouble, FromDoubleRoundsTheLastDigitOnTheMagnitude) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        bcd_prec prec;
        double x;
        core_result rc;
        const char* expected;
    } cases[] = {
        {d(2, 0), 99.7, ERR_OVERFLOW, nullptr},
        {d(16, 2), 0.285, CORE_OK, "0.28"},  // 0.285 * 100 is just below 28.5
        {d(64, 0), 1e70, ERR_OVERFLOW, nullptr},
        {d(64, 0), inf, ERR_OVERFLOW, nullptr},
        {s(64, 0), -inf, ERR_OVERFLOW, nullptr},
        {d(64, 6), std::nan(""), ERR_OVERFLOW, nullptr},
        {s(16, 1), -1.25, CORE_OK, "-1.3"},  // away from zero, unlike digit rounding
        {s(16, 1), 1.25, CORE_OK, "1.3"},
        {d(1, 0), 0.5, CORE_OK, "1"},
        {d(1, 0), 9.5, ERR_OVERFLOW, nullptr},  // the carry leaves the first digit
        {d(1, 0), 9.49, CORE_OK, "9"},
        {d(16, 2), -0.001, CORE_OK, "0.00"},  // negative, but rounds to zero
        {d(16, 0), -1, ERR_OVERFLOW, nullptr},
        {s(4, 0), 8000, ERR_OVERFLOW, nullptr},
        {s(4, 0), 7999, CORE_OK, "7999"},
        {s(4, 0), -8000, CORE_OK, "-8000"},
        {s(4, 0), -8001, ERR_OVERFLOW, nullptr},
        {s(3, 0), -799.5, CORE_OK, "-800"},
        {s(16, 5), -0.0, CORE_OK, "0.00000"},
        // From 2^52 on the digits are those of the double itself.
        {d(16, 0), 4503599627370495.5, CORE_OK, "4503599627370496"},
        {d(64, 0), 1152921504606846976.0, CORE_OK, "1152921504606846976"},
        {d(64, 0), 1e20, CORE_OK, "100000000000000000000"},
        {d(64, 0), 1e63, CORE_OK,
         "1000000000000000057857959942726969827393378689175040438172647424"},
        {s(64, 0), -1e63, CORE_OK,
         "-1000000000000000057857959942726969827393378689175040438172647424"},
        {d(64, 0), 1e64, ERR_OVERFLOW, nullptr},
        {d(16, 0), 1e16, ERR_OVERFLOW, nullptr},
        {d(17, 0), 1e16, CORE_OK, "10000000000000000"},
    };
    for (const Case& c : cases) {
        Bytes v(bcd_size(c.prec), 0x55);
        EXPECT_RC(c.rc, bcd_from_double(v.data(), c.prec, c.x)) << c.x << " in " << name(c.prec);
        if (c.rc == CORE_OK) {
            EXPECT_EQ(c.expected, text(v, c.prec)) << c.x;
        } else {
            // Every refusal clears the output, including those for infinities and NaN.
            EXPECT_EQ(Bytes(v.size(), 0), v) << c.x;
        }
    }
}

// The result is computed exactly and rounded once, into the output format, with ties towards plus
// infinity: -1.5 * 1.5 = -2.25 gives -2.2. For a quotient the remainder counts too: -1 / 8 =
// -0.125 is a tie and gives -0.12, while -1.0001 / 8 = -0.1250125 lies past it and gives -0.13.
// Division by zero returns ERR_OVERFLOW.
TEST(BcdArithmetic, ExactResultsStoredWithDigitRounding) {
    enum Op { kAdd, kSub, kMul, kDiv };
    struct Case {
        Op op;
        bcd_prec aprec;
        const char* a;
        bcd_prec bprec;
        const char* b;
        bcd_prec outprec;
        core_result rc;
        const char* expected;
    };
    // These strings must outlive the table below, which keeps only pointers to their characters.
    const std::string nines = std::string(63, '9');
    // 63 nines times 0.5 is 4, then 62 nines, then .5; the rounding carries through all places and
    // leaves 5 with 62 zeros.
    const std::string half_of_nines = "5" + std::string(62, '0');
    const std::string tiny = "." + std::string(62, '0') + "1";
    // Has 64 digits, more than a text to be parsed may have, so it serves only as an expected
    // result: 1 divided by 10^-63.
    const std::string ten_to_63 = "1" + std::string(63, '0');
    const Case cases[] = {
        {kAdd, d(4, 1), "1.5", d(5, 2), "2.25", d(16, 2), CORE_OK, "3.75"},
        {kAdd, s(4, 1), "-1.5", d(5, 2), "2.25", s(16, 1), CORE_OK, "0.8"},
        {kAdd, s(4, 0), "-8000", s(4, 0), "-1", s(5, 0), CORE_OK, "-8001"},
        {kAdd, s(4, 0), "-8000", s(4, 0), "-1", s(4, 0), ERR_OVERFLOW, nullptr},
        {kAdd, d(3, 0), "999", d(3, 0), "1", d(4, 0), CORE_OK, "1000"},
        {kSub, d(4, 0), "1", d(4, 0), "2", d(4, 0), ERR_OVERFLOW, nullptr},
        {kSub, d(4, 0), "1", d(4, 0), "2", s(4, 0), CORE_OK, "-1"},
        {kSub, s(4, 2), "-1.25", s(4, 2), "-1.25", d(4, 2), CORE_OK, "0.00"},
        {kMul, d(4, 1), "1.5", d(4, 1), "1.5", d(16, 1), CORE_OK, "2.3"},
        {kMul, s(4, 1), "-1.5", d(4, 1), "1.5", s(16, 1), CORE_OK, "-2.2"},
        {kMul, s(4, 1), "-1.5", s(4, 1), "-1.5", d(16, 2), CORE_OK, "2.25"},
        {kMul, d(2, 0), "99", d(2, 0), "99", d(3, 0), ERR_OVERFLOW, nullptr},
        {kMul, d(64, 0), nines.c_str(), d(64, 63), "0.5", d(64, 0), CORE_OK, half_of_nines.c_str()},
        {kDiv, d(4, 0), "1", d(4, 0), "3", d(16, 5), CORE_OK, "0.33333"},
        {kDiv, d(4, 0), "2", d(4, 0), "3", d(16, 5), CORE_OK, "0.66667"},
        {kDiv, s(4, 0), "-2", d(4, 0), "3", s(16, 5), CORE_OK, "-0.66667"},
        {kDiv, s(4, 0), "-1", d(4, 0), "8", s(16, 2), CORE_OK, "-0.12"},       // a tie
        {kDiv, s(6, 4), "-1.0001", d(4, 0), "8", s(16, 2), CORE_OK, "-0.13"},  // just past it
        {kDiv, d(4, 0), "1", d(4, 3), "0.001", d(8, 0), CORE_OK, "1000"},
        {kDiv, d(4, 3), "0.001", d(4, 0), "1000", d(16, 6), CORE_OK, "0.000001"},
        {kDiv, d(64, 0), "1", d(64, 63), tiny.c_str(), d(64, 0), CORE_OK, ten_to_63.c_str()},
        {kDiv, d(4, 0), "1", d(4, 0), "0", d(4, 0), ERR_OVERFLOW, nullptr},
        {kDiv, s(4, 0), "0", s(4, 0), "-7", s(4, 1), CORE_OK, "0.0"},
    };
    for (const Case& c : cases) {
        const Bytes a = value(c.aprec, c.a);
        const Bytes b = value(c.bprec, c.b);
        Bytes out(bcd_size(c.outprec), 0x55);
        core_result rc = CORE_OK;
        switch (c.op) {
            case kAdd:
                rc = bcd_add(out.data(), c.outprec, a.data(), c.aprec, b.data(), c.bprec);
                break;
            case kSub:
                rc = bcd_sub(out.data(), c.outprec, a.data(), c.aprec, b.data(), c.bprec);
                break;
            case kMul:
                rc = bcd_mul(out.data(), c.outprec, a.data(), c.aprec, b.data(), c.bprec);
                break;
            case kDiv:
                rc = bcd_div(out.data(), c.outprec, a.data(), c.aprec, b.data(), c.bprec);
                break;
        }
        EXPECT_RC(c.rc, rc) << "op " << c.op << ": " << c.a << ", " << c.b;
        if (c.rc == CORE_OK) {
            EXPECT_EQ(c.expected, text(out, c.outprec))
                << "op " << c.op << ": " << c.a << ", " << c.b;
        } else {
            // An operation that fails clears its output as a conversion does, division by zero
            // included.
            EXPECT_EQ(Bytes(out.size(), 0), out);
        }
    }
}

// The output may be the first or the second operand, so the functions must read both before they
// write.
TEST(BcdArithmetic, ResultMayOverwriteAnOperand) {
    const bcd_prec prec = s(6, 2);
    Bytes a = value(prec, "-12.5");
    const Bytes b = value(prec, "2");
    ASSERT_RC_OK(bcd_mul(a.data(), prec, a.data(), prec, b.data(), prec));
    EXPECT_EQ("-25.00", text(a, prec));
    // The output is now the second operand: 2 - (-25) = 27.
    ASSERT_RC_OK(bcd_sub(a.data(), prec, b.data(), prec, a.data(), prec));
    EXPECT_EQ("27.00", text(a, prec));
}

// Formats are compared by value without converting one into the other, which could overflow or
// round: 9999 and 9.999 together would need 4 + 3 = 7 digits. A zero parsed from "-0.0" equals a
// plain 0.
TEST(BcdCmp, ComparesValuesAcrossFormats) {
    struct Case {
        bcd_prec aprec;
        const char* a;
        bcd_prec bprec;
        const char* b;
        int expected;
    } cases[] = {
        {d(4, 0), "9999", d(4, 3), "9.999", 1},  // no common format of 4 digits holds both
        {s(4, 0), "-1", d(4, 0), "0", -1},        {d(3, 2), "1.50", s(2, 1), "1.5", 0},
        {s(4, 1), "-1.5", s(6, 3), "-1.499", -1}, {s(4, 1), "-0.0", d(2, 0), "0", 0},
        {s(64, 0), "-8", s(1, 0), "-8", 0},
    };
    for (const Case& c : cases) {
        const Bytes a = value(c.aprec, c.a);
        const Bytes b = value(c.bprec, c.b);
        EXPECT_EQ(c.expected, bcd_cmp(a.data(), c.aprec, b.data(), c.bprec))
            << c.a << " vs " << c.b;
        // Swapping the operands must flip the sign of the result, so each row also tests the
        // opposite order of formats.
        EXPECT_EQ(-c.expected, bcd_cmp(b.data(), c.bprec, a.data(), c.aprec))
            << c.b << " vs " << c.a;
    }
}

// n is the number of decimals kept; a negative n goes left of the point, so 1250.25 at -2 becomes
// 1300.00, and an n at or above the scale changes nothing. These functions round half away from
// zero, unlike parsing and conversion. Rounding up reacts to any nonzero digit behind the cut, as
// 1.201 becomes 2.000. The negative values given to rounding up and truncating are refused. -8000
// has no counterpart in s4.0, which ends at 7999, so negating it overflows.
TEST(BcdInPlace, RoundTruncateNegateAbs) {
    enum Op { kRound, kRoundUp, kTruncate, kNegate, kAbs };
    struct Case {
        Op op;
        bcd_prec prec;
        const char* value;
        // Has no meaning for negate and abs, whose rows carry 0.
        int n;
        core_result rc;
        const char* expected;  // unchanged value on failure
    } cases[] = {
        {kRound, s(16, 2), "-1.25", 1, CORE_OK, "-1.30"},  // half away from zero
        {kRound, s(16, 2), "-1.24", 1, CORE_OK, "-1.20"},
        {kRound, d(16, 2), "1.25", 1, CORE_OK, "1.30"},
        {kRound, d(16, 2), "1.25", 2, CORE_OK, "1.25"},
        {kRound, d(16, 2), "1.25", 9, CORE_OK, "1.25"},
        {kRound, d(16, 2), "1250.25", -2, CORE_OK, "1300.00"},
        {kRound, d(16, 2), "1250.25", -100, CORE_OK, "0.00"},
        {kRound, d(3, 1), "99.5", 0, ERR_OVERFLOW, "99.5"},
        {kRound, s(3, 1), "-79.5", 0, CORE_OK, "-80.0"},
        {kRound, s(3, 1), "79.5", 0, ERR_OVERFLOW, "79.5"},
        {kRoundUp, d(16, 2), "1.21", 1, CORE_OK, "1.30"},
        {kRoundUp, d(16, 2), "1.20", 1, CORE_OK, "1.20"},
        {kRoundUp, d(16, 3), "1.201", 0, CORE_OK, "2.000"},
        {kRoundUp, d(2, 1), "9.1", 0, ERR_OVERFLOW, "9.1"},
        {kRoundUp, s(16, 2), "-1.21", 1, ERR_OVERFLOW, "-1.21"},
        {kRoundUp, s(16, 2), "1.21", 1, CORE_OK, "1.30"},
        {kTruncate, d(16, 2), "1.29", 1, CORE_OK, "1.20"},
        {kTruncate, d(16, 2), "1.29", 0, CORE_OK, "1.00"},
        {kTruncate, s(16, 2), "1.29", 0, CORE_OK, "1.00"},
        {kTruncate, s(16, 2), "-1.29", 1, ERR_OVERFLOW, "-1.29"},
        {kNegate, s(4, 0), "1", 0, CORE_OK, "-1"},
        {kNegate, s(4, 0), "-7999", 0, CORE_OK, "7999"},
        {kNegate, s(4, 0), "0", 0, CORE_OK, "0"},
        {kNegate, s(4, 0), "-8000", 0, ERR_OVERFLOW, "-8000"},
        {kNegate, d(4, 0), "0", 0, CORE_OK, "0"},
        {kNegate, d(4, 0), "1", 0, ERR_OVERFLOW, "1"},
        {kAbs, s(4, 1), "-5.5", 0, CORE_OK, "5.5"},
        {kAbs, s(4, 1), "5.5", 0, CORE_OK, "5.5"},
        {kAbs, s(4, 0), "-8000", 0, ERR_OVERFLOW, "-8000"},
        {kAbs, d(4, 1), "5.5", 0, CORE_OK, "5.5"},
    };
    for (const Case& c : cases) {
        Bytes v = value(c.prec, c.value);
        core_result rc = CORE_OK;
        switch (c.op) {
            case kRound:
                rc = bcd_round(v.data(), c.prec, c.n);
                break;
            case kRoundUp:
                rc = bcd_round_up(v.data(), c.prec, c.n);
                break;
            case kTruncate:
                rc = bcd_truncate(v.data(), c.prec, c.n);
                break;
            case kNegate:
                rc = bcd_negate(v.data(), c.prec);
                break;
            case kAbs:
                rc = bcd_abs(v.data(), c.prec);
                break;
        }
        EXPECT_RC(c.rc, rc) << "op " << c.op << " of " << c.value << " in " << name(c.prec);
        // Compared on failure as well: the in-place functions keep the old value when they refuse,
        // where conversion and arithmetic clear their output.
        EXPECT_EQ(c.expected, text(v, c.prec)) << "op " << c.op << " of " << c.value;
    }
}

TEST(BcdDigits, DigitAndWholeTo) {
    // Both signs share one list of digits, as bcd_digit gives those of the absolute value and not
    // the stored complement. Places outside the format's digits or the number read as 0.
    for (const char* literal : {"123.45", "-123.45"}) {
        const Bytes v = value(s(16, 2), literal);
        const int expected[] = {0, 1, 2, 3, 4, 5, 0};  // places 10^3 down to 10^-3
        for (int i = 3; i >= -3; --i) {
            // Place 3 maps to index 0 and place -3 to index 6.
            EXPECT_EQ(expected[3 - i], bcd_digit(v.data(), s(16, 2), i))
                << literal << " place " << i;
        }
    }
    struct Case {
        bcd_prec prec;
        const char* value;
        // whole is 1 when only zeros follow the first n decimals. 1.21 is not whole to 1 but is to
        // 2; with n = -2 the value must be a multiple of 100, so 100.00 passes and 110.00 does
        // not. Zero passes even at -100.
        int n, whole;
    } cases[] = {
        {d(16, 2), "1.20", 1, 1},    {d(16, 2), "1.21", 1, 0},    {s(16, 2), "-1.20", 1, 1},
        {s(16, 2), "-1.21", 1, 0},   {d(16, 2), "1.21", 2, 1},    {d(16, 2), "100.00", -2, 1},
        {d(16, 2), "110.00", -2, 0}, {d(16, 2), "0.00", -100, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.whole, bcd_is_whole_to(value(c.prec, c.value).data(), c.prec, c.n))
            << c.value << " to " << c.n;
    }
}

}  // namespace
