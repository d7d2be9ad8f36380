// VariantChangeType: every source value is first read into one of a few kinds (integer, double,
// currency, date, boolean, text, object), which is then written as the target type.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace {

// unsigned_integer is used just for VT_UI8 values above INT64_MAX; smaller ones are read as
// integer, so most code handles signed 64-bit values.
enum class Kind { empty, null, integer, unsigned_integer, real, currency, date, boolean, text, error, object };

// The kind decides which field counts: i serves integer, currency (times 10,000), boolean (-1 or
// 0) and error, d serves real and date. The text and object are borrowed from the source VARIANT,
// which must outlive this.
struct Value {
    Kind kind = Kind::empty;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::u16string_view text;
    IUnknown* object = nullptr;
};

// Days from 0000-03-01 style civil calendar (proleptic Gregorian) to y-m-d.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    // Floor division into 400-year blocks; the adjustment keeps negative years from rounding
    // towards zero.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, with 1 March as 0. For 30 December the month index is 9, so
    // (153 * 9 + 2) / 5 = 275, and 275 + 30 - 1 = 304.
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year block has 146097 days; the last term shifts the count so that 1970-01-01 is day
    // 0.
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last day of a block, 146096, gives
    // (146096 - 100 + 4 - 1) / 365 = 399 and not 400.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Undoes the March-based year: January and February fall in the next calendar year.
    y = static_cast<int>(int64_t(yoe) + era * 400 + (m <= 2));
}

// Day number of DATE zero on the 1970-based count: -25569. Adding it to a DATE's whole days gives
// the input of civil_from_days.
const int64_t kDateBase = days_from_civil(1899, 12, 30);

// m must be 1 to 12, as it indexes the table; date_from_parts checks the month before it calls
// this.
int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// b must be plain ASCII. Characters above 127 in a are refused before tolower, which is defined
// only for unsigned char values and EOF.
bool ieq(std::u16string_view a, const char* b) {
    if (a.size() != strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] > 127 || tolower(a[i]) != tolower(b[i])) return false;
    return true;
}

std::u16string_view trim(std::u16string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

// A number in the 2057 form: [sign] digits [. digits] [e [sign] digits]. Integers that fit are
// kept exact in *exact.
bool parse_number(std::u16string_view t, double& out, bool& is_integer, int64_t& exact) {
    t = trim(t);
    std::string ascii;
    bool digits = false, point = false, exponent = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char16_t c = t[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if ((c == '+' || c == '-') &&
                   (i == 0 || (exponent && (t[i - 1] == 'e' || t[i - 1] == 'E')))) {
        } else if (c == '.' && !point && !exponent) {
            point = true;
        } else if ((c == 'e' || c == 'E') && digits && !exponent) {
            exponent = true;
            // The exponent needs digits of its own, so "1e" is refused at the end of the scan.
            digits = false;
        } else {
            return false;
        }
        // Only ASCII characters get this far, so the narrowing loses nothing.
        ascii.push_back(static_cast<char>(c));
    }
    if (!digits) return false;
    char* end = nullptr;
    out = strtod(ascii.c_str(), &end);
    // A text such as "1e999" is well formed but becomes infinity, and is refused here.
    if (!std::isfinite(out)) return false;
    is_integer = false;
    if (!point && !exponent) {
        // strtoll reports overflow through errno and does not reset it on success, so it must be
        // cleared first. "9223372036854775808" is one too large: is_integer stays false and just
        // the double is given.
        errno = 0;
        long long v = strtoll(ascii.c_str(), &end, 10);
        if (errno == 0) {
            is_integer = true;
            exact = v;
        }
    }
    return true;
}

// Splits the text into up to six numbers, finds where the date ends and the time begins, then has
// date_from_parts check the ranges. out is set only on success.
bool parse_date(std::u16string_view t, double& out) {
    t = trim(t);
    if (t.empty()) return false;
    int nums[6] = {};
    // Digits typed for each number, needed later to recognise a leading year and a two-digit year.
    int widths[6] = {};
    int count = 0;
    size_t i = 0;
    int date_parts = 0;
    bool in_time = false;
    while (i < t.size() && count < 6) {
        if (t[i] < '0' || t[i] > '9') return false;
        // At most five digits are taken, which keeps n small; a sixth is then read as the
        // separator and refused.
        int n = 0, w = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && w < 5) n = n * 10 + (t[i++] - '0'), ++w;
        nums[count] = n;
        widths[count++] = w;
        if (i == t.size()) break;
        char16_t sep = t[i++];
        if (sep == '/' || sep == '-' || sep == '.') {
            if (in_time) return false;
        } else if (sep == ':') {
            if (!in_time) {
                // The first colon shows that the number just read was the hour, so the date ended
                // one number earlier: for "10:30" date_parts is 0.
                date_parts = count - 1;
                in_time = true;
            }
        } else if (sep == ' ') {
            if (in_time) return false;
            // A space after the date's numbers ends the date; a second gap, or one after a colon,
            // is refused above.
            date_parts = count;
            in_time = true;
            while (i < t.size() && t[i] == ' ') ++i;
        } else {
            return false;
        }
    }
    // Something is left over after the sixth number.
    if (i != t.size()) return false;
    if (!in_time) date_parts = count;
    int time_parts = count - date_parts;
    // A date needs three numbers or none, a time two or three or none. "45000" and "1.5" fail
    // here, which lets convert read them as plain day counts.
    if ((date_parts != 0 && date_parts != 3) || time_parts == 1 || time_parts > 3) return false;
    // Without a date the day is DATE zero, so "06:00" yields 0.25; without a time it is midnight.
    DateParts p{1899, 12, 30, 0, 0, 0};
    if (date_parts == 3) {
        // Four digits in front mean year first, as in 2024-03-01; otherwise the order is day,
        // month, year.
        if (widths[0] == 4) {
            p.year = nums[0], p.month = nums[1], p.day = nums[2];
        } else {
            p.day = nums[0], p.month = nums[1], p.year = nums[2];
            // Two-digit years pivot at 30: 29 becomes 2029 and 30 becomes 1930.
            if (widths[2] <= 2) p.year += p.year < 30 ? 2000 : 1900;
        }
    }
    if (time_parts >= 2) {
        p.hour = nums[date_parts];
        p.minute = nums[date_parts + 1];
        if (time_parts == 3) p.second = nums[date_parts + 2];
    }
    return date_from_parts(p, out);
}

std::u16string ascii16(const char* s) {
    std::u16string out;
    while (*s) out.push_back(static_cast<char16_t>(*s++));
    return out;
}

std::u16string format_double(double d, int digits) {
    // Also catches negative zero, which would print as "-0".
    if (d == 0) return u"0";
    char buf[64];
    // %G drops trailing zeros and switches to an exponent for large values: with 15 digits 1e15
    // prints as 1E+15.
    snprintf(buf, sizeof buf, "%.*G", digits, d);
    return ascii16(buf);
}

std::u16string format_date(double d) {
    DateParts p;
    // The empty text marks a date out of range; to_text turns it into DISP_E_OVERFLOW.
    if (!date_to_parts(d, p)) return u"";
    char buf[64];
    bool has_time = p.hour || p.minute || p.second;
    // The base day counts as "no date": 0.25 prints as 06:00:00, 1.0 as 31/12/1899 and 1.25 as
    // both parts.
    bool has_date = !(p.year == 1899 && p.month == 12 && p.day == 30);
    if (!has_date)
        snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
    else if (has_time)
        snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", p.day, p.month, p.year, p.hour,
                 p.minute, p.second);
    else
        snprintf(buf, sizeof buf, "%02d/%02d/%04d", p.day, p.month, p.year);
    return ascii16(buf);
}

std::u16string format_currency(int64_t v) {
    char buf[64];
    // Negated as unsigned because INT64_MIN has no positive int64_t counterpart.
    uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    int n = snprintf(buf, sizeof buf, "%s%llu.%04llu", v < 0 ? "-" : "",
                     static_cast<unsigned long long>(mag / 10000),
                     static_cast<unsigned long long>(mag % 10000));
    while (buf[n - 1] == '0') buf[--n] = 0;
    // The loop above stops at the point at the latest, so zeros of the whole part survive: 12500
    // gives 1.25, and 20000 goes from 2.0000 through "2." to 2.
    if (buf[n - 1] == '.') buf[--n] = 0;
    return ascii16(buf);
}

// Expects a freshly made Value and a VARIANT already freed of its reference: tags with VT_BYREF or
// VT_ARRAY end in the default branch.
HRESULT read_value(const VARIANT& v, Value& out) {
    switch (v.vt) {
        case VT_EMPTY: out.kind = Kind::empty; break;
        case VT_NULL: out.kind = Kind::null; break;
        case VT_I1: out.kind = Kind::integer, out.i = v.cVal; break;
        case VT_I2: out.kind = Kind::integer, out.i = v.iVal; break;
        case VT_I4: case VT_INT: out.kind = Kind::integer, out.i = v.lVal; break;
        case VT_I8: out.kind = Kind::integer, out.i = v.llVal; break;
        case VT_UI1: out.kind = Kind::integer, out.i = v.bVal; break;
        case VT_UI2: out.kind = Kind::integer, out.i = v.uiVal; break;
        case VT_UI4: case VT_UINT: out.kind = Kind::integer, out.i = v.ulVal; break;
        case VT_UI8:
            if (v.ullVal > uint64_t(INT64_MAX))
                out.kind = Kind::unsigned_integer, out.u = v.ullVal;
            else
                out.kind = Kind::integer, out.i = int64_t(v.ullVal);
            break;
        case VT_R4: out.kind = Kind::real, out.d = v.fltVal; break;
        case VT_R8: out.kind = Kind::real, out.d = v.dblVal; break;
        case VT_CY: out.kind = Kind::currency, out.i = v.cyVal.int64; break;
        case VT_DATE: out.kind = Kind::date, out.d = v.date; break;
        // Any nonzero boolVal is normalised to -1, so it converts to the same number as
        // VARIANT_TRUE.
        case VT_BOOL: out.kind = Kind::boolean, out.i = v.boolVal ? -1 : 0; break;
        case VT_BSTR: out.kind = Kind::text, out.text = bstr_view(v.bstrVal); break;
        case VT_ERROR: out.kind = Kind::error, out.i = v.scode; break;
        case VT_UNKNOWN: case VT_DISPATCH: out.kind = Kind::object, out.object = v.punkVal; break;
        default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

// The value as a double (dates and currency by their numbers); texts parsed.
HRESULT as_double(const Value& v, double& d) {
    switch (v.kind) {
        case Kind::empty: d = 0; return S_OK;
        case Kind::integer: case Kind::boolean: d = double(v.i); return S_OK;
        case Kind::unsigned_integer: d = double(v.u); return S_OK;
        case Kind::real: case Kind::date: d = v.d; return S_OK;
        // Undoes the currency scale: a stored 12345 is 1.2345.
        case Kind::currency: d = double(v.i) / 10000; return S_OK;
        case Kind::text: {
            bool is_int;
            int64_t exact;
            return parse_number(v.text, d, is_int, exact) ? S_OK : DISP_E_TYPEMISMATCH;
        }
        // Null, error and object values have no number.
        default: return DISP_E_TYPEMISMATCH;
    }
}

// The value as an integer before the range check, reals rounded half to even; a value above
// INT64_MAX comes as *big (and *is_big set).
HRESULT integer_value(const Value& v, int64_t& value, uint64_t& big, bool& is_big) {
    is_big = false;
    if (v.kind == Kind::unsigned_integer) {
        big = v.u;
        is_big = true;
        return S_OK;
    }
    if (v.kind == Kind::integer || v.kind == Kind::boolean) {
        value = v.i;
        return S_OK;
    }
    if (v.kind == Kind::currency) {
        // Under the default rounding mode ties go to even: a stored 25000 is 2.5 and gives 2,
        // 35000 is 3.5 and gives 4.
        value = static_cast<int64_t>(std::nearbyint(double(v.i) / 10000));
        return S_OK;
    }
    if (v.kind == Kind::text) {
        double d;
        bool is_int = false;
        // Whole numbers in text bypass double, which would turn 9007199254740993 into
        // 9007199254740992. Fractions, exponents and numbers too big for int64_t go on to the
        // double path.
        if (parse_number(v.text, d, is_int, value) && is_int) return S_OK;
    }
    double d;
    HRESULT h = as_double(v, d);
    if (FAILED(h)) return h;
    d = std::nearbyint(d);
    // The limits are -2^63, which still fits, and 2^64, which no longer does. INT64_MAX and
    // UINT64_MAX have no exact double, hence the >= tests against the next power of two.
    if (d < -9.2233720368547758e18 || d >= 1.8446744073709552e19) return DISP_E_OVERFLOW;
    if (d >= 9.2233720368547758e18) {
        big = static_cast<uint64_t>(d);
        is_big = true;
        return S_OK;
    }
    value = static_cast<int64_t>(d);
    return S_OK;
}

// The value as an integer in [lo, hi].
HRESULT as_integer(const Value& v, int64_t lo, uint64_t hi, int64_t& i, uint64_t& u) {
    int64_t value = 0;
    uint64_t big = 0;
    bool is_big = false;
    HRESULT h = integer_value(v, value, big, is_big);
    if (FAILED(h)) return h;
    if (is_big) {
        if (big > hi) return DISP_E_OVERFLOW;
        u = big;
        // Filler: a value this large passes only with the VT_UI8 limit, and write_integer then
        // reads u.
        i = -1;
        return S_OK;
    }
    // The sign is tested before the cast, as a negative value would otherwise look huge. With the
    // VT_UI1 limits 0 and 255, both -1 and 300 overflow.
    if (value < lo || (value >= 0 && uint64_t(value) > hi)) return DISP_E_OVERFLOW;
    i = value;
    u = uint64_t(value);
    return S_OK;
}

HRESULT to_text(const Value& v, uint16_t flags, std::u16string& out) {
    char buf[32];
    switch (v.kind) {
        case Kind::empty: out.clear(); return S_OK;
        case Kind::integer: snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.i)); break;
        case Kind::unsigned_integer:
            snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.u));
            break;
        case Kind::real: out = format_double(v.d, 15); return S_OK;
        case Kind::currency: out = format_currency(v.i); return S_OK;
        case Kind::date: out = format_date(v.d); return out.empty() ? DISP_E_OVERFLOW : S_OK;
        case Kind::boolean:
            // Without VARIANT_ALPHABOOL a boolean is written as its number.
            out = flags & VARIANT_ALPHABOOL ? (v.i ? u"True" : u"False") : (v.i ? u"-1" : u"0");
            return S_OK;
        case Kind::text: out = v.text; return S_OK;
        default: return DISP_E_TYPEMISMATCH;
    }
    out = ascii16(buf);
    return S_OK;
}

HRESULT write_integer(const Value& v, VARTYPE vt, VARIANT& r) {
    struct Range {
        VARTYPE vt;
        int64_t lo;
        uint64_t hi;
    };
    // Limits for each integer target. A new type needs a row here, a case in convert and, unless
    // it is stored in bVal, a branch in the chain below, whose last else serves VT_UI1.
    static const Range ranges[] = {
        {VT_I1, INT8_MIN, INT8_MAX},       {VT_UI1, 0, UINT8_MAX},
        {VT_I2, INT16_MIN, INT16_MAX},     {VT_UI2, 0, UINT16_MAX},
        {VT_I4, INT32_MIN, INT32_MAX},     {VT_INT, INT32_MIN, INT32_MAX},
        {VT_UI4, 0, UINT32_MAX},           {VT_UINT, 0, UINT32_MAX},
        {VT_I8, INT64_MIN, INT64_MAX},     {VT_UI8, 0, UINT64_MAX},
    };
    for (const Range& range : ranges) {
        if (range.vt != vt) continue;
        int64_t i;
        uint64_t u;
        HRESULT h = as_integer(v, range.lo, range.hi, i, u);
        if (FAILED(h)) return h;
        // Set only after the range check, so r stays empty on failure.
        r.vt = vt;
        if (vt == VT_UI8)
            r.ullVal = u;
        else if (vt == VT_UI4 || vt == VT_UINT)
            r.ulVal = static_cast<uint32_t>(u);
        else if (vt == VT_I8)
            r.llVal = i;
        else if (vt == VT_I4 || vt == VT_INT)
            r.lVal = static_cast<int32_t>(i);
        else if (vt == VT_I2)
            r.iVal = static_cast<int16_t>(i);
        else if (vt == VT_UI2)
            r.uiVal = static_cast<uint16_t>(i);
        else if (vt == VT_I1)
            r.cVal = static_cast<int8_t>(i);
        else
            r.bVal = static_cast<uint8_t>(i);
        return S_OK;
    }
    return DISP_E_BADVARTYPE;
}

// r starts empty and gets its tag only on success. VariantChangeTypeEx relies on this: after a
// failure it drops the result without clearing it.
HRESULT convert(const Value& v, uint16_t flags, VARTYPE vt, VARIANT& r) {
    VariantInit(&r);
    if (v.kind == Kind::null) {
        if (vt == VT_NULL) r.vt = VT_NULL;
        return vt == VT_NULL || vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
    }
    // Everything can become empty, objects and errors included, so this comes before the refusals
    // below.
    if (vt == VT_EMPTY) return S_OK;
    if (v.kind == Kind::object && vt != VT_UNKNOWN && vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    if (v.kind == Kind::error && vt != VT_ERROR) return DISP_E_TYPEMISMATCH;
    switch (vt) {
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8:
        case VT_UI8: case VT_INT: case VT_UINT:
            return write_integer(v, vt, r);
        case VT_R4: case VT_R8: case VT_DATE: {
            double d;
            // Date forms are tried first, then a plain number: "1/2/2024" is a date, while "1.5"
            // is day 1 at noon.
            HRESULT h = v.kind == Kind::text && vt == VT_DATE
                            ? (parse_date(v.text, d) ? S_OK : as_double(v, d))
                            : as_double(v, d);
            if (FAILED(h)) return h;
            if (vt == VT_R4) {
                // Compared as double, before the narrowing; an infinite d is refused as well.
                if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
                r.fltVal = static_cast<float>(d);
            } else if (vt == VT_DATE) {
                DateParts p;
                // Just a range check: the parts are dropped and d keeps its full fraction.
                if (!date_to_parts(d, p)) return DISP_E_OVERFLOW;
                r.date = d;
            } else {
                r.dblVal = d;
            }
            r.vt = vt;
            return S_OK;
        }
        case VT_CY: {
            double d;
            if (v.kind == Kind::currency) {
                r.cyVal.int64 = v.i;
            } else {
                HRESULT h = as_double(v, d);
                if (FAILED(h)) return h;
                // Rounded to four decimals: 1.23456 becomes 12345.6 and is stored as 12346.
                d = std::nearbyint(d * 10000);
                if (std::fabs(d) >= 9.2233720368547758e18) return DISP_E_OVERFLOW;
                r.cyVal.int64 = static_cast<int64_t>(d);
            }
            r.vt = VT_CY;
            return S_OK;
        }
        case VT_BOOL: {
            bool value;
            if (v.kind == Kind::text && ieq(trim(v.text), "true")) {
                value = true;
            } else if (v.kind == Kind::text && ieq(trim(v.text), "false")) {
                value = false;
            } else {
                // Other texts must be numbers: "0" is false, "-1" is true and "yes" is a type
                // mismatch.
                double d;
                HRESULT h = as_double(v, d);
                if (FAILED(h)) return h;
                value = d != 0;
            }
            r.vt = VT_BOOL;
            r.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
        case VT_BSTR: {
            std::u16string text;
            HRESULT h = to_text(v, flags, text);
            if (FAILED(h)) return h;
            r.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
            if (!r.bstrVal) return E_OUTOFMEMORY;
            r.vt = VT_BSTR;
            return S_OK;
        }
        case VT_ERROR:
            if (v.kind != Kind::error) return DISP_E_TYPEMISMATCH;
            r.vt = VT_ERROR;
            r.scode = static_cast<HRESULT>(v.i);
            return S_OK;
        case VT_UNKNOWN: case VT_DISPATCH: {
            // Empty and a null object both become a null reference of the target type, with
            // nothing to query.
            if (v.kind == Kind::empty || (v.kind == Kind::object && !v.object)) {
                r.vt = vt;
                return S_OK;
            }
            if (v.kind != Kind::object) return DISP_E_TYPEMISMATCH;
            void* p = nullptr;
            // On success QueryInterface hands over a reference, which r then owns, so no AddRef
            // follows.
            HRESULT h = v.object->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
            if (FAILED(h)) return DISP_E_TYPEMISMATCH;
            r.vt = vt;
            r.punkVal = static_cast<IUnknown*>(p);
            return S_OK;
        }
        // A null source was handled at the top; no other value can become VT_NULL.
        case VT_NULL: return DISP_E_TYPEMISMATCH;
        default: return DISP_E_BADVARTYPE;
    }
}

}  // namespace

bool date_to_parts(DATE d, DateParts& p) {
    if (!std::isfinite(d) || d < -657434.0 || d >= 2958466.0) return false;
    double whole = std::trunc(d);
    // The fraction counts forward from the start of the day even for negative dates: -1.25 is
    // 29/12/1899 at 06:00, not 18:00 the day before.
    auto seconds = static_cast<int64_t>(std::nearbyint(std::fabs(d - whole) * 86400));
    auto day = static_cast<int64_t>(whole);
    // Rounding can fill the day: 1.999999 gives 86400 seconds and becomes day 2 at midnight.
    if (seconds >= 86400) seconds -= 86400, day += 1;
    civil_from_days(kDateBase + day, p.year, p.month, p.day);
    p.hour = static_cast<int>(seconds / 3600);
    p.minute = static_cast<int>(seconds / 60 % 60);
    p.second = static_cast<int>(seconds % 60);
    // Needed besides the first check, as that carry can move the last second of 9999 into year
    // 10000.
    return p.year >= 100 && p.year <= 9999;
}

bool date_from_parts(const DateParts& p, DATE& d) {
    // The order matters: the month is known to be valid before days_in_month uses it as an index.
    if (p.year < 100 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
        p.day > days_in_month(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
        p.minute > 59 || p.second < 0 || p.second > 59)
        return false;
    int64_t days = days_from_civil(p.year, unsigned(p.month), unsigned(p.day)) - kDateBase;
    double time = (p.hour * 3600 + p.minute * 60 + p.second) / 86400.0;
    // For days before the base the time is subtracted, the mirror of date_to_parts: day -1 at
    // 06:00 is -1.25.
    d = days >= 0 ? double(days) + time : double(days) - time;
    return true;
}

HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, uint16_t flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    // A private copy with the reference resolved, so dest may be src and the caller's value is not
    // altered by the conversion.
    VARIANT source;
    VariantInit(&source);
    HRESULT h = VariantCopyInd(&source, src);
    if (FAILED(h)) return h;
    VARIANT result;
    if (source.vt == vt) {
        // Same type: the copy itself becomes the result and its ownership moves along, so source
        // is not cleared here. Arrays can pass only this way.
        result = source;
    } else {
        Value value;
        h = read_value(source, value);
        if (SUCCEEDED(h)) h = convert(value, flags, vt, result);
        // Must follow convert, because value still borrows the text or object held by source.
        VariantClear(&source);
        if (FAILED(h)) return h;
    }
    // dest is cleared last, so a failed conversion leaves its old value in place.
    h = VariantClear(dest);
    if (FAILED(h)) {
        // dest could not be emptied, so the finished result has no owner and is freed here.
        VariantClear(&result);
        return h;
    }
    *dest = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt) {
    return VariantChangeTypeEx(dest, src, LOCALE_EN_GB, flags, vt);
}
