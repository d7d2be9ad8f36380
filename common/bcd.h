// Packed decimals: exact decimal values of a fixed format, unsigned (ubcd) or signed (sbcd), with
// the format passed beside the value as a bcd_prec word. Plain functions without state, safe from
// any thread. Values are byte arrays owned by the caller; no function keeps a pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

// Storage (in records, messages and files; on the wire: do not change):
//   D digits, two a byte, most significant first: digit i lies in the high nibble of byte i / 2
//   when i is even, in the low nibble when i is odd; (D + 1) / 2 bytes; with an odd D the low
//   nibble of the last byte is a pad nibble, always 0.
//   ubcd: the digits 0 to 9 read as an integer, times 10^-S. Zero is all bytes 0.
//   sbcd: the first nibble is the first digit as a signed digit -8 to 7 plus 8, the rest are
//   digits 0 to 9: (first nibble - 8) * 10^(D-1) + the rest read as an integer, times 10^-S.
//   A negative value is thus the ten's complement of its magnitude with the first digit biased,
//   so that memcmp of two values of one format orders them like the values. Zero is 0x80 then 0.
//   Example, s4.0: -8000 = 00 00, -1 = 79 99, 0 = 80 00, 1 = 80 01, 7999 = F9 99.
using ubcd = uint8_t;  // one byte of an unsigned packed decimal
using sbcd = uint8_t;  // one byte of a signed packed decimal

// The format: the digit count D (1 to 64) in bits 16 to 31, the scale S (digits after the point,
// below D) in bits 0 to 14, and BCD_SIGNED for an sbcd. Callers pass only such formats.
using bcd_prec = uint32_t;
inline constexpr bcd_prec BCD_SIGNED = 0x8000;
inline constexpr unsigned BCD_MAX_DIGITS = 64;

constexpr bcd_prec bcd_make_prec(unsigned digits, unsigned scale, bool is_signed = false) {
    return digits << 16 | scale | (is_signed ? BCD_SIGNED : 0);
}
constexpr unsigned bcd_digits(bcd_prec prec) {
    return prec >> 16;
}
constexpr unsigned bcd_scale(bcd_prec prec) {
    return prec & 0x7FFF;
}
constexpr bool bcd_is_signed(bcd_prec prec) {
    return (prec & BCD_SIGNED) != 0;
}
// Bytes of a value of the format: (D + 1) / 2.
constexpr size_t bcd_size(bcd_prec prec) {
    return (bcd_digits(prec) + 1) / 2;
}

// Digit rounding (bcd_convert, bcd_from_text, bcd_to_text, and the arithmetic that stores through
// bcd_convert): digits beyond the wanted scale are dropped and, when the first dropped digit of
// the stored form is 5 or more, one unit is added at the last kept place. As a negative sbcd is
// stored as its complement, its ties round toward positive infinity: -1.25 to one decimal gives
// -1.2, -1.26 gives -1.3, 1.25 gives 1.3.

// Sets v to zero of its format.
void bcd_zero(uint8_t* v, bcd_prec prec);
// 1 when v is zero of its format (the bytes bcd_zero writes), else 0.
int bcd_is_zero(const uint8_t* v, bcd_prec prec);
// 0 when every digit nibble is 0 to 9 (for an sbcd from the second nibble on; its first nibble
// may hold any value) and the pad nibble of an odd D is 0; else ERR_INVALID_PARAM.
[[nodiscard]] core_result bcd_check(const uint8_t* v, bcd_prec prec);
// Stores the value of in (format inprec) in out (format outprec), with digit rounding of the
// decimals out lacks. Equal formats copy the bytes; out may be in. 0, or ERR_OVERFLOW when the
// value does not fit (a negative value in an unsigned format, too many integer digits); out then
// holds all bytes 0, no meaningful value.
[[nodiscard]] core_result bcd_convert(uint8_t* out, bcd_prec outprec, const uint8_t* in,
                                      bcd_prec inprec);
// Parses an optional leading "-", then digits with at most one decimal point ("." or ","): no "+"
// and no blanks. Extra decimals are rounded (digit rounding); an empty text, a lone "-" and a lone
// point give zero. ERR_INVALID_PARAM for a null text, any other character or a second point, and
// ERR_OVERFLOW for more than 63 digits, both before out is touched; ERR_OVERFLOW when the value
// does not fit out's format, out then holding all bytes 0.
[[nodiscard]] core_result bcd_from_text(uint8_t* out, bcd_prec prec, const char* text);
// Writes the value as text, terminated: "-" for a negative value (kept when it rounds to zero:
// -0.04 with one decimal is "-0.0"), the integer digits without leading zeros ("0" when there are
// none), then "." and the decimals when there are any or point is non-zero. decimals below 0 means
// the scale; fewer decimals than the scale round (digit rounding, which may add an integer digit:
// 99.5 with none is "100"), more append zeros. text holds at least D + 4 bytes, plus the decimals
// beyond the scale.
void bcd_to_text(char* text, const uint8_t* v, bcd_prec prec, int decimals, int point);
// The value as a double, summed from the last digit to the first with the place value starting at
// 1.0 divided S times by 10.0. Always 0.
[[nodiscard]] core_result bcd_to_double(double* x, const uint8_t* v, bcd_prec prec);
// Stores x, scaled by 10^S (1.0 multiplied S times by 10.0), with its last digit rounded half up
// on the magnitude (so -1.25 to one decimal gives -1.3). 0, or ERR_OVERFLOW for a value that does
// not fit the format, a negative non-zero value in an unsigned format, an infinity or a NaN; out
// then holds all bytes 0.
[[nodiscard]] core_result bcd_from_double(uint8_t* out, bcd_prec prec, double x);

// Kept with the module though nothing in the system calls them. The in-place operations leave v
// unchanged when they fail.

// The digit of v's magnitude at the decimal place 10^i (i = 0 the units, -1 the first decimal);
// 0 for a place outside the format.
int bcd_digit(const uint8_t* v, bcd_prec prec, int i);
// Copies the (D + 1) / 2 bytes of src to dst.
void bcd_copy(uint8_t* dst, const uint8_t* src, bcd_prec prec);
// Sets all bytes of v to 0 (for an sbcd, its smallest value).
void bcd_clear(uint8_t* v, bcd_prec prec);
// Sets v to the largest value of its format.
void bcd_max(uint8_t* v, bcd_prec prec);
// bcd_to_text converted to UTF-16 into text, which holds 256 units: a longer text is cut to 255
// units and the terminator.
void bcd_to_wide(char16_t* text, const uint8_t* v, bcd_prec prec, int decimals, int point);
// bcd_from_text for a UTF-16 text.
[[nodiscard]] core_result bcd_from_wide(uint8_t* out, bcd_prec prec, const char16_t* text);
// Rounds v in place to n decimals, half away from zero. ERR_OVERFLOW when the result does not fit.
[[nodiscard]] core_result bcd_round(uint8_t* v, bcd_prec prec, int n);
// Rounds a non-negative v in place up to n decimals. ERR_OVERFLOW for a negative sbcd or when the
// result does not fit.
[[nodiscard]] core_result bcd_round_up(uint8_t* v, bcd_prec prec, int n);
// Drops the decimals of v after the n-th. ERR_OVERFLOW for a negative sbcd.
[[nodiscard]] core_result bcd_truncate(uint8_t* v, bcd_prec prec, int n);
// 1 when no digit of v after the n-th decimal is non-zero, else 0.
int bcd_is_whole_to(const uint8_t* v, bcd_prec prec, int n);
// Negates v in place: an sbcd (ERR_OVERFLOW for -8 * 10^(D-1)), a ubcd only when it is zero
// (ERR_OVERFLOW otherwise).
[[nodiscard]] core_result bcd_negate(uint8_t* v, bcd_prec prec);
// The absolute value of v in place (ERR_OVERFLOW for an sbcd of -8 * 10^(D-1)); a ubcd is kept.
[[nodiscard]] core_result bcd_abs(uint8_t* v, bcd_prec prec);
// a + b, a - b, a * b and a / b (long division), computed exactly and stored in out's format as
// bcd_convert stores (digit rounding). out may be a or b. ERR_OVERFLOW when the result does not
// fit (a negative result in an unsigned format included) or the divisor is zero; out then holds
// all bytes 0.
[[nodiscard]] core_result bcd_add(uint8_t* out, bcd_prec outprec, const uint8_t* a, bcd_prec aprec,
                                  const uint8_t* b, bcd_prec bprec);
[[nodiscard]] core_result bcd_sub(uint8_t* out, bcd_prec outprec, const uint8_t* a, bcd_prec aprec,
                                  const uint8_t* b, bcd_prec bprec);
[[nodiscard]] core_result bcd_mul(uint8_t* out, bcd_prec outprec, const uint8_t* a, bcd_prec aprec,
                                  const uint8_t* b, bcd_prec bprec);
[[nodiscard]] core_result bcd_div(uint8_t* out, bcd_prec outprec, const uint8_t* a, bcd_prec aprec,
                                  const uint8_t* b, bcd_prec bprec);
// Compares the values of a and b, of any formats: -1, 0 or 1.
int bcd_cmp(const uint8_t* a, bcd_prec aprec, const uint8_t* b, bcd_prec bprec);
