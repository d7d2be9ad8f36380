/*
 * Turns a descriptor text into typed columns, gives their buffers to ODBC and converts values on
 * the way in and out. XColList::Parse splits the descriptor and has XCol::Init choose the C type,
 * SQL type and buffer of each entry; BindAll then passes the addresses of buffer and indicator to
 * the owner's statement. From then on ODBC reads or writes that memory directly, and setters and
 * getters touch nothing but the buffer and the indicator, which also carries NULL. Columns must
 * therefore stay where they are, with their buffers alive, for as long as the statement may use
 * the binding.
 */
#include "store/xdb/xcol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/xdb/xdb.h"
#include "store/xdb/xstmt.h"

namespace {

// The shared buffer of the formatting getters.
char g_text[64];

// A decimal number at the start of text, or -1 when there is none.
long leading_number(const char* text) {
    // The check turns away the signs and blanks that strtol would accept: "20" gives 20, while
    // "-5" and an empty text give -1. Anything after the digits is ignored.
    if (*text < '0' || *text > '9') return -1;
    return strtol(text, nullptr, 10);
}

// Reads up to n numbers of at most the given digit counts, each after optional blanks, as
// sscanf("%2d%2d%4d%2d%2d%2d") does; returns how many were read.
int read_datetime(const char* text, int* out) {
    // The fields are day, month, year, hour, minute and second: "31122024235959" is read as 31,
    // 12, 2024, 23, 59, 59.
    static constexpr int widths[6] = {2, 2, 4, 2, 2, 2};
    int read = 0;
    for (int w : widths) {
        while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
               *text == '\v')
            ++text;
        // Taken before the sign, so a sign uses up one character of the field's width: "-12" in a
        // field of two is read as -1, and the 2 starts the next field.
        const char* start = text;
        bool negative = false;
        if (*text == '-' || *text == '+') {
            negative = *text == '-';
            ++text;
        }
        int value = 0, digits = 0;
        while (*text >= '0' && *text <= '9' && (text - start) < w) {
            value = value * 10 + (*text - '0');
            ++text;
            ++digits;
        }
        // The first field without a digit ends the reading, so "31122024" returns 3 and leaves the
        // other entries of out untouched.
        if (digits == 0) break;
        out[read++] = negative ? -value : value;
    }
    return read;
}

}  // namespace

// Frees the buffer and puts all fields back to their defaults, the name "unknown" included. A
// statement must not execute or fetch through a binding made before this call.
void XCol::Reset() {
    owned_.reset();
    *this = XCol{};
}

// Splits the entry at its first colon, so "id:u" is a column named id of type u, and ":u" is the
// same without a name. It then picks the types and the buffer by the type letter. A bad entry
// throws, possibly with some fields already set, which is why Parse drops the whole list on a
// failure.
void XCol::Init(XStmt* owner, int kind, const char* entry) {
    XDB_TRACE("XDB: XCol::Init(%s)", entry);
    owner_ = owner;
    kind_ = kind;
    const char* type;
    if (entry[0] == ':') {
        name_.clear();
        type = entry + 1;
    } else {
        const char* colon = strchr(entry, ':');
        if (!colon) throw XDBEx("cannot init XCol with '%s' - no columnType", entry);
        name_.assign(entry, colon - entry);
        type = colon + 1;
    }
    if (*type == 0) throw XDBEx("cannot init XCol with '%s' - empty columnType", entry);
    digits_ = 0;
    column_size_ = 0;
    buffer_ = nullptr;
    buffer_length_ = 0;
    // NULL is just the starting point: each type letter below sets its own indicator, so a column
    // set up successfully does not begin as NULL.
    indicator_ = SQL_NULL_DATA;
    owned_.reset();
    const char letter = type[0];
    // The number counts for the letters c, b and o alone. The integer, double and timestamp types
    // pay no attention to it, and d reads its two numbers itself.
    const long n = leading_number(type + 1);
    // Shared by the types that carry a length. Above 255 the long SQL type is used: c255 is
    // SQL_VARCHAR and c256 is SQL_LONGVARCHAR. The length is checked before the allocation, so a
    // missing or zero length never reaches it.
    auto sized = [&](int vk, SQLSMALLINT c, SQLSMALLINT sql, SQLSMALLINT sql_long, long bytes) {
        if (n <= 0) throw XDBEx("cannot init XCol with '%s' - incorrect length after %c", entry, letter);
        value_kind_ = vk;
        c_type_ = c;
        sql_type_ = n > 255 ? sql_long : sql;
        column_size_ = n;
        owned_ = std::make_unique<uint8_t[]>(bytes);
        memset(owned_.get(), 0, bytes);
        buffer_ = owned_.get();
        buffer_length_ = bytes;
    };
    switch (letter) {
        case 'c':
            // One byte more than the text for the terminator, so c20 gets 21 bytes.
            sized(XVAL_CHAR, SQL_C_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, n + 1);
            indicator_ = SQL_NTS;
            break;
        case 'b':
            // Binary data has no terminator, so the indicator has to carry its length.
            sized(XVAL_BINARY, SQL_C_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY, n);
            indicator_ = n;
            break;
        case 'o':
            // Two bytes per UTF-16 unit and two for the terminator: o20 gets 42 bytes.
            sized(XVAL_WIDE, SQL_C_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR, 2 * n + 2);
            indicator_ = SQL_NTS;
            break;
        case 'd': {
            // Something must stand on both sides of the point: "d10.2" passes, while "d10", "d.2"
            // and "d10." are refused.
            const char* point = strchr(type + 1, '.');
            if (!point || point == type + 1 || point[1] == 0)
                throw XDBEx("cannot init XCol with '%s' - incorrect N,M after d", entry);
            const long p = strtol(type + 1, nullptr, 10);
            const long s = strtol(point + 1, nullptr, 10);
            if (p <= 0) throw XDBEx("cannot init XCol with '%s' - zero columnSize", entry);
            value_kind_ = XVAL_DECIMAL;
            c_type_ = SQL_C_CHAR;
            sql_type_ = SQL_DECIMAL;
            column_size_ = p;
            digits_ = static_cast<SQLSMALLINT>(s);
            // The three extra bytes hold a sign, the decimal point and the terminator. For d10.2,
            // "-12345678.90" is 12 characters and fills the 13 bytes with its terminator.
            owned_ = std::make_unique<uint8_t[]>(p + 3);
            memset(owned_.get(), 0, p + 3);
            buffer_ = owned_.get();
            buffer_length_ = p + 3;
            indicator_ = p + 3;
            break;
        }
        case 'i':
        // Both integer types share one signed 32-bit field and differ in the C type told to ODBC.
        // An unsigned value above 2147483647 comes back negative from GetLong.
        case 'u':
            value_kind_ = XVAL_LONG;
            c_type_ = letter == 'i' ? SQL_C_LONG : SQL_C_ULONG;
            sql_type_ = SQL_INTEGER;
            // The buffer is a field of the column itself, so moving the column after Bind would
            // leave ODBC with a stale address. The double and timestamp types work the same way.
            buffer_ = &long_value_;
            indicator_ = 0;
            break;
        case 'r':
            value_kind_ = XVAL_DOUBLE;
            c_type_ = SQL_C_DOUBLE;
            sql_type_ = SQL_DOUBLE;
            buffer_ = &double_value_;
            indicator_ = 0;
            break;
        case 't':
            value_kind_ = XVAL_TIMESTAMP;
            c_type_ = SQL_C_TIMESTAMP;
            sql_type_ = SQL_TIMESTAMP;
            digits_ = 3;
            buffer_ = &timestamp_;
            // The size of SQL_TIMESTAMP_STRUCT: six 2-byte fields and a 4-byte fraction.
            indicator_ = 16;
            break;
        default:
            throw XDBEx("cannot init XCol with '%s' - unknown columnType", entry);
    }
}

// ODBC keeps the addresses, not the values: it writes result columns at each fetch and reads
// parameters at execution, so a parameter may be set after it is bound. The owner must already
// have a statement handle.
void XCol::Bind(SQLUSMALLINT number) {
    SQLHSTMT stmt = owner_->Handle();
    SQLRETURN rc;
    if (kind_ == XCOL_RESULT)
        rc = SQLBindCol(stmt, number, c_type_, buffer_, buffer_length_, &indicator_);
    else if (kind_ == XCOL_PARAM)
        rc = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, c_type_, sql_type_, column_size_,
                              digits_, buffer_, buffer_length_, &indicator_);
    else
        throw XDBEx("cannot Bind: incorrect XCol type %d", kind_);
    owner_->Db()->Check(rc, stmt);
}

// Converts text to the column's own kind. Integer, binary and wide columns refuse it and need
// their own setters.
void XCol::SetString(const char* text) {
    indicator_ = SQL_NTS;
    switch (value_kind_) {
        case XVAL_CHAR:
        case XVAL_DECIMAL: {
            // Cut to the buffer: no byte is written past it.
            const size_t n = strnlen(text, buffer_length_ - 1);
            // For c3 the limit is 3, so "abcdef" is stored as "abc" and its terminator takes the
            // fourth byte.
            memcpy(buffer_, text, n);
            static_cast<char*>(buffer_)[n] = 0;
            break;
        }
        case XVAL_DOUBLE:
            // Text that is not a number is stored as 0 without an error, as atof reports none.
            double_value_ = atof(text);
            break;
        case XVAL_TIMESTAMP: {
            // Empty text means NULL for a timestamp, whereas a character column stores it as an
            // empty string.
            if (*text == 0) {
                indicator_ = SQL_NULL_DATA;
                break;
            }
            int v[6] = {};
            const int n = read_datetime(text, v);
            // Either a date alone or a date with a full time is accepted. "3112202423" stops after
            // the hour, which makes four fields, and is refused.
            if (n != 6 && n != 3)
                throw XDBEx("XCol::SetString - incorrect DATETIME field value: '%s'", text);
            // Clearing the struct first sets the fraction to zero, and the time as well when just
            // a date was given.
            timestamp_ = {};
            timestamp_.day = static_cast<SQLUSMALLINT>(v[0]);
            timestamp_.month = static_cast<SQLUSMALLINT>(v[1]);
            timestamp_.year = static_cast<SQLSMALLINT>(v[2]);
            if (n == 6) {
                timestamp_.hour = static_cast<SQLUSMALLINT>(v[3]);
                timestamp_.minute = static_cast<SQLUSMALLINT>(v[4]);
                timestamp_.second = static_cast<SQLUSMALLINT>(v[5]);
            }
            indicator_ = 16;
            break;
        }
        default:
            throw XDBEx("XCol::SetString - incorrect valType %d", value_kind_);
    }
}

void XCol::SetUnicode(const char16_t* text) {
    if (value_kind_ != XVAL_WIDE) throw XDBEx("XCol::SetUnicode - incorrect valType %d", value_kind_);
    indicator_ = SQL_NTS;
    // Counted in UTF-16 units without the terminator: the 42 bytes of o20 give 21 - 1 = 20. Longer
    // text is cut there.
    const size_t room = buffer_length_ / 2 - 1;
    size_t n = 0;
    while (n < room && text[n])
        ++n;
    memcpy(buffer_, text, 2 * n);
    static_cast<char16_t*>(buffer_)[n] = 0;
}

void XCol::SetLong(int32_t value) {
    if (value_kind_ != XVAL_LONG) throw XDBEx("XCol::SetLong - incorrect valType %d", value_kind_);
    // Any value other than NULL would do for a fixed-size type. Setting it also ends an earlier
    // SetNull.
    indicator_ = 0;
    long_value_ = value;
}

void XCol::SetTime(const SQL_TIMESTAMP_STRUCT& value) {
    if (value_kind_ != XVAL_TIMESTAMP)
        throw XDBEx("XCol::SetTime - incorrect valType %d", value_kind_);
    indicator_ = 0;
    timestamp_ = value;
}

void XCol::SetBinary(const void* bytes, size_t n) {
    if (value_kind_ != XVAL_BINARY)
        throw XDBEx("XCol::SetBinary - incorrect valType %d", value_kind_);
    // Too many bytes are an error here, not cut as SetString does with text. Fewer are fine,
    // because the indicator tells ODBC how many count.
    if (static_cast<SQLLEN>(n) > buffer_length_)
        throw XDBEx("XCol::SetBinary - %zu bytes do not fit the buffer of %ld", n,
                    static_cast<long>(buffer_length_));
    memcpy(buffer_, bytes, n);
    indicator_ = static_cast<SQLLEN>(n);
}

void XCol::SetDouble(double value) {
    if (value_kind_ != XVAL_DOUBLE)
        throw XDBEx("XCol::SetDouble - incorrect valType %d", value_kind_);
    indicator_ = 0;
    double_value_ = value;
}

// The getters call this before touching the value, so a NULL raises an exception instead of
// passing for zero or an empty text.
void XCol::CheckNotNull(const char* call) const {
    if (indicator_ == SQL_NULL_DATA)
        throw XDBEx("attemp to %s from null column %s", call, name_.c_str());
}

const char* XCol::GetString() const {
    CheckNotNull("GetString");
    switch (value_kind_) {
        case XVAL_CHAR:
        case XVAL_DECIMAL:
            return static_cast<const char*>(buffer_);
        case XVAL_LONG:
            snprintf(g_text, sizeof g_text, "%d", long_value_);
            return g_text;
        case XVAL_DOUBLE:
            // %g keeps six significant digits, so 1234567 comes out as "1.23457e+06". Use
            // GetDouble where the exact value matters.
            snprintf(g_text, sizeof g_text, "%g", double_value_);
            return g_text;
        case XVAL_TIMESTAMP: {
            const SQL_TIMESTAMP_STRUCT& t = timestamp_;
            // Midnight of 1 January 1980 stands for an empty date and gives an empty text. Other
            // values give "31122024" at midnight and "31122024235959" otherwise, the two layouts
            // SetString reads back. The fraction is not shown.
            if (t.year == 1980 && t.month == 1 && t.day == 1 && t.hour == 0 && t.minute == 0 &&
                t.second == 0)
                g_text[0] = 0;
            else if (t.hour == 0 && t.minute == 0 && t.second == 0)
                snprintf(g_text, sizeof g_text, "%02d%02d%04d", t.day, t.month, t.year);
            else
                snprintf(g_text, sizeof g_text, "%02d%02d%04d%02d%02d%02d", t.day, t.month,
                         t.year, t.hour, t.minute, t.second);
            return g_text;
        }
        default:
            throw XDBEx("XCol::GetString - incorrect valType %d", value_kind_);
    }
}

const char16_t* XCol::GetUnicode() const {
    CheckNotNull("GetUnicode");
    if (value_kind_ != XVAL_WIDE) throw XDBEx("XCol::GetUnicode - incorrect valType %d", value_kind_);
    return static_cast<const char16_t*>(buffer_);
}

int32_t XCol::GetLong() const {
    CheckNotNull("GetLong");
    if (value_kind_ != XVAL_LONG) throw XDBEx("XCol::GetLong - incorrect valType %d", value_kind_);
    return long_value_;
}

void XCol::GetTime(SQL_TIMESTAMP_STRUCT* out) const {
    CheckNotNull("GetTime");
    if (value_kind_ != XVAL_TIMESTAMP)
        throw XDBEx("XCol::GetTime - incorrect valType %d", value_kind_);
    *out = timestamp_;
}

void XCol::GetBinary(void* out, size_t n) const {
    CheckNotNull("GetBinary");
    if (value_kind_ != XVAL_BINARY)
        throw XDBEx("XCol::GetBinary - incorrect valType %d", value_kind_);
    // Both limits are needed: after a fetch that cut the data, the indicator can hold the full
    // length. With a 10-byte value in a b4 column it is 10, yet just 4 bytes are in the buffer.
    if (static_cast<SQLLEN>(n) > indicator_ || static_cast<SQLLEN>(n) > buffer_length_)
        throw XDBEx("XCol::GetBinary - %zu bytes asked of the buffer of %ld holding %ld", n,
                    static_cast<long>(buffer_length_), static_cast<long>(indicator_));
    memcpy(out, buffer_, n);
}

double XCol::GetDouble() const {
    CheckNotNull("GetDouble");
    if (value_kind_ != XVAL_DOUBLE)
        throw XDBEx("XCol::GetDouble - incorrect valType %d", value_kind_);
    return double_value_;
}

void XColList::Clear() {
    cols_.reset();
    count_ = 0;
}

// Goes over the text twice, first to count the entries and then to set them up, so the array can
// be allocated once at its final size.
void XColList::Parse(int kind, const char* descriptor) {
    Clear();
    if (!descriptor) return;
    static constexpr const char* kSeparators = " \n\r\t,";
    int entries = 0;
    // Blanks and commas separate alike and runs of them count once, so "a:i, b:c10" has two
    // entries. An entry cannot hold a blank: "a : i" would be three.
    for (const char* p = descriptor + strspn(descriptor, kSeparators); *p;
         p += strspn(p, kSeparators)) {
        p += strcspn(p, kSeparators);
        ++entries;
    }
    try {
        if (entries > XCOL_MAX)
            throw XDBEx("too many cols in '%s' - %d allowed", descriptor, XCOL_MAX);
        // The columns own buffers that ODBC holds addresses of: allocated once, never moved.
        cols_ = std::make_unique<XCol[]>(entries);
        const char* p = descriptor;
        while (true) {
            p += strspn(p, kSeparators);
            if (*p == 0) break;
            const size_t n = strcspn(p, kSeparators);
            const std::string entry(p, n);
            // Init may throw, so the count goes up after it has succeeded.
            cols_[count_].Init(owner_, kind, entry.c_str());
            ++count_;
            p += n;
        }
    } catch (const XDBEx& ex) {
        // Printed without asking a trace switch. The list is then emptied, so no half-built set of
        // columns can be bound.
        ex.Report("cannot init XColList");
        Clear();
        throw;
    }
}

// ODBC numbers columns and parameters from 1. With first = 2, the list's column 0 is bound under
// number 3, behind two bound earlier.
void XColList::BindAll(int first) {
    for (int i = 0; i < count_; ++i)
        cols_[i].Bind(static_cast<SQLUSMALLINT>(first + i + 1));
}
