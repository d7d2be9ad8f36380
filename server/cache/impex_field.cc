// The import's field conversions: a file column's value into a table field of any type, and a
// field's value text for fields that no file column feeds.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "common/bcd.h"
#include "common/dt.h"
#include "common/sys.h"
#include "common/text.h"
#include "platform/os/codepage.h"
#include "server/cache/impex_detail.h"

namespace {

// Builds the precision of file columns and table fields alike; FIELD_S differs from FIELD_D only
// in the last argument.
bcd_prec prec_of(uint8_t type, uint32_t len, uint32_t scale) {
    return bcd_make_prec(len, scale, type == FIELD_S);
}

// A decimal column's digits and scale as the decimal routines accept them.
bool valid_decimal(const impex_column& col) {
    // At least one digit must stand before the decimal point: 5 digits with scale 4 pass, 5 with
    // scale 5 do not.
    return col.len >= 1 && col.len <= BCD_MAX_DIGITS && col.scale < col.len;
}

bool is_text(uint32_t type) {
    return type == FIELD_C || type == FIELD_W;
}

bool is_integer(uint32_t type) {
    return type == FIELD_I || type == FIELD_U;
}

bool integer_len(uint32_t len) {
    // Checked for the column before reading, since read_integer takes any other length for 4, and
    // for the field before storing, since the source value has only four bytes.
    return len == 1 || len == 2 || len == 4;
}

// The field's type's empty value: a blank, decimal zero, the null date-time, or zero bytes.
void set_empty(const field_desc* f, uint8_t* field) {
    // The whole field is cleared first, so nothing of an earlier value stays behind a shorter one.
    // A decimal zero is then written by bcd_zero under the field's own precision.
    memset(field, 0, f->size);
    if (f->type == FIELD_A) field[0] = ' ';
    if (f->type == FIELD_D || f->type == FIELD_S)
        bcd_zero(field, prec_of(f->type, f->len, f->scale));
}

void store_integer(const field_desc* f, uint8_t* field, uint32_t v) {
    memset(field, 0, f->size);
    // A value too large for the field is cut without an error: 300 (0x12C) stored in a one-byte
    // field becomes 0x2C, which is 44.
    memcpy(field, &v, f->len);  // the low bytes, little-endian
}

// A UTF-16 text of the message body (any alignment), unit by unit.
char16_t unit_at(const char16_t* text, size_t i) {
    char16_t unit;
    // Going through memcpy avoids a 16-bit load from an odd address.
    memcpy(&unit, reinterpret_cast<const uint8_t*>(text) + 2 * i, sizeof unit);
    return unit;
}

// Reads an integer column as 32 bits: signed columns sign-extended, unsigned zero-extended.
core_result read_integer(COREMSG* msg, const impex_column& col, uint32_t* v) {
    // The byte 0xFF becomes 0xFFFFFFFF from a FIELD_I column but 255 from a FIELD_U one. That way
    // a signed -1 is still -1 when it is stored in a wider field.
    core_result rc = CORE_OK;
    if (col.len == 1) {
        uint8_t b = 0;
        rc = msg_parse(msg, "1", &b);
        *v = col.type == FIELD_I ? static_cast<uint32_t>(static_cast<int8_t>(b)) : b;
    } else if (col.len == 2) {
        uint16_t h = 0;
        rc = msg_parse(msg, "2", &h);
        *v = col.type == FIELD_I ? static_cast<uint32_t>(static_cast<int16_t>(h)) : h;
    } else {
        rc = msg_parse(msg, "4", v);
    }
    return rc;
}

// Stores a narrow text in a text, UTF-16 or single-character field. Unlike impex_set_default, it
// reports no error for a text too long for a C or W field.
core_result text_into(const field_desc* f, uint8_t* field, const char* text, unsigned codepage) {
    if (is_text(f->type)) {
        text_ncopy(reinterpret_cast<char*>(field), text, f->size);
        return CORE_OK;
    }
    if (f->type == FIELD_O) {
        memset(field, 0, f->size);
        const size_t n = strlen(text);
        // An empty text is finished here: the cleared field already is its UTF-16 form.
        if (n == 0) return CORE_OK;
        // At most f->len units are written, and those not reached stay zero from the memset. The
        // codec reports failure as (size_t)-1.
        const size_t units =
            os_codepage_to_utf16(codepage, text, n, reinterpret_cast<char16_t*>(field), f->len);
        return units == static_cast<size_t>(-1) ? ERR_INVALID_PARAM : CORE_OK;
    }
    if (f->type == FIELD_A) {
        // Only a text of at most one character fits. An empty one becomes the same blank that
        // set_empty writes.
        if (text[0] && text[1]) return ERR_INVALID_PARAM;
        field[0] = text[0] ? static_cast<uint8_t>(text[0]) : ' ';
        return CORE_OK;
    }
    return ERR_INVALID_PARAM;
}

// Reads col's value and converts it into f's field. ERR_INVALID_PARAM for a pair without
// conversion (the value is then still read when its form is known).
core_result convert(COREMSG* msg, const impex_column& col, const field_desc* f, uint8_t* field,
                    unsigned codepage) {
    // Zero stands for a value to be dropped. Each case reads its value and returns on a null f
    // before it looks at to or field, which leaves the message at the next column.
    const uint32_t to = f ? static_cast<uint32_t>(f->type) : 0u;
    switch (col.type) {
        case FIELD_A: {
            uint8_t b = 0;
            core_result rc = msg_parse(msg, "1", &b);
            if (rc != CORE_OK || !f) return rc;
            if (to == FIELD_A) {
                field[0] = b;
                return CORE_OK;
            }
            if (!is_text(to)) return ERR_INVALID_PARAM;
            const char text[2] = {static_cast<char>(b), 0};
            return text_into(f, field, text, codepage);
        }
        case FIELD_B: {
            const void* data = nullptr;
            uint32_t n = 0;
            core_result rc = msg_parse(msg, "d", &data, &n);
            if (rc != CORE_OK || !f) return rc;
            // The field holds a 32-bit byte count followed by the data. Requiring room for the
            // count keeps the subtraction in the next step from wrapping.
            if (to != FIELD_B || f->size < sizeof n) return ERR_INVALID_PARAM;
            // Data that does not fit is cut without an error: 10 bytes into a field with len 8 and
            // size 12 give min(10, 8, 12 - 4) = 8, and 8 is the count stored.
            n = std::min({n, f->len, static_cast<uint32_t>(f->size - sizeof n)});
            memset(field, 0, f->size);
            memcpy(field, &n, sizeof n);
            memcpy(field + sizeof n, data, n);
            return CORE_OK;
        }
        case FIELD_C:
        case FIELD_W: {
            const char* text = nullptr;
            core_result rc = msg_parse(msg, "c", &text);
            if (rc != CORE_OK || !f) return rc;
            return text_into(f, field, text, codepage);
        }
        case FIELD_D:
        case FIELD_S: {
            // The value's bytes are read even under an unusable precision, so that the
            // columns after it are read from their place.
            const void* data = nullptr;
            // Two digits share a byte and an odd count rounds up, so 5 digits and 6 digits both
            // take 3 bytes. The 64-bit sum keeps a column length of 0xFFFFFFFF from wrapping to 0.
            const auto size = static_cast<uint32_t>((uint64_t{col.len} + 1) / 2);
            core_result rc = msg_parse(msg, "%", &data, size);
            if (rc != CORE_OK) return rc;
            // The file's length and scale must pass before a precision is built from them.
            if (!valid_decimal(col)) return ERR_INVALID_PARAM;
            if (!f) return CORE_OK;
            if (to != FIELD_D && to != FIELD_S) return ERR_INVALID_PARAM;
            const auto* value = static_cast<const uint8_t*>(data);
            const bcd_prec from = prec_of(col.type, col.len, col.scale);
            // The digits come straight from the file, so they are checked before the conversion
            // works on them.
            if (bcd_check(value, from) != CORE_OK) return ERR_INVALID_PARAM;
            return bcd_convert(field, prec_of(f->type, f->len, f->scale), value, from);
        }
        case FIELD_I:
        case FIELD_U: {
            // With any other length the value's extent is unknown, so nothing is read and the
            // message does not move.
            if (!integer_len(col.len)) return ERR_INVALID_PARAM;
            uint32_t v = 0;
            core_result rc = read_integer(msg, col, &v);
            if (rc != CORE_OK || !f) return rc;
            // Signed and unsigned fields take the same 32-bit pattern, of which store_integer
            // keeps the low f->len bytes. An unsigned 200 put into a one-byte signed field
            // therefore reads back as -56.
            if (is_integer(to) && integer_len(f->len)) {
                store_integer(f, field, v);
                return CORE_OK;
            }
            if (!is_text(to)) return ERR_INVALID_PARAM;
            // The longest text, "-2147483648", needs 12 bytes with its terminator.
            char text[16];
            // A signed column keeps its sign in the text.
            if (col.type == FIELD_I)
                snprintf(text, sizeof text, "%" PRId32, static_cast<int32_t>(v));
            else
                snprintf(text, sizeof text, "%" PRIu32, v);
            return text_into(f, field, text, codepage);
        }
        case FIELD_O: {
            const char16_t* text = nullptr;
            core_result rc = msg_parse(msg, "o", &text);
            if (rc != CORE_OK || !f) return rc;
            memset(field, 0, f->size);
            if (to == FIELD_O) {
                auto* out = reinterpret_cast<char16_t*>(field);
                // Copying stops at the text's zero unit, since the message may end there, or after
                // f->len units. The memset above has already zeroed the rest.
                for (size_t i = 0; i < f->len && unit_at(text, i); ++i)
                    out[i] = unit_at(text, i);
                return CORE_OK;
            }
            if (!is_text(to)) return ERR_INVALID_PARAM;
            for (size_t i = 0; i < f->len && unit_at(text, i); ++i) {
                const char16_t unit = unit_at(text, i);
                // Only ASCII survives this direction, and codepage is not used: "A" followed by
                // U+00E9 becomes "A?". A character stored as a surrogate pair gives two question
                // marks.
                field[i] = unit < 0x80 ? static_cast<uint8_t>(unit) : '?';
            }
            return CORE_OK;
        }
        case FIELD_T: {
            DATETIME dt{};
            // Parsing into a local and copying its bytes makes no demand on the field's alignment
            // within the record.
            core_result rc = msg_parse(msg, "t", &dt);
            if (rc != CORE_OK || !f) return rc;
            if (to != FIELD_T) return ERR_INVALID_PARAM;
            memcpy(field, &dt, sizeof dt);
            return CORE_OK;
        }
        default:
            // The form of an unknown type's value is not known, so the message stays where it was.
            return ERR_INVALID_PARAM;
    }
}

}  // namespace

core_result impex_load_field(COREMSG* msg, const impex_column& col, const field_desc* f,
                             uint8_t* rec, unsigned codepage) {
    uint8_t* field = f ? rec + f->offset : nullptr;
    const core_result rc = convert(msg, col, f, field, codepage);
    // A failed conversion may already have changed the field: a UTF-16 column clears it before
    // finding that the target type does not fit. Writing the empty value last gives, for example,
    // a FIELD_A field its blank instead of a zero byte.
    if (rc != CORE_OK && f) set_empty(f, field);
    return rc;
}

core_result impex_set_default(const field_desc* f, uint8_t* rec, const char* value) {
    uint8_t* field = rec + f->offset;
    // Null and "" differ. Null asks for the empty value and succeeds, while "" goes through the
    // type's own conversion: FIELD_A then gets a zero byte rather than a blank, and an integer
    // gets 0, both with ERR_INVALID_PARAM.
    if (!value) {
        set_empty(f, field);
        return CORE_OK;
    }
    // A whole number, read like strtol and strtoul read it.
    auto whole = [value](bool is_signed, uint32_t* out) {
        // True only when at least one digit was read and nothing follows the number. Leading
        // blanks and a sign are accepted, and out is set even on refusal: "12x" gives 12 and
        // false.
        char* end = nullptr;
        *out = is_signed ? static_cast<uint32_t>(strtol(value, &end, 10))
                         : static_cast<uint32_t>(strtoul(value, &end, 10));
        return end != value && *end == '\0';
    };
    core_result rc = CORE_OK;
    switch (f->type) {
        case FIELD_A:
            // The first character is stored before the length is judged, so "ab" leaves 'a' in the
            // field along with the error.
            field[0] = static_cast<uint8_t>(value[0]);
            if (value[0] == '\0' || value[1] != '\0') rc = ERR_INVALID_PARAM;
            break;
        case FIELD_B:
            memset(field, 0, f->size);
            memcpy(field, value, std::min(strlen(value), static_cast<size_t>(f->size)));
            break;
        case FIELD_C:
        case FIELD_W: {
            auto* text = reinterpret_cast<char*>(field);
            text_ncopy(text, value, f->size);
            // The check sees the text as cut to the field. If it fails, the field is cleared and
            // that code wins over ERR_OVERFLOW. Otherwise the cut text stays: with size 10, nine
            // characters fit, and a tenth returns ERR_OVERFLOW.
            rc = f->type == FIELD_C ? text_check_c(text, f->size) : text_check_w(text, f->size);
            if (rc != CORE_OK) memset(field, 0, f->size);
            if (rc == CORE_OK && strlen(value) >= f->size) rc = ERR_OVERFLOW;
            break;
        }
        case FIELD_D:
        case FIELD_S:
            rc = bcd_from_text(field, prec_of(f->type, f->len, f->scale), value);
            break;
        case FIELD_I:
        case FIELD_U: {
            uint32_t v = 0;
            if (!whole(f->type == FIELD_I, &v)) rc = ERR_INVALID_PARAM;
            // The number is stored even when the text was refused, so the field holds the leading
            // digits' value, or 0 if there were none.
            store_integer(f, field, v);
            break;
        }
        case FIELD_O: {
            memset(field, 0, f->size);
            // The buffer has one unit more than f->len for the terminator, and all of it is
            // copied, so the field's size must cover len + 1 units. A refused text leaves the
            // field zeroed.
            std::vector<char16_t> wide(f->len + 1);
            if (text_to_wide(value, wide.data(), wide.size()))
                memcpy(field, wide.data(), wide.size() * sizeof(char16_t));
            else
                rc = ERR_INVALID_PARAM;
            break;
        }
        case FIELD_T: {
            DATETIME dt{};
            // dt starts out zeroed and is copied whatever the result, so the field is overwritten
            // on failure too.
            rc = dt_from_text(&dt, value);
            memcpy(field, &dt, sizeof dt);
            break;
        }
        default:
            // Types without a text form are zeroed, and the call still reports success.
            memset(field, 0, f->size);
            break;
    }
    return rc;
}
