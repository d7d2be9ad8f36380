// Date-time values: DATETIME, a local calendar date and time of day to the hundredth of a second,
// and the plain functions over it. No state but the clock hook of dt_now; every function is safe
// from any thread. Values belong to the caller; no function keeps a pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

// Fields in this order, 8 bytes. All eight bytes zero is the null value (no date); it is valid and
// sorts before every other value. A valid non-null value lies from 1900/01/01 00:00:00.00 to
// 2999/12/31 23:59:59.99. In message bodies and files: the year as u16 little-endian, then the
// six bytes in field order (on the wire: do not change).
struct DATETIME {
    uint16_t year;       // 1900 to 2999
    uint8_t month;       // 1 to 12
    uint8_t day;         // 1 to the month's length
    uint8_t hour;        // 0 to 23
    uint8_t minute;      // 0 to 59
    uint8_t second;      // 0 to 59
    uint8_t hundredths;  // 0 to 99
};
static_assert(sizeof(DATETIME) == 8, "DATETIME is 8 bytes in records, messages and files");

// Units of dt_truncate, dt_cmp_to, dt_add, dt_cmp_after and dt_diff (each says which it takes).
inline constexpr int DT_HUNDREDTHS = 0;
inline constexpr int DT_SECONDS = 1;
inline constexpr int DT_MINUTES = 2;
inline constexpr int DT_HOURS = 3;
inline constexpr int DT_DAYS = 4;
inline constexpr int DT_MONTHS = 5;

// Sets dt to the null value.
void dt_clear(DATETIME* dt);
// 1 when all eight bytes of dt are zero, else 0.
int dt_is_null(const DATETIME* dt);
// 0 for the null value and for a valid value (Gregorian leap years); ERR_INVALID_PARAM otherwise.
[[nodiscard]] core_result dt_check(const DATETIME* dt);
// Compares year, month, day, hour, minute, second and hundredths in this order and returns the
// difference a - b of the first field that differs, or 0. Only the sign is meant.
int dt_cmp(const DATETIME* a, const DATETIME* b);
// Folds dt into the 32-bit hash *h: h = rotl(h, 3) xor field, for the year (as a 16-bit number),
// month, day, hour, minute, second and hundredths in turn. The record hash's step for a date-time.
void dt_hash(uint32_t* h, const DATETIME* dt);

// Parses text into dt: year "/" month "/" day, optionally followed by hour ":" minute, then
// ":" second, then "." hundredths. Blanks and tabs may stand around every number and separator;
// each number begins with a digit; the year fits 16 bits and is at least 1000, the other numbers
// fit a byte; the hundredths are the number as written (".5" is 5 hundredths). dt is set to null
// first and each part is stored as it is read. Returns dt_check of the result; ERR_INVALID_PARAM
// for a null text, a wrong or missing separator or number, a number that does not fit or anything
// after the hundredths, and dt is then left partly set.
[[nodiscard]] core_result dt_from_text(DATETIME* dt, const char* text);

// Sets dt to the current local time; hundredths are the milliseconds divided by 10, and a leap
// second (second 60) is stored as second 59 with hundredths 99.
void dt_now(DATETIME* dt);

// 1 when year is a leap year (divisible by 4, and not by 100 unless by 400), else 0.
int dt_is_leap(int year);

// Room that always suffices for dt_to_text, terminator included.
inline constexpr size_t DT_TEXT_SIZE = 32;
// Writes the text form of dt into text (DT_TEXT_SIZE bytes suffice), terminated, and returns its
// length. The precision counts the components printed, each as two decimal digits, the year as
// four (a year above 9999 prints as 9999); a negative precision means the default. Without
// time_only: 1 the year, 2 adds "/" and the month, 3 "/" and the day, 4 a blank and the hour,
// 5 ":" and the minute, 6 ":" and the second (the default), 7 "." and the hundredths. With
// time_only: 1 the hour, 2 ":" and the minute, 3 ":" and the second (the default), 4 "." and the
// hundredths. A larger precision prints as the largest, 0 prints nothing. Fields out of range
// print as many digits as they have.
size_t dt_to_text(char* text, const DATETIME* dt, int precision, int time_only);

// Kept with the module though nothing in the system calls them.

// Clears unit (DT_HUNDREDTHS to DT_DAYS) and every smaller one: DT_DAYS sets the day to 1 and the
// time to zero (start of the month). Any other unit changes nothing.
void dt_truncate(DATETIME* dt, int unit);
// 1900/01/01 00:00:00.00 and 2999/12/31 23:59:59.99.
void dt_min(DATETIME* dt);
void dt_max(DATETIME* dt);
// As dt_cmp, but stops after unit: DT_DAYS after the day, DT_HOURS after the hour, DT_MINUTES
// after the minute, DT_SECONDS after the second; any other unit compares every field.
int dt_cmp_to(const DATETIME* a, const DATETIME* b, int unit);
// Adds n units (DT_HUNDREDTHS to DT_MONTHS) to a valid dt. A field that leaves its range carries
// into the next with floor division; days move through the months by their lengths and months
// through the years; adding months keeps the day but cuts it to the new month's length. The year
// is not bounded (it is kept modulo 65536, the range of its field). Any other unit changes nothing.
void dt_add(DATETIME* dt, int unit, int32_t n);
// A null a sorts before a non-null b and two nulls are equal; otherwise compares a with b plus
// n units (dt_add) by dt_cmp_to to that unit. Only the sign is meant.
int dt_cmp_after(const DATETIME* a, const DATETIME* b, int unit, int32_t n);
// a - b in whole units (DT_DAYS, DT_HOURS, DT_MINUTES, DT_SECONDS or DT_HUNDREDTHS), counted from
// the fields down to that unit only: the days between the two dates, then days * 24 plus the hour
// difference, and so on. Any other unit gives 0.
int64_t dt_diff(const DATETIME* a, const DATETIME* b, int unit);
// The day of the week of dt's date: 0 Sunday to 6 Saturday.
int dt_weekday(const DATETIME* dt);
// The number of the year's last day counted from 0: 365 in a leap year, else 364.
int dt_year_last_day(int year);

// TEST ONLY. The clock dt_now reads: the local time as the operating system reports it.
struct dt_clock_reading {
    int year, month, day, hour, minute, second;  // second is 60 during a leap second
    int millisecond;                             // 0 to 999
};
using dt_clock_fn = dt_clock_reading (*)();
// TEST ONLY: makes dt_now read clock instead of the system's local time; null restores the
// system clock. Returns the clock in place before (null for the system clock). Tests set it
// before the code under test runs and restore it at the end; production code never calls it.
dt_clock_fn dt_set_clock_for_test(dt_clock_fn clock);
