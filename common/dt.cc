/*
 * Does calendar and clock arithmetic on DATETIME, whose fields run from the year down to
 * hundredths and whose all-zero value counts as null. Day arithmetic goes through a linear day
 * number and back; months are added on year and month directly. Comparing and formatting walk the
 * fields from the largest down. Parsing ends in dt_check, which holds the range rules, while the
 * arithmetic takes the fields as they are. The current time comes from a clock that tests can
 * replace.
 */
#include "common/dt.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "common/text.h"

namespace {

// The fields of a DATETIME: year, month, day, hour, minute, second, hundredths.
constexpr int kAllFields = 7;

// C++ division rounds toward zero, so 1 is taken off when there is a remainder and the signs
// differ: -1 / 12 is 0 and becomes -1.
int64_t floor_quotient(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}
// For a positive b the result lies in 0 to b - 1, also for negative a: -1 and 12 give 11.
int64_t floor_remainder(int64_t a, int64_t b) {
    return a - floor_quotient(a, b) * b;
}

// REQUIRES: 1 <= month <= 12.
int month_length(int year, int month) {
    static constexpr uint8_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && dt_is_leap(year)) return 29;
    return kLengths[month - 1];
}

// Days from 1970/01/01 to the date on the proleptic Gregorian calendar. A month outside 1 to 12
// is carried into the year and a day outside the month counts on linearly, so that any field
// values give a number.
int64_t day_number(int64_t year, int64_t month, int64_t day) {
    // Months are counted from 0 so that the carry is a plain division: month 14 of 2023 gives
    // 24289, which is year 2024, remainder 1, hence February.
    const int64_t months = year * 12 + month - 1;
    int64_t y = floor_quotient(months, 12);
    const int64_t m = floor_remainder(months, 12) + 1;
    // The year is taken to begin in March, which puts the leap day at its end; January and
    // February belong to the year before.
    y -= m <= 2;
    // The calendar repeats every 400 years, which are 146097 days.
    const int64_t era = floor_quotient(y, 400);
    const int64_t year_of_era = y - era * 400;
    // The term (153 * k + 2) / 5 is the number of days before the k-th month after March: 0 for
    // March, 31 for April, 61 for May.
    const int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the day number of 1970/01/01 counted from 0000/03/01, so that date comes out as 0.
    return era * 146097 + day_of_era - 719468;
}

int64_t day_number(const DATETIME* dt) {
    return day_number(dt->year, dt->month, dt->day);
}

// The inverse of day_number: sets dt's date to the day z (the year kept modulo 65536).
void set_date(DATETIME* dt, int64_t z) {
    z += 719468;
    const int64_t era = floor_quotient(z, 146097);
    const int64_t day_of_era = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on the final day of
    // the 400 years: 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Undoes the month formula of day_number: day 31 gives 157 / 153 = 1, which is April, and its
    // day is 31 - 31 + 1 = 1.
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    dt->year = static_cast<uint16_t>(year_of_era + era * 400 + (month <= 2));
    dt->month = static_cast<uint8_t>(month);
    dt->day = static_cast<uint8_t>(day_of_year - (153 * mp + 2) / 5 + 1);
}

void add_months(DATETIME* dt, int64_t n) {
    // The day is cut to the length of the new month, so 2023/01/31 plus one month is 2023/02/28.
    // Taking the month off again gives 01/28, so the step cannot always be undone.
    const int64_t months = int64_t{dt->year} * 12 + dt->month - 1 + n;
    dt->year = static_cast<uint16_t>(floor_quotient(months, 12));
    dt->month = static_cast<uint8_t>(floor_remainder(months, 12) + 1);
    const int length = month_length(dt->year, dt->month);
    if (dt->day > length) dt->day = static_cast<uint8_t>(length);
}

// Reads dt_from_text's grammar: numbers and separators with blanks and tabs around them.
class TextReader {
  public:
    explicit TextReader(const char* text) : p_(text) {}

    // A number that begins with a digit and is at most limit.
    bool number(unsigned limit, unsigned* value) {
        skip_blanks();
        if (!is_digit(*p_)) return false;
        unsigned v = 0;
        while (is_digit(*p_)) {
            v = v * 10 + (*p_++ - '0');
            // Testing after each digit keeps v small, so a long run of digits cannot overflow it.
            // On failure the position has already moved, so a caller cannot retry from the same
            // place.
            if (v > limit) return false;
        }
        *value = v;
        return true;
    }
    bool separator(char ch) {
        skip_blanks();
        if (*p_ != ch) return false;
        ++p_;
        return true;
    }
    bool at_end() {
        skip_blanks();
        return *p_ == '\0';
    }

  private:
    static bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
    void skip_blanks() {
        while (*p_ == ' ' || *p_ == '\t')
            ++p_;
    }
    // Points into the caller's text, which must outlive the reader.
    const char* p_;
};

// Reads a number that fits a byte into *field.
bool read_byte(TextReader& reader, uint8_t* field) {
    // The field changes only on success. Values up to 255 pass here; whether they fit a date or a
    // time is left to dt_check.
    unsigned v;
    if (!reader.number(255, &v)) return false;
    *field = static_cast<uint8_t>(v);
    return true;
}

dt_clock_reading system_clock() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    // The tm structure counts years from 1900 and months from 0.
    return {local.tm_year + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            static_cast<int>(now.tv_nsec / 1000000)};
}

// Null selects the system clock. It is atomic because one thread may swap it while another asks
// for the time.
std::atomic<dt_clock_fn> clock_for_test{nullptr};

// Writes v with at least min_digits decimal digits at p; returns the end.
char* put_number(char* p, unsigned v, int min_digits) {
    // Ten places hold the largest 32-bit value. The digits are produced from the right and written
    // out in reverse: 7 with two digits is stored as '7', '0' and comes out as "07".
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < min_digits)
        digits[n++] = '0';
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

}  // namespace

void dt_clear(DATETIME* dt) {
    memset(dt, 0, sizeof *dt);
}

int dt_is_null(const DATETIME* dt) {
    static constexpr DATETIME kNull{};
    return memcmp(dt, &kNull, sizeof kNull) == 0;
}

core_result dt_check(const DATETIME* dt) {
    // Null has to pass before the range tests, because its month and day of 0 would fail them.
    if (dt_is_null(dt)) return CORE_OK;
    if (dt->hundredths >= 100 || dt->second >= 60 || dt->minute >= 60 || dt->hour >= 24)
        return ERR_INVALID_PARAM;
    if (dt->year < 1900 || dt->year > 2999 || dt->month < 1 || dt->month > 12)
        return ERR_INVALID_PARAM;
    // The month must have been checked by now, as month_length uses it as a table index.
    if (dt->day < 1 || dt->day > month_length(dt->year, dt->month)) return ERR_INVALID_PARAM;
    return CORE_OK;
}

int dt_cmp(const DATETIME* a, const DATETIME* b) {
    // -1 is no unit, so all seven fields are compared.
    return dt_cmp_to(a, b, -1);
}

void dt_hash(uint32_t* h, const DATETIME* dt) {
    // The same fields as in dt_cmp go in, in a fixed order, so values that compare equal also hash
    // equal.
    hash_step(h, dt->year);
    hash_step(h, dt->month);
    hash_step(h, dt->day);
    hash_step(h, dt->hour);
    hash_step(h, dt->minute);
    hash_step(h, dt->second);
    hash_step(h, dt->hundredths);
}

core_result dt_from_text(DATETIME* dt, const char* text) {
    // Clearing first leaves the parts missing from the text at 0. After a failure dt may hold the
    // fields read so far, so it is only meaningful with CORE_OK.
    dt_clear(dt);
    if (text == nullptr) return ERR_INVALID_PARAM;
    TextReader reader(text);
    unsigned year;
    // A year below 1000 is refused, so "98" is not taken as a short form; dt_check narrows the
    // range further.
    if (!reader.number(0xFFFF, &year) || year < 1000) return ERR_INVALID_PARAM;
    dt->year = static_cast<uint16_t>(year);
    if (!reader.separator('/') || !read_byte(reader, &dt->month)) return ERR_INVALID_PARAM;
    if (!reader.separator('/') || !read_byte(reader, &dt->day)) return ERR_INVALID_PARAM;
    // The text may end after the day, the minute, the second or the hundredths. An hour alone is
    // refused, because a ':' must follow it.
    if (reader.at_end()) return dt_check(dt);
    if (!read_byte(reader, &dt->hour)) return ERR_INVALID_PARAM;
    if (!reader.separator(':') || !read_byte(reader, &dt->minute)) return ERR_INVALID_PARAM;
    if (reader.at_end()) return dt_check(dt);
    if (!reader.separator(':') || !read_byte(reader, &dt->second)) return ERR_INVALID_PARAM;
    if (reader.at_end()) return dt_check(dt);
    // The part after the point is a count of hundredths and not a decimal fraction: ".5" is read
    // as 5, like ".05".
    if (!reader.separator('.') || !read_byte(reader, &dt->hundredths)) return ERR_INVALID_PARAM;
    if (!reader.at_end()) return ERR_INVALID_PARAM;
    return dt_check(dt);
}

void dt_now(DATETIME* dt) {
    // The pointer is loaded once, so the test for null and the call use the same clock.
    const dt_clock_fn clock = clock_for_test.load();
    const dt_clock_reading now = clock != nullptr ? clock() : system_clock();
    dt->year = static_cast<uint16_t>(now.year);
    dt->month = static_cast<uint8_t>(now.month);
    dt->day = static_cast<uint8_t>(now.day);
    dt->hour = static_cast<uint8_t>(now.hour);
    dt->minute = static_cast<uint8_t>(now.minute);
    // A clock may report second 60 during a leap second. It is stored as 59.99, which stays within
    // the range dt_check accepts.
    if (now.second >= 60) {
        dt->second = 59;
        dt->hundredths = 99;
    } else {
        dt->second = static_cast<uint8_t>(now.second);
        dt->hundredths = static_cast<uint8_t>(now.millisecond / 10);
    }
}

int dt_is_leap(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

size_t dt_to_text(char* text, const DATETIME* dt, int precision, int time_only) {
    struct Component {
        char separator;
        unsigned value;
    };
    // A larger year is shown as 9999 so that it never takes more than four digits.
    const Component all[kAllFields] = {{0, dt->year > 9999 ? 9999u : dt->year},
                                       {'/', dt->month},
                                       {'/', dt->day},
                                       {' ', dt->hour},
                                       {':', dt->minute},
                                       {':', dt->second},
                                       {'.', dt->hundredths}};
    const int first = time_only ? 3 : 0;
    const int available = kAllFields - first;
    // A negative precision means everything except the hundredths, one beyond the available parts
    // is cut, and 0 gives an empty text. With time_only, 2 gives hour and minute. A full valid
    // value needs 4 + 6 * 3 characters and the terminator, 23 bytes in the caller's buffer.
    const int count = precision < 0 ? available - 1 : precision > available ? available : precision;
    char* p = text;
    for (int i = first; i < first + count; ++i) {
        if (i > first) *p++ = all[i].separator;
        p = put_number(p, all[i].value, i == 0 ? 4 : 2);
    }
    *p = '\0';
    return static_cast<size_t>(p - text);
}

void dt_truncate(DATETIME* dt, int unit) {
    // The unit names the largest field to reset, and any other unit changes nothing. DT_DAYS also
    // sets the day to 1, so 2020/05/17 10:30 becomes 2020/05/01 00:00.
    if (unit < DT_HUNDREDTHS || unit > DT_DAYS) return;
    dt->hundredths = 0;
    if (unit >= DT_SECONDS) dt->second = 0;
    if (unit >= DT_MINUTES) dt->minute = 0;
    if (unit >= DT_HOURS) dt->hour = 0;
    if (unit >= DT_DAYS) dt->day = 1;
}

void dt_min(DATETIME* dt) {
    *dt = DATETIME{1900, 1, 1, 0, 0, 0, 0};
}

void dt_max(DATETIME* dt) {
    *dt = DATETIME{2999, 12, 31, 23, 59, 59, 99};
}

int dt_cmp_to(const DATETIME* a, const DATETIME* b, int unit) {
    int fields = kAllFields;
    // DT_DAYS compares the three date fields and each smaller unit one more, up to six for
    // DT_SECONDS. Any other unit, DT_MONTHS among them, compares all seven.
    if (unit >= DT_SECONDS && unit <= DT_DAYS) fields = 3 + DT_DAYS - unit;
    const int diffs[kAllFields] = {a->year - b->year,
                                   a->month - b->month,
                                   a->day - b->day,
                                   a->hour - b->hour,
                                   a->minute - b->minute,
                                   a->second - b->second,
                                   a->hundredths - b->hundredths};
    for (int i = 0; i < fields; ++i) {
        // The result is the difference of the first unequal fields, so 2020 against 2017 gives 3;
        // callers should rely on its sign only.
        if (diffs[i] != 0) return diffs[i];
    }
    return 0;
}

void dt_add(DATETIME* dt, int unit, int32_t n) {
    if (unit < DT_HUNDREDTHS || unit > DT_MONTHS) return;
    if (unit == DT_MONTHS) {
        add_months(dt, n);
        return;
    }
    struct TimeField {
        uint8_t* value;
        int64_t range;
    };
    // The unit serves as the index, so this order must match the numbering of the units from
    // DT_HUNDREDTHS upward.
    const TimeField fields[] = {
        {&dt->hundredths, 100}, {&dt->second, 60}, {&dt->minute, 60}, {&dt->hour, 24}};
    int64_t carry = n;
    // Adding 45 minutes to 23:30 gives 75, so the minute becomes 15 with carry 1, the hour becomes
    // 0 and one day is carried on. Going back works alike: second 0 less 1 is 59 with carry -1.
    // For DT_DAYS the loop does not run and n itself is the carry.
    for (int i = unit; i < DT_DAYS && carry != 0; ++i) {
        const int64_t v = *fields[i].value + carry;
        *fields[i].value = static_cast<uint8_t>(floor_remainder(v, fields[i].range));
        carry = floor_quotient(v, fields[i].range);
    }
    if (carry != 0) set_date(dt, day_number(dt) + carry);
}

int dt_cmp_after(const DATETIME* a, const DATETIME* b, int unit, int32_t n) {
    // A null a equals a null b and comes before any other.
    if (dt_is_null(a)) return dt_is_null(b) ? 0 : -1;
    DATETIME later = *b;
    dt_add(&later, unit, n);
    // Fields smaller than the unit are left out of the comparison, except with DT_MONTHS, where
    // all of them count.
    return dt_cmp_to(a, &later, unit);
}

int64_t dt_diff(const DATETIME* a, const DATETIME* b, int unit) {
    if (unit < DT_HUNDREDTHS || unit > DT_DAYS) return 0;
    // Each step scales the difference to the next smaller unit and adds that field's difference.
    // Smaller fields are ignored and not rounded: 11:00 against 10:59 is 1 in DT_HOURS. The result
    // is positive when a is later.
    int64_t diff = day_number(a) - day_number(b);
    if (unit == DT_DAYS) return diff;
    diff = diff * 24 + (a->hour - b->hour);
    if (unit == DT_HOURS) return diff;
    diff = diff * 60 + (a->minute - b->minute);
    if (unit == DT_MINUTES) return diff;
    diff = diff * 60 + (a->second - b->second);
    if (unit == DT_SECONDS) return diff;
    return diff * 100 + (a->hundredths - b->hundredths);
}

// Sunday is 0 and Saturday 6. The floored remainder also serves dates before the reference day:
// one day earlier is -1, which gives 6.
int dt_weekday(const DATETIME* dt) {
    // 1998/02/22 was a Sunday.
    return static_cast<int>(floor_remainder(day_number(dt) - day_number(1998, 2, 22), 7));
}

int dt_year_last_day(int year) {
    // Counted from 0, so this is the length of the year less 1.
    return dt_is_leap(year) ? 365 : 364;
}

dt_clock_fn dt_set_clock_for_test(dt_clock_fn clock) {
    // Returns the clock that was set before, so a test can put it back; null brings the system
    // clock back.
    return clock_for_test.exchange(clock);
}
