/*
 * Moves values between record fields and database columns, with one mapper object per field.
 * InitMappers must run first: it resolves the configured kind name of each field-type key to a
 * factory in g_slots, from which CreateMapper picks by slot_of. A TFieldMapperList builds its
 * mappers that way, and its order then fixes the descriptor, the column list text and the column
 * or parameter index of each field. Rows come in through ColumnToField and go out through
 * FieldToColumn, at the field's offset in the record.
 */
#include "store/nttbl/tfld.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bcd.h"
#include "common/dt.h"
#include "common/fatal.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/text.h"
#include "store/xdb/xstmt.h"

namespace {

// An unsigned integer field of 1, 2 or 4 bytes, zero-extended.
uint32_t read_uint(const uint8_t* field, uint32_t size) {
    // Starting from 0 clears the bytes that a 1- or 2-byte field does not cover, and memcpy allows
    // a field at an unaligned offset. The result relies on little-endian order: the bytes 34 12
    // read as 0x1234.
    uint32_t v = 0;
    memcpy(&v, field, size > 4 ? 4 : size);
    return v;
}
// The field's value, sign-extended for a signed field.
int64_t read_int(const field_desc* fd, const uint8_t* field) {
    const uint32_t v = read_uint(field, fd->size);
    // Returning before the switch keeps large unsigned values positive: four bytes of FF give
    // 4294967295 here, but -1 for FIELD_I.
    if (fd->type != FIELD_I) return v;
    switch (fd->size) {
        case 1: return static_cast<int8_t>(v);
        case 2: return static_cast<int16_t>(v);
        default: return static_cast<int32_t>(v);
    }
}
// The low bytes of v into the field's 1, 2 or 4 bytes.
void write_int(const field_desc* fd, uint8_t* field, uint32_t v) {
    // Higher bytes are dropped without a range check: 300 written to a 1-byte field leaves 44.
    memcpy(field, &v, fd->size > 4 ? 4 : fd->size);
}

// Packs the digit count into the upper 16 bits and the scale into the lower ones: 15 digits with
// scale 2 give 0x000F0002 before the sign flag. The flag follows the configured mapper kind, not
// fd->type.
bcd_prec precision(const field_desc* fd, bool is_signed) {
    return (fd->len << 16) | fd->scale | (is_signed ? BCD_SIGNED : 0);
}

// For 15 digits with scale 2 this gives "d15.2".
std::string decimal_type(const field_desc* fd) {
    return "d" + std::to_string(fd->len) + "." + std::to_string(fd->scale);
}

// Serves a field that is one bare character without a terminator, so FieldToColumn has to build a
// terminated string around it. Reading keeps just the first character of the column text.
class TMapperC1 : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "c1"; }
    void ColumnToField(const XCol& c, uint8_t* f) const override { f[0] = c.GetString()[0]; }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        const char text[2] = {static_cast<char>(f[0]), 0};
        c.SetString(text);
    }
};

// The field is a 4-byte count followed by the data. A count of 0 stands for NULL, so an empty
// value is written back as NULL too.
class TMapperBinary : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "b" + std::to_string(fd_->len); }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        // The whole data area is cleared first, so bytes past a short value never keep content
        // from an earlier record.
        memset(f + 4, 0, fd_->size - 4);
        uint32_t n = 0;
        if (!c.IsNull()) {
            // The column's own length is cut to the field's capacity: with len 8, a 3-byte value
            // gives n = 3 and a 20-byte value gives n = 8.
            n = static_cast<uint32_t>(std::min<SQLLEN>(fd_->len, c.Indicator()));
            c.GetBinary(f + 4, n);
        }
        memcpy(f, &n, 4);
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        // The count comes from the record, so it is capped at len again below before that many
        // bytes are taken from the field.
        const uint32_t n = read_uint(f, 4);
        if (n == 0)
            c.SetNull();
        else
            c.SetBinary(f + 4, std::min(n, fd_->len));
    }
};

class TMapperChar : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "c" + std::to_string(fd_->len); }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        // The limit is the field's full size, terminator included, not its len.
        text_ncopy(reinterpret_cast<char*>(f), c.GetString(), fd_->size);
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        c.SetString(reinterpret_cast<const char*>(f));
    }
};

// Maps NULL to the empty string and back, which makes the two indistinguishable once a record has
// been stored. Other values take the TMapperChar path.
class TMapperCharNull : public TMapperChar {
  public:
    using TMapperChar::TMapperChar;
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        if (c.IsNull())
            text_ncopy(reinterpret_cast<char*>(f), "", fd_->size);
        else
            TMapperChar::ColumnToField(c, f);
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        if (f[0] == 0)
            c.SetNull();
        else
            TMapperChar::FieldToColumn(f, c);
    }
};

// Carries packed decimals as decimal text, so no digit passes through binary floating point.
// Signed must suit the field, since it decides how both directions interpret the packed bytes.
template <bool Signed>
class TMapperBcdDecimal : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = decimal_type(fd_); }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        (void)bcd_from_text(f, precision(fd_, Signed), c.GetString());
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        char text[80];
        // The field's own scale is passed as the number of decimals, matching the scale that
        // GetColumnType declares.
        bcd_to_text(text, f, precision(fd_, Signed), static_cast<int>(fd_->scale), 0);
        c.SetString(text);
    }
};

// Carries packed decimals through a double, which holds about 15 to 17 significant digits; longer
// values may come back rounded.
template <bool Signed>
class TMapperBcdDouble : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "r"; }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        (void)bcd_from_double(f, precision(fd_, Signed), c.GetDouble());
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        // x starts at 0 because the conversion's result code is not examined before x is stored.
        double x = 0;
        (void)bcd_to_double(&x, f, precision(fd_, Signed));
        c.SetDouble(x);
    }
};

// Packed decimals as their bytes: exact, and byte order is value order (the form keys compare
// in), for databases whose decimal type keeps fewer digits than the schema's.
class TMapperBcdBinary : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "b" + std::to_string(fd_->size); }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        // Clearing first leaves zeros in the trailing bytes when the column holds fewer bytes than
        // the field.
        memset(f, 0, fd_->size);
        c.GetBinary(f, std::min<SQLLEN>(fd_->size, c.Indicator()));
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override { c.SetBinary(f, fd_->size); }
};

class TMapperIntInt : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = fd_->type == FIELD_U ? "u" : "i"; }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        // The cast keeps the bit pattern, so an unsigned 4-byte value survives the signed column:
        // 4000000000 goes out as -294967296 and comes back as 4000000000.
        write_int(fd_, f, static_cast<uint32_t>(c.GetLong()));
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        c.SetLong(static_cast<int32_t>(read_uint(f, fd_->size)));
    }
};

// Uses decimal text, whose ten digits are enough for the largest 32-bit unsigned value,
// 4294967295.
class TMapperIntDecimal : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "d10.0"; }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        // strtoll parses in 64 bits, so values above 2147483647 are not clamped where long has 32
        // bits. Parsing stops at the first character that is no digit, which also drops a trailing
        // ".0".
        write_int(fd_, f, static_cast<uint32_t>(strtoll(c.GetString(), nullptr, 10)));
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        char text[16];
        const uint32_t v = read_uint(f, fd_->size);
        snprintf(text, sizeof text, fd_->type == FIELD_U ? "%u" : "%d", v);
        c.SetString(text);
    }
};

// Through a double; only the field's own bytes are written.
class TMapperIntDouble : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "r"; }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        const double x = std::trunc(c.GetDouble());
        // Converting a double outside the int64_t range is undefined, so NaN, infinities and huge
        // values become 0. Going through int64_t also makes negatives well defined: -1.0 becomes
        // -1, then 0xFFFFFFFF, of which write_int keeps the field's bytes.
        const int64_t v = std::isfinite(x) && std::fabs(x) < 9.2e18 ? static_cast<int64_t>(x) : 0;
        write_int(fd_, f, static_cast<uint32_t>(v));
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        // read_int extends the sign first, so a 2-byte FF FF is sent as -1 for FIELD_I and as
        // 65535 for FIELD_U.
        c.SetDouble(static_cast<double>(read_int(fd_, f)));
    }
};

class TMapperDateTime : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "t"; }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        DATETIME dt;
        if (c.IsNull()) {
            // NULL becomes the cleared DATETIME; in the other direction, dt_is_null decides which
            // field values go out as NULL.
            dt_clear(&dt);
        } else {
            SQL_TIMESTAMP_STRUCT ts;
            c.GetTime(&ts);
            // ODBC counts the fraction in billionths of a second and DATETIME in hundredths:
            // 370000000 becomes 37. Anything finer is cut off, not rounded.
            dt = {static_cast<uint16_t>(ts.year), static_cast<uint8_t>(ts.month),
                  static_cast<uint8_t>(ts.day), static_cast<uint8_t>(ts.hour),
                  static_cast<uint8_t>(ts.minute), static_cast<uint8_t>(ts.second),
                  static_cast<uint8_t>(ts.fraction / 10000000)};
        }
        memcpy(f, &dt, sizeof dt);
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        DATETIME dt;
        // Copying into a local avoids reading a DATETIME in place at an offset that may not be
        // aligned for it.
        memcpy(&dt, f, sizeof dt);
        if (dt_is_null(&dt)) {
            c.SetNull();
            return;
        }
        const SQL_TIMESTAMP_STRUCT ts = {static_cast<SQLSMALLINT>(dt.year), dt.month, dt.day,
                                         dt.hour, dt.minute, dt.second,
                                         static_cast<SQLUINTEGER>(dt.hundredths) * 10000000};
        c.SetTime(ts);
    }
};

// Shared by sscanf and snprintf, so what is written can be parsed again. With a four-digit year
// the text has exactly the 22 characters of the "c22" column type, as in "2001/02/03 04:05:06.07".
constexpr const char* kDateTimeFormat = "%04d/%02d/%02d %02d:%02d:%02d.%02d";

// Keeps date and time as fixed-width text with the largest unit first, so comparing the strings
// also compares the times.
class TMapperDateTimeChar : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "c22"; }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        DATETIME dt;
        dt_clear(&dt);
        if (!c.IsNull()) {
            // Parts that do not parse stay 0.
            int v[7] = {};
            (void)sscanf(c.GetString(), kDateTimeFormat, &v[0], &v[1], &v[2], &v[3], &v[4],
                         &v[5], &v[6]);
            // The parsed parts are narrowed without a range check, so the text is expected to hold
            // what FieldToColumn wrote.
            dt = {static_cast<uint16_t>(v[0]), static_cast<uint8_t>(v[1]),
                  static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3]),
                  static_cast<uint8_t>(v[4]), static_cast<uint8_t>(v[5]),
                  static_cast<uint8_t>(v[6])};
        }
        memcpy(f, &dt, sizeof dt);
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        DATETIME dt;
        memcpy(&dt, f, sizeof dt);
        if (dt_is_null(&dt)) {
            c.SetNull();
            return;
        }
        char text[32];
        snprintf(text, sizeof text, kDateTimeFormat, dt.year, dt.month, dt.day, dt.hour,
                 dt.minute, dt.second, dt.hundredths);
        c.SetString(text);
    }
};

// Stores terminated text as raw bytes, without the terminator. An empty text is written as NULL,
// and NULL is read as an empty text.
class TMapperTextBinary : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "b" + std::to_string(fd_->len); }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        text_ncopy(reinterpret_cast<char*>(f), "", fd_->size);
        if (c.IsNull()) return;
        // The terminator keeps its byte.
        c.GetBinary(f, std::min<SQLLEN>(c.Indicator(), fd_->size - 1));
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        // strnlen stops at the field's end, so a field filled without a terminator is not read
        // past its last byte.
        const size_t n = strnlen(reinterpret_cast<const char*>(f), fd_->size);
        if (n == 0)
            c.SetNull();
        else
            c.SetBinary(f, std::min<size_t>(n, fd_->len));
    }
};

// Counts the 16-bit units before the first zero unit, never looking past size. Both bytes must be
// 0 to stop, since one zero byte is normal: 41 00 42 00 00 00 gives 2. Working on bytes also
// avoids any alignment demand on the field.
size_t wide_units(const uint8_t* f, uint32_t size) {
    size_t n = 0;
    while (2 * n + 1 < size && (f[2 * n] || f[2 * n + 1]))
        ++n;
    return n;
}

// Stores 16-bit text as raw bytes together with its terminating zero unit, hence a column type
// sized by the field's bytes instead of its len.
class TMapperUnicodeBinary : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "b" + std::to_string(fd_->size); }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        memset(f, 0, fd_->size);
        if (c.IsNull()) return;
        // The last two bytes are held back, so the text stays terminated by the cleared unit even
        // if the column fills the field.
        c.GetBinary(f, std::min<SQLLEN>(c.Indicator(), fd_->size - 2));
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        const size_t n = wide_units(f, fd_->size);
        if (n == 0)
            c.SetNull();
        else
            c.SetBinary(f, std::min<size_t>(2 * n + 2, fd_->size));
    }
};

// Passes 16-bit text through a local buffer of 4096 units plus terminator, as the field's bytes
// may not be aligned for char16_t. Longer text is cut to that size in both directions.
class TMapperUnicode : public TMapper {
  public:
    using TMapper::TMapper;
    void GetColumnType(std::string& t) const override { t = "o" + std::to_string(fd_->size); }
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        char16_t text[4097];
        wide_ncopy(text, c.GetUnicode(), std::min<size_t>(fd_->len + 1, 4097));
        // Clearing after the copy into text leaves zeros behind the new value, including its
        // terminator, because the memcpy below moves the units alone.
        memset(f, 0, fd_->size);
        memcpy(f, text, 2 * wide_len(text));
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        char16_t text[4097] = {};
        // Stopping 2 bytes short of the buffer's end keeps its last unit at the initial 0, so text
        // is terminated even at full length.
        memcpy(text, f, std::min<size_t>(2 * wide_units(f, fd_->size), sizeof text - 2));
        c.SetUnicode(text);
    }
};

// Adds the mapping between NULL and empty text to TMapperUnicode, as TMapperCharNull does for
// TMapperChar.
class TMapperUnicodeNull : public TMapperUnicode {
  public:
    using TMapperUnicode::TMapperUnicode;
    void ColumnToField(const XCol& c, uint8_t* f) const override {
        if (c.IsNull())
            memset(f, 0, fd_->size);
        else
            TMapperUnicode::ColumnToField(c, f);
    }
    void FieldToColumn(const uint8_t* f, XCol& c) const override {
        if (wide_units(f, fd_->size) == 0)
            c.SetNull();
        else
            TMapperUnicode::FieldToColumn(f, c);
    }
};

// Gives each mapper class a plain function of the TMapperFactory type, since a constructor's
// address cannot be put into a table.
template <class M>
std::unique_ptr<TMapper> make(const field_desc* fd) {
    return std::make_unique<M>(fd);
}

struct Kind {
    const char* name;
    TMapperFactory factory;
};
// The names are the exact, case-sensitive spellings accepted in the configuration. Nothing checks
// that a kind suits the field type it is configured for.
constexpr Kind kKinds[] = {
    {"c1", make<TMapperC1>},
    {"binary", make<TMapperBinary>},
    {"char", make<TMapperChar>},
    {"char_null", make<TMapperCharNull>},
    {"ubcd_decimal", make<TMapperBcdDecimal<false>>},
    {"ubcd_double", make<TMapperBcdDouble<false>>},
    {"sbcd_decimal", make<TMapperBcdDecimal<true>>},
    {"sbcd_double", make<TMapperBcdDouble<true>>},
    {"bcd_binary", make<TMapperBcdBinary>},
    {"int_int", make<TMapperIntInt>},
    {"int_decimal", make<TMapperIntDecimal>},
    {"int_double", make<TMapperIntDouble>},
    {"datetime", make<TMapperDateTime>},
    {"datetime_char", make<TMapperDateTimeChar>},
    {"text_binary", make<TMapperTextBinary>},
    {"unicode_binary", make<TMapperUnicodeBinary>},
    {"unicode", make<TMapperUnicode>},
    {"unicode_null", make<TMapperUnicodeNull>},
};

// The positions are the slot numbers that slot_of returns, so both must change together. For
// example, a 2-byte FIELD_I gives by_length(9) = 10, and entry 10 is "i2".
constexpr const char* kSlotKeys[] = {"a",  "b",  "c",  "c_long", "d",  "s", "u4",    "u2",
                                     "u1", "i4", "i2", "i1",     "t", "o", "o_long"};
constexpr int kSlots = std::size(kSlotKeys);
// Null until InitMappers fills it, which is how CreateMapper notices a slot without a mapper.
TMapperFactory g_slots[kSlots];

// The slot of a field, or -1.
int slot_of(const field_desc* fd) {
    // Expects the 4-, 2- and 1-byte slots of a type to lie side by side in that order; four is the
    // first of them.
    auto by_length = [&](int four) {
        switch (fd->len) {
            case 4: return four;
            case 2: return four + 1;
            case 1: return four + 2;
            default: return -1;
        }
    };
    switch (fd->type) {
        case FIELD_A: return 0;
        case FIELD_B: return 1;
        case FIELD_C:
        // Lengths up to 255 use the ordinary slot and longer ones the long slot, so the two can be
        // configured with different kinds.
        case FIELD_W: return fd->len > 255 ? 3 : 2;
        case FIELD_D: return 4;
        case FIELD_S: return 5;
        case FIELD_U: return by_length(6);
        case FIELD_I: return by_length(9);
        case FIELD_T: return 12;
        case FIELD_O: return fd->len > 255 ? 14 : 13;
        default: return -1;
    }
}

}  // namespace

// Stops at the first bad key. Slots before it already hold their new factories, while the later
// ones keep what they had.
core_result InitMappers() {
    for (int i = 0; i < kSlots; ++i) {
        char name[64];
        const core_result rc = ini_get_string(name, sizeof name, "db/fields", kSlotKeys[i], "");
        if (rc != CORE_OK)
            return log_error(rc, "cannot get mapperName for field type '%s'", kSlotKeys[i]);
        const Kind* kind = nullptr;
        for (const Kind& k : kKinds)
            if (strcmp(k.name, name) == 0) kind = &k;
        if (!kind) {
            log_printf("tfld: cannot find mapper '%s' for field type '%s'\n", name, kSlotKeys[i]);
            return ERR_INVALID_PARAM;
        }
        g_slots[i] = kind->factory;
    }
    return CORE_OK;
}

// The mapper keeps the fd pointer, so the descriptor must outlive it.
std::unique_ptr<TMapper> CreateMapper(const field_desc* fd) {
    const int slot = slot_of(fd);
    if (slot < 0 || !g_slots[slot]) {
        log_printf("TMapper: cannot create constructor for field '%s'; type '%c'\n", fd->name,
                   static_cast<char>(fd->type));
        fatal_stop("no mapper for the field '%s' of type '%c'", fd->name,
                   static_cast<char>(fd->type));
    }
    return g_slots[slot](fd);
}

void TFieldMapperList::BuildAll(const field_desc* fields) {
    mappers_.clear();
    // The array ends at the entry whose name is null. Each mapper points into the array, which
    // must therefore outlive this list.
    for (const field_desc* f = fields; f->name; ++f)
        mappers_.emplace_back(f);
    RebuildDescriptor();
}

void TFieldMapperList::BuildKey(const field_desc* fields, const index_desc* index) {
    mappers_.clear();
    // The column list ends at a negative field number or, when it is full, at INDEX_MAX_COLUMNS.
    // An index on fields 2 and 0 gives the list order 2, 0.
    for (int i = 0; i < INDEX_MAX_COLUMNS && index->fields[i] >= 0; ++i)
        mappers_.emplace_back(&fields[index->fields[i]]);
    RebuildDescriptor();
}

void TFieldMapperList::BuildNonKey(const field_desc* fields, const index_desc* index) {
    mappers_.clear();
    // With four fields and an index on 2 and 0, this leaves 1 and 3. Together with BuildKey's
    // list, every field is then covered exactly once.
    for (int n = 0; fields[n].name; ++n) {
        bool key = false;
        for (int i = 0; i < INDEX_MAX_COLUMNS && index->fields[i] >= 0; ++i)
            key = key || index->fields[i] == n;
        if (!key) mappers_.emplace_back(&fields[n]);
    }
    RebuildDescriptor();
}

// Has to follow every change of mappers_, because Descriptor returns the stored text without
// recomputing it.
void TFieldMapperList::RebuildDescriptor() {
    descriptor_.clear();
    std::string type;
    for (const TFieldMapper& m : mappers_) {
        m.mapper->GetColumnType(type);
        if (!descriptor_.empty()) descriptor_ += ", ";
        descriptor_ += std::string(m.fd->name) + ":" + type;
    }
}

// For fields id and name, an empty prefix, suffix " = ?" and separator " AND " give "id = ? AND
// name = ?". Prefix "?" without names and with separator ", " gives "?, ?". An empty list gives an
// empty string.
std::string TFieldMapperList::ColumnList(const char* prefix, const char* suffix,
                                         const char* separator, bool with_names) const {
    std::string out;
    for (size_t i = 0; i < mappers_.size(); ++i) {
        if (i) out += separator;
        out += prefix;
        if (with_names) out += mappers_[i].fd->name;
        out += suffix;
    }
    return out;
}

// The query must select its columns in this list's order, starting at column 0. Record bytes
// outside the listed fields are left untouched.
void TFieldMapperList::ReadRow(XSelectQuery& query, uint8_t* rec) const {
    for (size_t i = 0; i < mappers_.size(); ++i)
        mappers_[i].mapper->ColumnToField(query.Cols()[static_cast<int>(i)],
                                          rec + mappers_[i].fd->offset);
}

void TFieldMapperList::BindParams(const uint8_t* rec, XQuery& query, int first) const {
    BindParams(rec, query.Params(), first);
}

// The offset first lets two lists share one statement: after a list of three fields bound at 0, a
// key list is bound at 3.
void TFieldMapperList::BindParams(const uint8_t* rec, XColList& params, int first) const {
    for (size_t i = 0; i < mappers_.size(); ++i)
        mappers_[i].mapper->FieldToColumn(rec + mappers_[i].fd->offset,
                                          params[first + static_cast<int>(i)]);
}

void TFieldMapperList::WriteColumns(const uint8_t* rec, XSelectQuery& query, int first) const {
    for (size_t i = 0; i < mappers_.size(); ++i)
        mappers_[i].mapper->FieldToColumn(rec + mappers_[i].fd->offset,
                                          query.Cols()[first + static_cast<int>(i)]);
}
