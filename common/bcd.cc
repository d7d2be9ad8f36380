#include "common/bcd.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/byteorder.h"

// Every operation but the byte copies and checks works on an exact decimal (sign, magnitude
// digits and scale) read from the packed form and written back to it: reading turns the stored
// form into the value, writing applies digit rounding and the fit test. The stored form itself
// is described in bcd.h.

namespace {

// Room for the longest intermediate: a quotient of 64 + 127 digits, a product of 2 * 65.
constexpr int kMaxDigits = 256;
// Most digits bcd_from_text accepts.
constexpr int kMaxTextDigits = 63;
// bcd_to_wide's room in UTF-16 units, terminator included.
constexpr size_t kWideTextUnits = 256;

// The value (negative ? -1 : 1) * magnitude * 10^-scale; digit[i] is the magnitude's digit at the
// place 10^(i - scale), digit[0 .. count) are set and digit[count - 1] is not 0 (count is 0 for
// zero, which is never negative).
struct Exact {
    bool negative = false;
    int scale = 0;
    int count = 0;
    uint8_t digit[kMaxDigits];
};

// The digit at index i, 0 outside the digits in use.
int at(const Exact& x, int64_t i) {
    return i >= 0 && i < x.count ? x.digit[i] : 0;
}

void trim(Exact& x) {
    while (x.count > 0 && x.digit[x.count - 1] == 0)
        --x.count;
    if (x.count == 0) x.negative = false;
}

// x * 10 + d on the magnitude, the scale kept.
void shift_in(Exact& x, int d) {
    assert(x.count < kMaxDigits);
    memmove(x.digit + 1, x.digit, static_cast<size_t>(x.count));
    x.digit[0] = static_cast<uint8_t>(d);
    ++x.count;
}

// Adds one unit of the last place to the magnitude.
void add_unit(Exact& x) {
    for (int i = 0; i < x.count; ++i) {
        if (x.digit[i] < 9) {
            ++x.digit[i];
            return;
        }
        x.digit[i] = 0;
    }
    assert(x.count < kMaxDigits);
    x.digit[x.count++] = 1;
}

// 10^place * d as an exact value of the given scale.
Exact power_of_ten(int place, int d, int scale) {
    Exact x;
    x.scale = scale;
    x.count = place + scale + 1;
    assert(x.count > 0 && x.count <= kMaxDigits);
    memset(x.digit, 0, static_cast<size_t>(x.count));
    x.digit[x.count - 1] = static_cast<uint8_t>(d);
    trim(x);
    return x;
}

enum class Rounding {
    kDigit,             // the stored form rounds half up: ties of a negative value toward zero
    kHalfAwayFromZero,  // the magnitude rounds half up
    kUp,                // the magnitude rounds up
    kDown,              // the magnitude is cut
};

// Sets x's scale, appending zeros or dropping digits with the given rounding.
void set_scale(Exact& x, int scale, Rounding mode) {
    if (scale >= x.scale) {
        const int k = scale - x.scale;
        if (x.count > 0) {
            assert(x.count + k <= kMaxDigits);
            memmove(x.digit + k, x.digit, static_cast<size_t>(x.count));
            memset(x.digit, 0, static_cast<size_t>(k));
            x.count += k;
        }
        x.scale = scale;
        return;
    }
    const int dropped = x.scale - scale;
    const int first = at(x, dropped - 1);
    bool rest = false;
    for (int i = 0; i < dropped - 1 && i < x.count; ++i)
        rest = rest || x.digit[i] != 0;
    bool up = false;
    switch (mode) {
        case Rounding::kDigit:
            // In the ten's complement a negative value's dropped digits read 1 - fraction, so
            // the magnitude grows only when the fraction is more than one half.
            up = x.negative ? first > 5 || (first == 5 && rest) : first >= 5;
            break;
        case Rounding::kHalfAwayFromZero:
            up = first >= 5;
            break;
        case Rounding::kUp:
            up = first != 0 || rest;
            break;
        case Rounding::kDown:
            break;
    }
    if (dropped >= x.count) {
        x.count = 0;
    } else {
        memmove(x.digit, x.digit + dropped, static_cast<size_t>(x.count - dropped));
        x.count -= dropped;
    }
    x.scale = scale;
    if (up) add_unit(x);
    trim(x);
}

// -1, 0 or 1 as |a| is below, equal to or above |b|.
int compare_magnitudes(const Exact& a, const Exact& b) {
    const int high = std::max(a.count - a.scale, b.count - b.scale);
    const int low = -std::max(a.scale, b.scale);
    for (int place = high - 1; place >= low; --place) {
        const int da = at(a, place + a.scale);
        const int db = at(b, place + b.scale);
        if (da != db) return da < db ? -1 : 1;
    }
    return 0;
}

// |a| + |b|, or |a| - |b| when subtract is set (|a| >= |b|), at the larger scale; not negative.
Exact add_magnitudes(const Exact& a, const Exact& b, bool subtract) {
    Exact r;
    r.scale = std::max(a.scale, b.scale);
    r.count = std::max(a.count - a.scale, b.count - b.scale) + r.scale;
    assert(r.count < kMaxDigits);
    int carry = 0;
    for (int i = 0; i < r.count; ++i) {
        const int place = i - r.scale;
        const int db = at(b, place + b.scale);
        int v = at(a, place + a.scale) + (subtract ? -db : db) + carry;
        carry = v < 0 ? -1 : v / 10;
        v -= carry * 10;
        r.digit[i] = static_cast<uint8_t>(v);
    }
    if (carry > 0) r.digit[r.count++] = static_cast<uint8_t>(carry);
    trim(r);
    return r;
}

Exact add_signed(const Exact& a, const Exact& b) {
    Exact r;
    if (a.negative == b.negative) {
        r = add_magnitudes(a, b, false);
        r.negative = a.negative;
    } else if (compare_magnitudes(a, b) >= 0) {
        r = add_magnitudes(a, b, true);
        r.negative = a.negative;
    } else {
        r = add_magnitudes(b, a, true);
        r.negative = b.negative;
    }
    trim(r);
    return r;
}

void negate(Exact& x) {
    x.negative = x.count > 0 && !x.negative;
}

int nibble(const uint8_t* v, unsigned i) {
    return i % 2 == 0 ? v[i / 2] >> 4 : v[i / 2] & 0x0F;
}

void set_nibble(uint8_t* v, unsigned i, int n) {
    v[i / 2] =
        static_cast<uint8_t>(i % 2 == 0 ? (v[i / 2] & 0x0F) | n << 4 : (v[i / 2] & 0xF0) | n);
}

void assert_format(bcd_prec prec) {
    assert(bcd_digits(prec) >= 1 && bcd_digits(prec) <= BCD_MAX_DIGITS);
    assert(bcd_scale(prec) < bcd_digits(prec));
    (void)prec;
}

// The value of v. Nibbles above 9 (an invalid value) count with their face value.
Exact load(const uint8_t* v, bcd_prec prec) {
    assert_format(prec);
    const int digits = static_cast<int>(bcd_digits(prec));
    Exact x;
    x.scale = static_cast<int>(bcd_scale(prec));
    int carry = 0;
    for (int i = 0; i < digits; ++i) {
        const int n = nibble(v, static_cast<unsigned>(digits - 1 - i)) + carry;
        x.digit[i] = static_cast<uint8_t>(n % 10);
        carry = n / 10;
    }
    x.count = digits;
    if (carry > 0) x.digit[x.count++] = static_cast<uint8_t>(carry);
    trim(x);
    if (bcd_is_signed(prec)) {
        Exact bias = power_of_ten(digits - 1 - x.scale, 8, x.scale);
        negate(bias);
        x = add_signed(x, bias);
    }
    return x;
}

// Stores x in out's format with digit rounding. 0, or ERR_OVERFLOW when it does not fit, out
// then holding all bytes 0.
core_result store(Exact x, uint8_t* out, bcd_prec prec) {
    assert_format(prec);
    const int digits = static_cast<int>(bcd_digits(prec));
    const int scale = static_cast<int>(bcd_scale(prec));
    memset(out, 0, bcd_size(prec));
    // More integer digits than the format has never fit, whatever the rounding.
    if (x.count > 0 && x.count - x.scale > digits - scale) return ERR_OVERFLOW;
    set_scale(x, scale, Rounding::kDigit);
    if (!bcd_is_signed(prec)) {
        if (x.negative || x.count > digits) return ERR_OVERFLOW;
        for (int i = 0; i < digits; ++i)
            set_nibble(out, static_cast<unsigned>(i), at(x, digits - 1 - i));
        return CORE_OK;
    }
    // The stored form is the value plus 8 * 10^(D-1), with a first nibble from 0 to 15.
    const Exact stored = add_signed(x, power_of_ten(digits - 1 - scale, 8, scale));
    const int first = at(stored, digits) * 10 + at(stored, digits - 1);
    if (stored.negative || stored.count > digits + 1 || first > 15) return ERR_OVERFLOW;
    set_nibble(out, 0, first);
    for (int i = 1; i < digits; ++i)
        set_nibble(out, static_cast<unsigned>(i), at(stored, digits - 1 - i));
    return CORE_OK;
}

// store into v itself, leaving v unchanged when x does not fit.
core_result store_in_place(const Exact& x, uint8_t* v, bcd_prec prec) {
    uint8_t result[BCD_MAX_DIGITS / 2];
    const core_result rc = store(x, result, prec);
    if (rc == CORE_OK) memcpy(v, result, bcd_size(prec));
    return rc;
}

// A count of decimals limited to where it still makes a difference for the format.
int clamp_decimals(int n, bcd_prec prec) {
    return std::clamp(n, -static_cast<int>(bcd_digits(prec)) - 1,
                      static_cast<int>(bcd_scale(prec)));
}

// bcd_from_text's grammar, for 8-bit and UTF-16 texts.
template <class Char>
core_result parse_text(const Char* text, Exact* x) {
    if (text == nullptr) return ERR_INVALID_PARAM;
    uint8_t written[kMaxTextDigits];
    int count = 0;
    int decimals = 0;
    bool point = false;
    const Char* p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    for (; *p != 0; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (count == kMaxTextDigits) return ERR_OVERFLOW;
            written[count++] = static_cast<uint8_t>(*p - '0');
            decimals += point;
        } else if ((*p == '.' || *p == ',') && !point) {
            point = true;
        } else {
            return ERR_INVALID_PARAM;
        }
    }
    x->negative = negative;
    x->scale = decimals;
    x->count = count;
    for (int i = 0; i < count; ++i)
        x->digit[i] = written[count - 1 - i];
    trim(*x);
    return CORE_OK;
}

// Writes bcd_to_text's text: at most limit characters, then a terminator.
void write_text(char* text, size_t limit, const uint8_t* v, bcd_prec prec, int decimals,
                int point) {
    Exact x = load(v, prec);
    const bool negative = x.negative;
    const int scale = static_cast<int>(bcd_scale(prec));
    if (decimals < 0) decimals = scale;
    if (decimals < scale) set_scale(x, decimals, Rounding::kDigit);
    size_t n = 0;
    auto put = [&](char ch) {
        if (n < limit) text[n++] = ch;
    };
    if (negative) put('-');
    const int integer_digits = x.count - x.scale;
    if (integer_digits <= 0) put('0');
    for (int place = integer_digits - 1; place >= 0; --place)
        put(static_cast<char>('0' + at(x, place + x.scale)));
    if (decimals >= 1 || point != 0) put('.');
    for (int place = 1; place <= decimals && n < limit; ++place)
        put(static_cast<char>('0' + at(x, x.scale - place)));
    text[n] = '\0';
}

// write_text's text, without limit, for an unsigned value written with its own scale whose
// nibbles are all digits: its digits are the nibbles themselves. False for any other format,
// scale or value (the text then holds anything).
bool write_digits_text(char* text, const uint8_t* v, bcd_prec prec, int decimals, int point) {
    const unsigned digits = bcd_digits(prec);
    const unsigned scale = bcd_scale(prec);
    if (bcd_is_signed(prec) || digits > BCD_MAX_DIGITS || scale >= digits ||
        (decimals >= 0 && static_cast<unsigned>(decimals) != scale)) {
        return false;
    }
    // The nibbles as characters, two a byte (an odd D's pad nibble among them: not written, but
    // one above 9 sends the value the longer way, as any other).
    char all[BCD_MAX_DIGITS];
    unsigned any = 0;  // above 15 when a nibble is not a digit
    for (unsigned i = 0; i < (digits + 1) / 2; ++i) {
        const unsigned high = v[i] >> 4, low = v[i] & 0x0F;
        any |= (high + 6) | (low + 6);
        all[2 * i] = static_cast<char>('0' + high);
        all[2 * i + 1] = static_cast<char>('0' + low);
    }
    // The zero nibbles in front, counted eight bytes at a time (a value's count of them varies
    // too much for a loop over them to be predicted).
    unsigned zeros = 0;
    for (unsigned i = 0; i < (digits + 1) / 2; i += 8) {
        const unsigned n = std::min(8u, (digits + 1) / 2 - i);
        uint64_t word = 0;
        memcpy(&word, v + i, n);
        word = swap64(word);  // the first byte at the top
        if (word != 0) {
            zeros += static_cast<unsigned>(std::countl_zero(word)) / 4;
            break;
        }
        zeros += 2 * n;
    }
    const unsigned integer = digits - scale;
    const unsigned first = std::min(zeros, integer);
    char* out = text;
    if (first == integer) *out++ = '0';
    memcpy(out, all + first, integer - first);
    out += integer - first;
    if (scale >= 1 || point != 0) *out++ = '.';
    memcpy(out, all + integer, scale);
    out[scale] = '\0';
    return any < 16;
}

// write_text's text, without limit, for a value of at most 36 digits written with its own scale:
// the same digits from two halves of at most 18 digits each in 64-bit integers (nibbles above 9
// count with their face value, as load takes them), with no wider arithmetic. False, writing
// nothing, for any other scale or value (a half that such nibbles carry to 10^18 or beyond).
bool write_small_text(char* text, const uint8_t* v, bcd_prec prec, int decimals, int point) {
    constexpr unsigned kSmallDigits = 36;
    constexpr unsigned kHalfDigits = 18;
    constexpr uint64_t kHalf = 1000000000000000000ULL;  // 10^18
    const unsigned digits = bcd_digits(prec);
    const unsigned scale = bcd_scale(prec);
    if (digits > kSmallDigits || (decimals >= 0 && static_cast<unsigned>(decimals) != scale)) {
        return false;
    }
    // The stored number is high * 10^18 + low: high holds the digits before the last 18.
    const unsigned high_digits = digits > kHalfDigits ? digits - kHalfDigits : 0;
    // The number of digits [from, to), two a byte where they share one.
    auto number = [v](unsigned from, unsigned to) {
        uint64_t n = 0;
        unsigned i = from;
        if (i % 2 != 0 && i < to) n = v[i++ / 2] & 0x0F;
        for (; i + 1 < to; i += 2)
            n = n * 100 + (v[i / 2] >> 4) * 10 + (v[i / 2] & 0x0F);
        if (i < to) n = n * 10 + (v[i / 2] >> 4);
        return n;
    };
    uint64_t high = number(0, high_digits), low = number(high_digits, digits);
    if (high >= kHalf || low >= kHalf) return false;
    bool negative = false;
    if (bcd_is_signed(prec)) {
        // The value is the stored number less 8 * 10^(D - 1), which lies in the first half.
        uint64_t bias = 8;
        for (unsigned i = 1; i < (high_digits > 0 ? high_digits : digits); ++i)
            bias *= 10;
        if (high_digits == 0) {
            negative = low < bias;
            low = negative ? bias - low : low - bias;
        } else if (high >= bias) {
            high -= bias;
        } else {
            // The magnitude (bias - high) * 10^18 - low, borrowing from the high half.
            negative = true;
            high = bias - high - (low != 0 ? 1 : 0);
            low = low != 0 ? kHalf - low : 0;
        }
    }
    char* out = text;
    if (negative) *out++ = '-';
    // The magnitude's digits, without zeros in front ("0" for zero).
    char all[kSmallDigits + 2];
    char* end = all;
    if (high != 0) {
        end = std::to_chars(end, all + sizeof all, high).ptr;
        char part[20];
        const char* part_end = std::to_chars(part, part + sizeof part, low).ptr;
        for (auto n = part_end - part; n < static_cast<long>(kHalfDigits); ++n)
            *end++ = '0';
        for (const char* p = part; p != part_end; ++p)
            *end++ = *p;
    } else {
        end = std::to_chars(end, all + sizeof all, low).ptr;
    }
    const auto count = static_cast<unsigned>(end - all);
    const unsigned integer = count > scale ? count - scale : 0;
    if (integer == 0) *out++ = '0';
    for (unsigned i = 0; i < integer; ++i)
        *out++ = all[i];
    if (scale >= 1 || point != 0) *out++ = '.';
    for (unsigned n = count; n < scale; ++n)
        *out++ = '0';
    for (unsigned i = integer; i < count; ++i)
        *out++ = all[i];
    *out = '\0';
    return true;
}

// The magnitude of x >= 2^52 (an integer) exactly, in r, or false when it has more than limit
// digits.
bool exact_integer(double x, int limit, Exact* r) {
    int exponent;
    const double fraction = std::frexp(x, &exponent);
    uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    r->count = 0;
    for (; mantissa != 0; mantissa /= 10)
        r->digit[r->count++] = static_cast<uint8_t>(mantissa % 10);
    for (int i = 53; i < exponent; ++i) {
        int carry = 0;
        for (int j = 0; j < r->count; ++j) {
            const int v = r->digit[j] * 2 + carry;
            r->digit[j] = static_cast<uint8_t>(v % 10);
            carry = v / 10;
        }
        if (carry > 0) {
            if (r->count == limit) return false;
            r->digit[r->count++] = static_cast<uint8_t>(carry);
        }
    }
    return r->count <= limit;
}

Exact multiply(const Exact& a, const Exact& b) {
    Exact r;
    r.count = a.count + b.count;
    assert(r.count <= kMaxDigits);
    int sums[kMaxDigits] = {};
    for (int i = 0; i < a.count; ++i) {
        for (int j = 0; j < b.count; ++j)
            sums[i + j] += a.digit[i] * b.digit[j];
    }
    int carry = 0;
    for (int i = 0; i < r.count; ++i) {
        const int v = sums[i] + carry;
        r.digit[i] = static_cast<uint8_t>(v % 10);
        carry = v / 10;
    }
    assert(carry == 0);
    r.scale = a.scale + b.scale;
    r.negative = a.negative != b.negative;
    trim(r);
    return r;
}

// a / b (b not zero) cut to scale decimals by long division, with a last digit 1 appended when a
// remainder is left, so that rounding to fewer decimals sees whether the cut part was exactly
// half.
Exact divide(const Exact& a, const Exact& b, int scale) {
    // q * 10^scale = A * 10^(scale - a.scale + b.scale) / B for the digit integers A and B.
    Exact dividend = a;
    Exact divisor = b;
    dividend.negative = divisor.negative = false;
    dividend.scale = divisor.scale = 0;
    const int shift = scale - a.scale + b.scale;
    set_scale(shift >= 0 ? dividend : divisor, std::abs(shift), Rounding::kDown);
    dividend.scale = divisor.scale = 0;

    Exact q;
    q.count = dividend.count;
    Exact remainder;
    remainder.count = 0;
    for (int i = dividend.count - 1; i >= 0; --i) {
        shift_in(remainder, dividend.digit[i]);
        trim(remainder);
        int d = 0;
        while (compare_magnitudes(remainder, divisor) >= 0) {
            remainder = add_magnitudes(remainder, divisor, true);
            ++d;
        }
        q.digit[i] = static_cast<uint8_t>(d);
    }
    q.scale = scale;
    trim(q);
    if (remainder.count > 0) {
        shift_in(q, 1);
        ++q.scale;
    }
    q.negative = a.negative != b.negative;
    trim(q);
    return q;
}

}  // namespace

void bcd_zero(uint8_t* v, bcd_prec prec) {
    memset(v, 0, bcd_size(prec));
    if (bcd_is_signed(prec)) v[0] = 0x80;
}

int bcd_is_zero(const uint8_t* v, bcd_prec prec) {
    const size_t size = bcd_size(prec);
    if (v[0] != (bcd_is_signed(prec) ? 0x80 : 0)) return 0;
    for (size_t i = 1; i < size; ++i) {
        if (v[i] != 0) return 0;
    }
    return 1;
}

namespace {

// kDigitPair[b]: both nibbles of byte b are decimal digits. Lets the check, which every parsed
// record runs over each decimal column, test two digits at a time (the bytes after whole groups
// of eight).
constexpr auto kDigitPair = [] {
    std::array<bool, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        t[b] = (b >> 4) <= 9 && (b & 0x0F) <= 9;
    return t;
}();

// Both nibbles of each of the 8 bytes at p are decimal digits: a nibble plus 6 reaches 16 (bit 4
// of its byte, no carry into the next byte) exactly when it is above 9.
bool digit_pairs8(const uint8_t* p) {
    constexpr uint64_t kNibbles = 0x0F0F0F0F0F0F0F0Full;
    constexpr uint64_t kSix = 0x0606060606060606ull;
    constexpr uint64_t kCarry = 0x1010101010101010ull;
    uint64_t x;
    memcpy(&x, p, sizeof x);
    return ((((x & kNibbles) + kSix) | (((x >> 4) & kNibbles) + kSix)) & kCarry) == 0;
}

}  // namespace

core_result bcd_check(const uint8_t* v, bcd_prec prec) {
    const unsigned digits = bcd_digits(prec);
    unsigned i = 0;
    if (bcd_is_signed(prec)) {
        // The first nibble of an sbcd may hold any value; the second is a digit or the pad.
        if (digits == 1) return (v[0] & 0x0F) == 0 ? CORE_OK : ERR_INVALID_PARAM;
        if ((v[0] & 0x0F) > 9) return ERR_INVALID_PARAM;
        i = 1;
    }
    for (; i + 8 <= digits / 2; i += 8) {
        if (!digit_pairs8(v + i)) return ERR_INVALID_PARAM;
    }
    for (; i < digits / 2; ++i) {
        if (!kDigitPair[v[i]]) return ERR_INVALID_PARAM;
    }
    if (digits % 2 != 0) {
        const uint8_t last = v[digits / 2];
        if ((last >> 4) > 9 || (last & 0x0F) != 0) return ERR_INVALID_PARAM;
    }
    return CORE_OK;
}

core_result bcd_convert(uint8_t* out, bcd_prec outprec, const uint8_t* in, bcd_prec inprec) {
    if (outprec == inprec) {
        memmove(out, in, bcd_size(outprec));
        return CORE_OK;
    }
    return store(load(in, inprec), out, outprec);
}

core_result bcd_from_text(uint8_t* out, bcd_prec prec, const char* text) {
    Exact x;
    const core_result rc = parse_text(text, &x);
    return rc != CORE_OK ? rc : store(x, out, prec);
}

void bcd_to_text(char* text, const uint8_t* v, bcd_prec prec, int decimals, int point) {
    if (write_digits_text(text, v, prec, decimals, point)) return;
    if (write_small_text(text, v, prec, decimals, point)) return;
    write_text(text, std::numeric_limits<size_t>::max(), v, prec, decimals, point);
}

core_result bcd_to_double(double* x, const uint8_t* v, bcd_prec prec) {
    const Exact value = load(v, prec);
    double place = 1.0;
    for (unsigned i = 0; i < bcd_scale(prec); ++i)
        place /= 10.0;
    // From the last digit to the first; for a negative value the magnitude's digits count negative.
    const int digits = std::max(static_cast<int>(bcd_digits(prec)), value.count);
    double sum = 0.0;
    for (int i = 0; i < digits; ++i) {
        const int d = at(value, i);
        sum += (value.negative ? -d : d) * place;
        place *= 10.0;
    }
    *x = sum;
    return CORE_OK;
}

core_result bcd_from_double(uint8_t* out, bcd_prec prec, double x) {
    assert_format(prec);
    const int digits = static_cast<int>(bcd_digits(prec));
    const unsigned scale = bcd_scale(prec);
    memset(out, 0, bcd_size(prec));
    Exact r;
    r.negative = x < 0;
    if (r.negative) x = -x;
    double factor = 1.0;
    for (unsigned i = 0; i < scale; ++i)
        factor *= 10.0;
    x *= factor;
    // Infinities and NaNs do not fit; neither does anything of 10^65 or more.
    if (!(x < 1e65)) return ERR_OVERFLOW;
    if (x < 0x1p52) {
        // Digits from the last: only the last is rounded (half up on the magnitude). Below 2^52
        // the quotient and the remainder of each step come out exact, so every digit is 0 to 10.
        int carry = 0;
        for (int i = 0; i < digits; ++i) {
            const double q = std::floor(x / 10.0);
            const double tens = 10.0 * q;
            const double rest = x - tens + 0.5;
            int d = static_cast<int>(rest) + carry;
            carry = 0;
            if (d == 10) {
                d = 0;
                carry = 1;
            }
            r.digit[i] = static_cast<uint8_t>(d);
            x = q;
        }
        r.count = digits;
        if (x >= 1.0 || carry != 0) return ERR_OVERFLOW;
    } else {
        // From 2^52 on x is an integer, whose digits the steps above would no longer give
        // exactly: they are taken from its binary form instead.
        if (!exact_integer(x, digits, &r)) return ERR_OVERFLOW;
    }
    r.scale = static_cast<int>(scale);
    trim(r);
    return store(r, out, prec);
}

int bcd_digit(const uint8_t* v, bcd_prec prec, int i) {
    const Exact x = load(v, prec);
    return at(x, int64_t{i} + x.scale);
}

void bcd_copy(uint8_t* dst, const uint8_t* src, bcd_prec prec) {
    memmove(dst, src, bcd_size(prec));
}

void bcd_clear(uint8_t* v, bcd_prec prec) {
    memset(v, 0, bcd_size(prec));
}

void bcd_max(uint8_t* v, bcd_prec prec) {
    const unsigned digits = bcd_digits(prec);
    bcd_clear(v, prec);
    for (unsigned i = 0; i < digits; ++i)
        set_nibble(v, i, 9);
    if (bcd_is_signed(prec)) set_nibble(v, 0, 7 + 8);
}

void bcd_to_wide(char16_t* text, const uint8_t* v, bcd_prec prec, int decimals, int point) {
    char narrow[kWideTextUnits];
    write_text(narrow, kWideTextUnits - 1, v, prec, decimals, point);
    for (size_t i = 0;; ++i) {
        text[i] = static_cast<char16_t>(narrow[i]);
        if (narrow[i] == '\0') break;
    }
}

core_result bcd_from_wide(uint8_t* out, bcd_prec prec, const char16_t* text) {
    Exact x;
    const core_result rc = parse_text(text, &x);
    return rc != CORE_OK ? rc : store(x, out, prec);
}

core_result bcd_round(uint8_t* v, bcd_prec prec, int n) {
    Exact x = load(v, prec);
    set_scale(x, clamp_decimals(n, prec), Rounding::kHalfAwayFromZero);
    return store_in_place(x, v, prec);
}

core_result bcd_round_up(uint8_t* v, bcd_prec prec, int n) {
    Exact x = load(v, prec);
    if (x.negative) return ERR_OVERFLOW;
    set_scale(x, clamp_decimals(n, prec), Rounding::kUp);
    return store_in_place(x, v, prec);
}

core_result bcd_truncate(uint8_t* v, bcd_prec prec, int n) {
    Exact x = load(v, prec);
    if (x.negative) return ERR_OVERFLOW;
    set_scale(x, clamp_decimals(n, prec), Rounding::kDown);
    return store_in_place(x, v, prec);
}

int bcd_is_whole_to(const uint8_t* v, bcd_prec prec, int n) {
    const Exact x = load(v, prec);
    const int dropped = x.scale - clamp_decimals(n, prec);
    for (int i = 0; i < dropped; ++i) {
        if (at(x, i) != 0) return 0;
    }
    return 1;
}

core_result bcd_negate(uint8_t* v, bcd_prec prec) {
    Exact x = load(v, prec);
    negate(x);
    return store_in_place(x, v, prec);
}

core_result bcd_abs(uint8_t* v, bcd_prec prec) {
    Exact x = load(v, prec);
    x.negative = false;
    return store_in_place(x, v, prec);
}

core_result bcd_add(uint8_t* out, bcd_prec outprec, const uint8_t* a, bcd_prec aprec,
                    const uint8_t* b, bcd_prec bprec) {
    return store(add_signed(load(a, aprec), load(b, bprec)), out, outprec);
}

core_result bcd_sub(uint8_t* out, bcd_prec outprec, const uint8_t* a, bcd_prec aprec,
                    const uint8_t* b, bcd_prec bprec) {
    Exact subtrahend = load(b, bprec);
    negate(subtrahend);
    return store(add_signed(load(a, aprec), subtrahend), out, outprec);
}

core_result bcd_mul(uint8_t* out, bcd_prec outprec, const uint8_t* a, bcd_prec aprec,
                    const uint8_t* b, bcd_prec bprec) {
    return store(multiply(load(a, aprec), load(b, bprec)), out, outprec);
}

core_result bcd_div(uint8_t* out, bcd_prec outprec, const uint8_t* a, bcd_prec aprec,
                    const uint8_t* b, bcd_prec bprec) {
    const Exact divisor = load(b, bprec);
    const Exact dividend = load(a, aprec);
    if (divisor.count == 0) {
        memset(out, 0, bcd_size(outprec));
        return ERR_OVERFLOW;
    }
    // One decimal beyond out's scale (and the remainder mark) is enough for digit rounding.
    return store(divide(dividend, divisor, static_cast<int>(bcd_scale(outprec)) + 1), out, outprec);
}

int bcd_cmp(const uint8_t* a, bcd_prec aprec, const uint8_t* b, bcd_prec bprec) {
    const Exact x = load(a, aprec);
    const Exact y = load(b, bprec);
    if (x.negative != y.negative) return x.negative ? -1 : 1;
    const int c = compare_magnitudes(x, y);
    return x.negative ? -c : c;
}
