#include "common/typed.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "common/bcd.h"
#include "common/dt.h"
#include "common/fmt.h"
#include "common/sys.h"
#include "common/text.h"

namespace {

// Size queries of msg_parse_text: the buffer a text of the type needs at most.
constexpr uint32_t kCharNeed = 2;       // a: the character and the terminator
constexpr uint32_t kIntegerNeed = 12;   // "-2147483648" and the terminator
constexpr uint32_t kDateTimeNeed = 23;  // "YYYY/MM/DD hh:mm:ss.cc" and the terminator
constexpr uint32_t kDecimalNeed = 67;   // sign, 64 digits, point and the terminator

// Only this many characters of a decimal's text count.
constexpr size_t kDecimalTextMax = 66;

// A typespec taken apart: the letter and the numbers after it.
struct TypeSpec {
    char letter;
    uint32_t size;   // N of cN, wN, oN; the width of iN, uN; the digits P of dP.S, sP.S
    uint32_t scale;  // S of dP.S, sP.S
};

// Reads a decimal number at *p, saturating at INT_MAX (so that N + 3 cannot wrap), and moves *p
// past it. No digits give 0.
uint32_t read_number(const char** p) {
    uint32_t n = 0;
    for (; **p >= '0' && **p <= '9'; ++*p)
        n = std::min<uint32_t>(n * 10 + (**p - '0'), INT_MAX);
    return n;
}

TypeSpec parse_typespec(const char* typespec) {
    TypeSpec spec{typespec[0], 0, 0};
    if (spec.letter == '\0') return spec;
    const char* p = typespec + 1;
    spec.size = read_number(&p);
    if ((spec.letter == 'd' || spec.letter == 's') && *p == '.') {
        ++p;
        spec.scale = read_number(&p);
    }
    return spec;
}

// The bcd_prec of a decimal typespec, or 0 when its digits or scale are out of range.
bcd_prec decimal_prec(const TypeSpec& spec) {
    if (spec.size == 0 || spec.size > BCD_MAX_DIGITS || spec.scale >= spec.size) return 0;
    return bcd_make_prec(spec.size, spec.scale, spec.letter == 's');
}

// Reads a text as a signed 32-bit decimal number: leading white space, one sign, then digits up
// to the first other character; the value saturates; no digits give 0.
int32_t read_int32(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = std::min<int64_t>(value * 10 + (*p - '0'), int64_t{INT32_MAX} + 1);
    }
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// A UTF-16 work buffer from mem_realloc.
struct WideRelease {
    void operator()(char16_t* w) const { mem_realloc(w, 0); }
};
using WideBuffer = std::unique_ptr<char16_t, WideRelease>;

bool all_printable(const char* text, size_t n) {
    return std::all_of(text, text + n, [](char ch) {
        return char_is_printable(static_cast<unsigned char>(ch)) != 0;
    });
}

// The letters of the typespecs that name a field.
bool is_field_letter(char letter) {
    return letter != '\0' && strchr("acwoiutds", letter) != nullptr;
}

// Appends the low 1, 2 or 4 bytes of value; another width appends nothing.
core_result compose_integer(COREMSG* msg, uint32_t width, uint32_t value) {
    if (width != 1 && width != 2 && width != 4) return CORE_OK;
    const char code[2] = {static_cast<char>('0' + width), '\0'};
    return msg_compose(msg, layout_unchecked(code), value);
}

// Converts the text of a decimal field into v: at most its first 66 characters; a "-" only for a
// signed field and no "+"; cut at the first character after the sign that is neither a digit nor
// "."; a non-empty text cut to nothing, or two characters ending in ".", is refused.
core_result decimal_from_text(uint8_t* v, bcd_prec prec, const char* text) {
    char work[kDecimalTextMax + 1];
    text_ncopy(work, text, sizeof work);
    if (work[0] == '+' || (work[0] == '-' && !bcd_is_signed(prec))) return ERR_MSG_FORMAT;
    char* rest = work[0] == '-' ? work + 1 : work;
    size_t kept = strspn(rest, "0123456789.");
    bool had_text = *rest != '\0';
    rest[kept] = '\0';
    if (had_text && kept == 0) return ERR_MSG_FORMAT;
    if (strlen(work) == 2 && work[1] == '.') return ERR_MSG_FORMAT;
    return bcd_from_text(v, prec, work) == CORE_OK ? CORE_OK : ERR_MSG_FORMAT;
}

core_result compose_wide(COREMSG* msg, const TypeSpec& spec, const char* text) {
    size_t units = strlen(text) + 1;  // a code-page text never takes more units than bytes
    WideBuffer wide(static_cast<char16_t*>(mem_realloc(nullptr, units * sizeof(char16_t))));
    if (!wide) return ERR_NO_MEMORY;
    size_t written = text_to_wide(text, wide.get(), units);
    if (written == 0 || written - 1 > spec.size) return ERR_MSG_FORMAT;
    return msg_compose(msg, "o", static_cast<const char16_t*>(wide.get()));
}

// Appends one field given as text. A null text stands for the type's empty value: a blank for
// "a", the null text for "o", the null date-time for "t", and the empty text (which every other
// type reads as its empty value) for the rest.
core_result compose_field(COREMSG* msg, const TypeSpec& spec, const char* text) {
    if (text == nullptr && spec.letter == 'o') return msg_compose(msg, "2", 0);  // a lone 0 unit
    const char* value = text != nullptr ? text : spec.letter == 'a' ? " " : "";
    switch (spec.letter) {
        case 'a': {
            unsigned char ch = static_cast<unsigned char>(value[0]);
            if (!char_is_printable(ch)) return ERR_MSG_FORMAT;
            return msg_compose(msg, "1", ch);
        }
        case 'c':
        case 'w': {
            uint32_t n = static_cast<uint32_t>(strnlen(value, spec.size));
            if (spec.letter == 'c' && !all_printable(value, n)) return ERR_MSG_FORMAT;
            return msg_compose(msg, "%1", value, n, 0);
        }
        case 'o':
            return compose_wide(msg, spec, value);
        case 'i':
        case 'u':
            return compose_integer(msg, spec.size, static_cast<uint32_t>(read_int32(value)));
        case 't': {
            DATETIME dt;
            dt_clear(&dt);
            if (text != nullptr && dt_from_text(&dt, text) != CORE_OK) return ERR_MSG_FORMAT;
            return msg_compose(msg, "t", static_cast<const DATETIME*>(&dt));
        }
        case 'd':
        case 's': {
            bcd_prec prec = decimal_prec(spec);
            if (prec == 0) return ERR_MSG_FORMAT;
            uint8_t v[BCD_MAX_DIGITS / 2];
            core_result rc = decimal_from_text(v, prec, value);
            if (rc != CORE_OK) return rc;
            return msg_compose(msg, "%", v, static_cast<uint32_t>(bcd_size(prec)));
        }
        default:
            return CORE_OK;
    }
}

uint32_t parse_char(COREMSG* msg, char* out, uint32_t size) {
    uint8_t ch;
    if (msg_parse(msg, "1", &ch) != CORE_OK || !char_is_printable(ch)) return 0;
    out[0] = static_cast<char>(ch);
    if (size == 1) return 1;
    out[1] = '\0';
    return 2;
}

uint32_t parse_text(COREMSG* msg, const TypeSpec& spec, char* out, uint32_t size) {
    const char* text;
    if (msg_parse(msg, "c", &text) != CORE_OK) return 0;
    uint32_t room = std::min(size, spec.size + 1);
    size_t len = strnlen(text, room - 1);
    if (spec.letter == 'c' && !all_printable(text, len)) return 0;
    text_ncopy(out, text, room);
    return static_cast<uint32_t>(len + 1);
}

uint32_t parse_wide(COREMSG* msg, char* out, uint32_t size) {
    const char16_t* field;
    if (msg_parse(msg, "o", &field) != CORE_OK) return 0;
    // The units may lie unaligned in the body: copy them out before converting.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(field);
    size_t units = 0;  // terminator included
    for (char16_t unit = 1; unit != 0; ++units)
        memcpy(&unit, bytes + 2 * units, sizeof unit);
    WideBuffer wide(static_cast<char16_t*>(mem_realloc(nullptr, units * sizeof(char16_t))));
    if (!wide) return 0;
    memcpy(wide.get(), bytes, units * sizeof(char16_t));
    return static_cast<uint32_t>(wide_to_text(wide.get(), out, size));
}

uint32_t parse_integer(COREMSG* msg, const TypeSpec& spec, char* out, uint32_t size) {
    int32_t value;
    if (spec.size == 1) {
        uint8_t v;
        if (msg_parse(msg, "1", &v) != CORE_OK) return 0;
        value = spec.letter == 'i' ? static_cast<int8_t>(v) : v;
    } else if (spec.size == 2) {
        uint16_t v;
        if (msg_parse(msg, "2", &v) != CORE_OK) return 0;
        value = v;  // i2 too reads back as 0 to 65535
    } else if (spec.size == 4) {
        uint32_t v;
        if (msg_parse(msg, "4", &v) != CORE_OK) return 0;
        value = static_cast<int32_t>(v);  // u4 too reads back signed
    } else {
        return 0;
    }
    return static_cast<uint32_t>(core_snprintf(out, size, "%d", value) + 1);
}

uint32_t parse_datetime(COREMSG* msg, char* out, uint32_t size) {
    DATETIME dt;
    if (msg_parse(msg, "t", &dt) != CORE_OK || dt_check(&dt) != CORE_OK) return 0;
    return static_cast<uint32_t>(core_snprintf(out, size, "%.7t", &dt) + 1);
}

uint32_t parse_decimal(COREMSG* msg, const TypeSpec& spec, char* out, uint32_t size) {
    bcd_prec prec = decimal_prec(spec);
    if (prec == 0 || size <= spec.size + 2) return 0;
    const void* v;
    if (msg_parse(msg, "%", &v, static_cast<uint32_t>(bcd_size(prec))) != CORE_OK) return 0;
    char text[BCD_MAX_DIGITS + 4];
    bcd_to_text(text, static_cast<const uint8_t*>(v), prec, static_cast<int>(spec.scale), 0);
    size_t len = strlen(text);
    if (len + 1 > size) return 0;
    memcpy(out, text, len + 1);
    return static_cast<uint32_t>(len + 1);
}

// The size msg_parse_text asks for when the given size is too small for the type, else 0.
uint32_t size_needed(const TypeSpec& spec, uint32_t size) {
    switch (spec.letter) {
        case 'a':
            return size == 0 ? kCharNeed : 0;
        case 'c':
        case 'w':
        case 'o':
            return size == 0 ? spec.size + 3 : 0;
        case 'i':
        case 'u':
            return size < kIntegerNeed ? kIntegerNeed : 0;
        case 't':
            return size < kDateTimeNeed ? kDateTimeNeed : 0;
        case 'd':
        case 's':
            return size == 0 ? kDecimalNeed : 0;
        default:
            return 0;
    }
}

}  // namespace

core_result msg_compose_text(COREMSG* msg, const char* typespec, const char* text) {
    TypeSpec spec = parse_typespec(typespec);
    return compose_field(msg, spec, text);
}

uint32_t msg_parse_text(COREMSG* msg, const char* typespec, char* out, uint32_t size) {
    TypeSpec spec = parse_typespec(typespec);
    if (uint32_t need = size_needed(spec, size); need != 0) return need;
    if (!is_field_letter(spec.letter)) return size;
    if (msg == nullptr) return 0;
    switch (spec.letter) {
        case 'a':
            return parse_char(msg, out, size);
        case 'c':
        case 'w':
            return parse_text(msg, spec, out, size);
        case 'o':
            return parse_wide(msg, out, size);
        case 'i':
        case 'u':
            return parse_integer(msg, spec, out, size);
        case 't':
            return parse_datetime(msg, out, size);
        case 'd':
        case 's':
            return parse_decimal(msg, spec, out, size);
        default:
            return 0;
    }
}
