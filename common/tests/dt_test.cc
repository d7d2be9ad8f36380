/*
 * Runs the DATETIME functions over tables of cases, from validity and parsing through arithmetic
 * to printing and the clock. Values are built without validation, and many results are turned back
 * into text at full precision, so one string comparison covers all seven fields. A change in
 * dt_to_text therefore shows up in many tests at once. An all-zero value is the null date-time
 * throughout. The clock tests share one global reading and a replaceable clock function, which
 * their fixture installs and removes around each test.
 */
#include "common/dt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/rc.h"

namespace {

// Narrows each argument to its field, 16 bits for the year and 8 for the others, without a range
// check. Tables can thus hold impossible dates such as month 13, but 256 in a byte field would
// silently become 0.
DATETIME make(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
              int hundredths = 0) {
    return DATETIME{static_cast<uint16_t>(year),     static_cast<uint8_t>(month),
                    static_cast<uint8_t>(day),       static_cast<uint8_t>(hour),
                    static_cast<uint8_t>(minute),    static_cast<uint8_t>(second),
                    static_cast<uint8_t>(hundredths)};
}

// Precision 7 prints down to the hundredths. The length check runs on each call, so every test
// that prints a value also confirms that dt_to_text returns the length without the terminator.
std::string text(const DATETIME& dt, int precision = 7, int time_only = 0) {
    char buf[DT_TEXT_SIZE];
    const size_t n = dt_to_text(buf, &dt, precision, time_only);
    EXPECT_EQ(n, strlen(buf));
    return buf;
}

// Reduces a comparison result to -1, 0 or 1, so that the tests pin only its sign and not its size.
int sign(int64_t v) {
    return (v > 0) - (v < 0);
}

// A century year is leap only when 400 divides it, so 2000/02/29 passes while 1900 and 2100 are
// refused. Null needs every field to be zero: a single hundredth makes it an ordinary date in year
// 0, which is out of range.
TEST(DtCheck, CalendarAndBounds) {
    struct Case {
        DATETIME dt;
        core_result rc;
    } cases[] = {
        {make(0, 0, 0), CORE_OK},  // null
        {make(2000, 2, 29), CORE_OK},
        {make(2004, 2, 29), CORE_OK},
        {make(1900, 2, 29), ERR_INVALID_PARAM},
        {make(2100, 2, 29), ERR_INVALID_PARAM},
        {make(2001, 2, 29), ERR_INVALID_PARAM},
        {make(2008, 4, 31), ERR_INVALID_PARAM},
        {make(2008, 12, 31, 23, 59, 59, 99), CORE_OK},
        {make(1900, 1, 1), CORE_OK},
        {make(2999, 12, 31, 23, 59, 59, 99), CORE_OK},
        {make(1899, 12, 31, 23, 59, 59, 99), ERR_INVALID_PARAM},
        {make(3000, 1, 1), ERR_INVALID_PARAM},
        {make(2008, 0, 1), ERR_INVALID_PARAM},
        {make(2008, 13, 1), ERR_INVALID_PARAM},
        {make(2008, 1, 0), ERR_INVALID_PARAM},
        {make(2008, 1, 1, 24), ERR_INVALID_PARAM},
        {make(2008, 1, 1, 0, 60), ERR_INVALID_PARAM},
        {make(2008, 1, 1, 0, 0, 60), ERR_INVALID_PARAM},
        {make(2008, 1, 1, 0, 0, 0, 100), ERR_INVALID_PARAM},
        {make(0, 0, 0, 0, 0, 0, 1), ERR_INVALID_PARAM},  // not null, not valid
    };
    for (const Case& c : cases)
        EXPECT_RC(c.rc, dt_check(&c.dt)) << text(c.dt);
}

TEST(DtCheck, LeapYearsAndYearLength) {
    struct Case {
        // last_day counts from 0, so it is one less than the number of days: 365 in a leap year,
        // 364 otherwise.
        int year, leap, last_day;
    } cases[] = {{2000, 1, 365}, {1900, 0, 364}, {2100, 0, 364}, {2004, 1, 365}, {2001, 0, 364}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.leap, dt_is_leap(c.year)) << c.year;
        EXPECT_EQ(c.last_day, dt_year_last_day(c.year)) << c.year;
    }
}

TEST(DtNull, ClearMinMax) {
    DATETIME dt = make(2008, 3, 7, 14, 5, 9, 42);
    EXPECT_EQ(0, dt_is_null(&dt));
    dt_clear(&dt);
    EXPECT_EQ(1, dt_is_null(&dt));
    dt_min(&dt);
    EXPECT_EQ("1900/01/01 00:00:00.00", text(dt));
    dt_max(&dt);
    EXPECT_EQ("2999/12/31 23:59:59.99", text(dt));
}

// Blanks around numbers and separators and extra leading zeros are accepted. The digits after the
// point are a plain count of hundredths, not a decimal fraction, so .5 and .05 both mean 5.
TEST(DtFromText, Accepted) {
    struct Case {
        const char* text;
        DATETIME expected;
    } cases[] = {
        {"2008/3/7", make(2008, 3, 7)},
        {"2008 / 03 / 07  14:05", make(2008, 3, 7, 14, 5)},
        {" \t2008/03/07 14 : 05 : 09 . 42 \t", make(2008, 3, 7, 14, 5, 9, 42)},
        {"2008/03/07 14:05:09", make(2008, 3, 7, 14, 5, 9)},
        {"2008/03/07 14:05:09.5", make(2008, 3, 7, 14, 5, 9, 5)},  // hundredths as written
        {"2008/03/07 14:05:09.05", make(2008, 3, 7, 14, 5, 9, 5)},
        {"02008/003/007", make(2008, 3, 7)},
        {"2999/12/31 23:59:59.99", make(2999, 12, 31, 23, 59, 59, 99)},
        {"2000/02/29", make(2000, 2, 29)},
    };
    for (const Case& c : cases) {
        DATETIME dt;
        EXPECT_RC_OK(dt_from_text(&dt, c.text)) << c.text;
        EXPECT_EQ(text(c.expected), text(dt)) << c.text;
    }
}

// The time may be left out, but once begun it needs hours and minutes, and a separator needs its
// number. Numbers too large for their field must be refused rather than wrapped: month 256 and
// year 65536 would both turn into 0.
TEST(DtFromText, Refused) {
    const char* cases[] = {
        "",
        "   ",
        "999/01/01",    // year below 1000
        "65536/01/01",  // year beyond 16 bits
        "1899/12/31",   // parses, fails the check
        "2008/256/01",  // month beyond a byte
        "2008/02/30",   // no such day
        "2008/03/07 14:05:09.42x",
        "2008/03/07T14:05",
        "2008/03/07 14",
        "2008/03/07 14:05:",
        "2008/03/07 14:05:09.",
        "2008/03/07 14:05:09.100",  // hundredths fit a byte but not the check
        "2008/03/07 14:05:09.5 1",
        "2008-03-07",
        "2008/03",
        "+2008/03/07",
        "/03/07",
        "2008//07",
        "2008/03/07 14.05",
    };
    for (const char* c : cases) {
        DATETIME dt;
        EXPECT_RC(ERR_INVALID_PARAM, dt_from_text(&dt, c)) << '"' << c << '"';
    }
}

// The value starts as a real date, so finding null afterwards shows that the function cleared it
// although it returned an error.
TEST(DtFromText, NullTextGivesTheNullValue) {
    DATETIME dt = make(2008, 3, 7);
    EXPECT_RC(ERR_INVALID_PARAM, dt_from_text(&dt, nullptr));
    EXPECT_EQ(1, dt_is_null(&dt));
}

// The first field that differs decides: 2009/01/01 is later than 2008/12/31 23:59:59.99 although
// every field after the year is smaller. Null has year 0 and so sorts before the valid dates.
TEST(DtCmp, OrdersByFieldsFromTheYear) {
    struct Case {
        DATETIME a, b;
        int sign;
    } cases[] = {
        {make(0, 0, 0), make(1900, 1, 1), -1},
        {make(0, 0, 0), make(0, 0, 0), 0},
        {make(2008, 3, 7, 14, 5, 9, 42), make(2008, 3, 7, 14, 5, 9, 42), 0},
        {make(2008, 3, 7, 14, 5, 9, 43), make(2008, 3, 7, 14, 5, 9, 42), 1},
        {make(2009, 1, 1), make(2008, 12, 31, 23, 59, 59, 99), 1},
        {make(2008, 2, 28, 23), make(2008, 3, 1), -1},
        {make(2008, 3, 7, 13, 59), make(2008, 3, 7, 14, 0), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sign, sign(dt_cmp(&c.a, &c.b))) << text(c.a) << " vs " << text(c.b);
        EXPECT_EQ(-c.sign, sign(dt_cmp(&c.b, &c.a))) << text(c.b) << " vs " << text(c.a);
    }
}

// Fields finer than the unit are ignored. With DT_HOURS, 14:05:09 equals 14:59 but is later than
// 13:59, only minutes before it.
TEST(DtCmp, StopsAfterTheUnit) {
    const DATETIME a = make(2008, 3, 7, 14, 5, 9, 42);
    struct Case {
        DATETIME b;
        int unit, sign;
    } cases[] = {
        {make(2008, 3, 7, 23, 59, 59, 99), DT_DAYS, 0},
        {make(2008, 3, 8), DT_DAYS, -1},
        {make(2008, 3, 7, 14, 59), DT_HOURS, 0},
        {make(2008, 3, 7, 13, 59), DT_HOURS, 1},
        {make(2008, 3, 7, 14, 5, 59), DT_MINUTES, 0},
        {make(2008, 3, 7, 14, 5, 9, 0), DT_SECONDS, 0},
        {make(2008, 3, 7, 14, 5, 9, 0), DT_HUNDREDTHS, 1},  // 0 compares everything
        {make(2008, 3, 7, 14, 5, 9, 0), DT_MONTHS, 1},      // so does any unit above the day
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sign, sign(dt_cmp_to(&a, &c.b, c.unit))) << text(c.b) << " unit " << c.unit;
    }
}

// The hash is folded into what h already holds, so the start value matters and calls can be
// chained: the same date gives 0x1F61ED22 from 0 and 0xD063ABA8 from 0x12345678.
TEST(DtHash, FoldsEveryFieldWithTheYearAsOneNumber) {
    const DATETIME dt = make(2008, 3, 7, 14, 5, 9, 42);
    uint32_t h = 0;
    dt_hash(&h, &dt);
    EXPECT_EQ(0x1F61ED22u, h);
    h = 0x12345678;
    dt_hash(&h, &dt);
    EXPECT_EQ(0xD063ABA8u, h);
}

// The named unit is cleared along with those below it. Days go back to 1 and not 0, which keeps
// the date valid; DT_MONTHS and a negative unit change nothing.
TEST(DtTruncate, ClearsTheUnitAndBelow) {
    const DATETIME dt = make(2008, 3, 7, 14, 5, 9, 42);
    struct Case {
        int unit;
        const char* expected;
    } cases[] = {
        {DT_HUNDREDTHS, "2008/03/07 14:05:09.00"},
        {DT_SECONDS, "2008/03/07 14:05:00.00"},
        {DT_MINUTES, "2008/03/07 14:00:00.00"},
        {DT_HOURS, "2008/03/07 00:00:00.00"},
        {DT_DAYS, "2008/03/01 00:00:00.00"},
        {DT_MONTHS, "2008/03/07 14:05:09.42"},
        {-1, "2008/03/07 14:05:09.42"},
    };
    for (const Case& c : cases) {
        DATETIME v = dt;
        dt_truncate(&v, c.unit);
        EXPECT_EQ(c.expected, text(v)) << "unit " << c.unit;
    }
}

// Carries and borrows run upwards: 9.42 seconds less 43 hundredths leaves -1, which becomes 99
// with a second borrowed, so 8.99. The 36524 days from 1900 to 2000 are 100 * 365 plus 24 leap
// days, as 1900 has none. Units outside the known ones leave the value alone. The result can pass
// the range of dt_check, which refuses 3000/01/01.
TEST(DtAdd, CarriesThroughEveryField) {
    struct Case {
        DATETIME start;
        int unit;
        int32_t n;
        const char* expected;
    } cases[] = {
        {make(2008, 12, 31, 23, 59, 59, 99), DT_HUNDREDTHS, 1, "2009/01/01 00:00:00.00"},
        {make(2009, 1, 1), DT_HUNDREDTHS, -1, "2008/12/31 23:59:59.99"},
        {make(2008, 3, 7, 14, 5, 9, 42), DT_HUNDREDTHS, -43, "2008/03/07 14:05:08.99"},
        {make(2008, 3, 7, 14, 5, 9), DT_SECONDS, 3600, "2008/03/07 15:05:09.00"},
        {make(2008, 3, 7), DT_MINUTES, -1, "2008/03/06 23:59:00.00"},
        {make(2008, 3, 7, 14), DT_HOURS, 24 * 365, "2009/03/07 14:00:00.00"},
        {make(2000, 2, 28), DT_DAYS, 1, "2000/02/29 00:00:00.00"},
        {make(2001, 2, 28), DT_DAYS, 1, "2001/03/01 00:00:00.00"},
        {make(2000, 3, 1), DT_DAYS, -366, "1999/03/01 00:00:00.00"},
        {make(1900, 1, 1), DT_DAYS, 36524, "2000/01/01 00:00:00.00"},
        {make(2000, 1, 31), DT_MONTHS, 1, "2000/02/29 00:00:00.00"},  // day cut to the month
        {make(2000, 3, 31), DT_MONTHS, -1, "2000/02/29 00:00:00.00"},
        {make(2001, 3, 31), DT_MONTHS, -1, "2001/02/28 00:00:00.00"},
        {make(2008, 3, 7), DT_MONTHS, 13, "2009/04/07 00:00:00.00"},
        {make(2008, 1, 7), DT_MONTHS, -1, "2007/12/07 00:00:00.00"},
        {make(2999, 12, 31), DT_DAYS, 1, "3000/01/01 00:00:00.00"},  // the year is not bounded
        {make(2008, 3, 7), 6, 1, "2008/03/07 00:00:00.00"},
        {make(2008, 3, 7), -1, 1, "2008/03/07 00:00:00.00"},
    };
    for (const Case& c : cases) {
        DATETIME dt = c.start;
        dt_add(&dt, c.unit, c.n);
        EXPECT_EQ(c.expected, text(dt)) << text(c.start) << " + " << c.n << " of unit " << c.unit;
    }
}

// Compares a with b moved by n units, and for days only down to the day: 2008/03/07 14:05 plus one
// day is 2008/03/08 14:05, which counts as equal to 2008/03/08 23:00. Two nulls stay equal in
// spite of the shift.
TEST(DtCmpAfter, ComparesWithTheShiftedValue) {
    const DATETIME null = make(0, 0, 0);
    const DATETIME b = make(2008, 3, 7, 14, 5);
    struct Case {
        DATETIME a, b;
        int unit;
        int32_t n;
        int sign;
    } cases[] = {
        {null, b, DT_DAYS, 1, -1},
        {null, null, DT_DAYS, 1, 0},
        {make(2008, 3, 8, 23), b, DT_DAYS, 1, 0},  // compared to the day only
        {make(2008, 3, 8, 23), b, DT_DAYS, 2, -1},
        {make(2008, 3, 7, 14, 35), b, DT_MINUTES, 30, 0},
        {make(2008, 3, 7, 14, 35), b, DT_MINUTES, 31, -1},
        {make(2008, 4, 7, 14, 5), b, DT_MONTHS, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sign, sign(dt_cmp_after(&c.a, &c.b, c.unit, c.n)))
            << text(c.a) << " vs " << text(c.b) << " + " << c.n << " of unit " << c.unit;
    }
}

// Counts unit boundaries crossed, not elapsed time: under 45 minutes pass here, yet the hours give
// 1. Each finer unit builds on the one above: minutes 1 * 60 + (30 - 45) = 45, seconds 45 * 60 +
// (10 - 20) = 2690, hundredths 2690 * 100 + (5 - 50) = 268955.
TEST(DtDiff, CountsWholeUnitsFromTheFieldsDownToTheUnit) {
    const DATETIME a = make(2008, 3, 8, 0, 30, 10, 5);
    const DATETIME b = make(2008, 3, 7, 23, 45, 20, 50);
    struct Case {
        int unit;
        int64_t expected;
    } cases[] = {
        {DT_DAYS, 1},     {DT_HOURS, 1},  // 24 + (0 - 23)
        {DT_MINUTES, 45}, {DT_SECONDS, 2690}, {DT_HUNDREDTHS, 268955}, {DT_MONTHS, 0}, {-1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, dt_diff(&a, &b, c.unit)) << "unit " << c.unit;
        EXPECT_EQ(c.unit >= 0 && c.unit <= DT_DAYS ? -c.expected : 0, dt_diff(&b, &a, c.unit));
    }
    // Two days lead from 2000/02/28 over the leap day to 2000/03/01, and 365 more to 2001/03/01.
    const DATETIME leap_a = make(2001, 3, 1), leap_b = make(2000, 2, 28);
    EXPECT_EQ(367, dt_diff(&leap_a, &leap_b, DT_DAYS));
    // The whole valid range in hundredths needs more than 32 bits.
    DATETIME first, last;
    dt_min(&first);
    dt_max(&last);
    // The years 1900 to 2999 have 1100 * 365 days plus 267 leap days, 401767 in all, so the first
    // and last day lie 401766 apart. The rest is the last day's time in hundredths.
    EXPECT_EQ((401766LL * 86400 + 86399) * 100 + 99, dt_diff(&last, &first, DT_HUNDREDTHS));
}

// 0 is Sunday and 6 is Saturday. Earlier dates must not give a negative remainder: the day before
// Sunday 1998/02/22 is 6, and 1900/01/01 is 1.
TEST(DtWeekday, CountsFromASunday) {
    struct Case {
        DATETIME dt;
        int weekday;
    } cases[] = {
        {make(1998, 2, 22), 0}, {make(1998, 2, 21), 6}, {make(2008, 3, 7), 5},
        {make(2000, 1, 1), 6},  {make(1900, 1, 1), 1},  {make(2999, 12, 31), 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.weekday, dt_weekday(&c.dt)) << text(c.dt);
}

// Components are counted from the year, or from the hour when only the time is printed. Counts
// above 7 or 4 act like 7 or 4, 0 gives an empty text, and a negative precision leaves out the
// hundredths.
TEST(DtToText, PrecisionCountsTheComponents) {
    const DATETIME dt = make(2008, 3, 7, 14, 5, 9, 42);
    struct Case {
        int precision, time_only;
        const char* expected;
    } cases[] = {
        {-1, 0, "2008/03/07 14:05:09"},
        {7, 0, "2008/03/07 14:05:09.42"},
        {9, 0, "2008/03/07 14:05:09.42"},
        {3, 0, "2008/03/07"},
        {4, 0, "2008/03/07 14"},
        {1, 0, "2008"},
        {0, 0, ""},
        {-1, 1, "14:05:09"},
        {1, 1, "14"},
        {4, 1, "14:05:09.42"},
        {5, 1, "14:05:09.42"},
        {0, 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, text(dt, c.precision, c.time_only))
            << "precision " << c.precision << " time_only " << c.time_only;
    }
    EXPECT_EQ("0000/00/00 00:00:00", text(make(0, 0, 0), -1));
    // A year above 9999 is printed as 9999, which keeps the year at four digits and the text at
    // its usual length.
    EXPECT_EQ("9999/01/02 03:04:05.06", text(make(12000, 1, 2, 3, 4, 5, 6)));
    EXPECT_EQ("14:05:09.00", text(make(2008, 3, 7, 14, 5, 9), 4, 1));
}

// The clock that the tests below give dt_now.
dt_clock_reading test_reading;
// The function takes no argument, so the reading reaches it through the global, which a test has
// to set before it calls dt_now.
dt_clock_reading read_test_clock() {
    return test_reading;
}

// Setting a clock returns the one set before, and nullptr stands for the system clock. The two
// expectations catch a clock left behind by another test; without the reset, DtNowSystem would
// read the fake one.
class DtNow : public ::testing::Test {
  protected:
    void SetUp() override { EXPECT_EQ(nullptr, dt_set_clock_for_test(read_test_clock)); }
    void TearDown() override { EXPECT_EQ(read_test_clock, dt_set_clock_for_test(nullptr)); }
};

// Milliseconds are cut, not rounded: 999 gives 99, where rounding would give 100, which dt_check
// refuses. Second 60 is refused as well, so a leap second becomes 59.99 whatever its milliseconds.
TEST_F(DtNow, ConvertsTheClockReading) {
    struct Case {
        dt_clock_reading reading;
        const char* expected;
    } cases[] = {
        {{2008, 3, 7, 14, 5, 9, 429}, "2008/03/07 14:05:09.42"},
        {{2008, 3, 7, 14, 5, 9, 999}, "2008/03/07 14:05:09.99"},
        {{2008, 12, 31, 23, 59, 60, 500}, "2008/12/31 23:59:59.99"},  // leap second
        {{2008, 12, 31, 23, 59, 60, 0}, "2008/12/31 23:59:59.99"},
    };
    for (const Case& c : cases) {
        test_reading = c.reading;
        DATETIME dt;
        dt_now(&dt);
        EXPECT_EQ(c.expected, text(dt));
    }
}

TEST(DtNowSystem, ReadsAValidLocalTime) {
    DATETIME dt;
    dt_now(&dt);
    EXPECT_RC_OK(dt_check(&dt)) << text(dt);
    EXPECT_EQ(0, dt_is_null(&dt));
}

}  // namespace
