// The layout-string codec: writes and reads the fields of a message body, one code character per
// field. The one implementation of the body byte forms, shared by COREMSG (common/msg.h) and the
// messaging library's records. Plain functions without state; a body belongs to one thread at a
// time.
//
// Layout codes (every other character of a layout string is passed over, blanks included):
//
// clang-format off
//   code  compose takes                   parse takes                    parse delivers
//   1     u32 (low byte written)          u8*                            the byte
//   2     u32 (low 16 bits written)       u16*                           the value
//   4     u32                             u32*                           the value
//   c     const char* (null: "")          const char**                   pointer to the text in the body
//   o     const char16_t* (null: none)    const char16_t**               pointer to the text in the body
//   d     const void* data, u32 n         const void**, u32*             length, pointer to the bytes
//   %     const void* data, u32 n         const void**, u32 n (value)    pointer to the n bytes
//   t     const DATETIME*                 DATETIME*                      the value
// clang-format on
//
// A `d` or `%` data pointer may be null only with n = 0. Integer arguments of the variadic forms
// are read as u32 (int and unsigned both fit). The byte forms are written down in common/layout.cc.
//
// Pointers delivered into the body stay valid until the body is changed or released. They are not
// aligned: a delivered `o` text may start at an odd address, so read its units with memcpy (or copy
// the text out) rather than through the char16_t pointer. Compose reads an `o` text without
// assuming alignment, so a delivered text may be composed again as it is.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byteorder.h"
#include "common/result.h"

// A growable body buffer. Invariants: length <= capacity; data is null exactly when capacity is 0.
// The buffer is allocated with mem_realloc (common/sys.h) and owned by whoever holds the struct.
struct layout_body {
    uint8_t* data;
    uint32_t length;
    uint32_t capacity;
};

// Bodies grow in steps of this many bytes.
inline constexpr uint32_t LAYOUT_GROWTH_STEP = 256;
// layout_set keeps a buffer whose capacity exceeds the new length by at most this many bytes.
inline constexpr uint32_t LAYOUT_SET_SLACK = 1024;

// Appends n bytes whose content is left undefined and stores a pointer to them in *field.
// When length + n exceeds capacity the capacity becomes ((length + n) / 256 + 1) * 256 and the
// buffer is reallocated keeping its content. 0, or ERR_NO_MEMORY: the body is then released
// (data null, length and capacity 0) and *field is null. *field is valid until the next change.
[[nodiscard]] core_result layout_append(layout_body* body, uint32_t n, uint8_t** field);

// Makes the n bytes at data the whole body. The buffer is kept when n <= capacity and
// capacity - n <= LAYOUT_SET_SLACK; otherwise a buffer of exactly n bytes replaces it. data may
// point into the body itself. Null data or n = 0 releases the body. 0, or ERR_NO_MEMORY with the
// body released.
[[nodiscard]] core_result layout_set(layout_body* body, const void* data, uint32_t n);

// Releases the buffer: data null, length and capacity 0.
void layout_free(layout_body* body);

// Appends one field per code of layout, taking its arguments from args (table above), each
// field grown by layout_append. 0, or ERR_NO_MEMORY: the body is then released. The caller's
// va_list is consumed (va_end stays with the caller).
[[nodiscard]] core_result layout_vcompose(layout_body* body, const char* layout, va_list args);

// Reads one field per code of layout from data[*cursor, length) and moves *cursor past each field
// read. 0, or ERR_MSG_FORMAT at the first field that does not lie wholly before length: the fields
// before it are delivered, it delivers nothing (a `d` field delivers its length when its bytes run
// out), and *cursor stays at its start. data is mutable because an `o` field written in the other
// byte order (mark read as 0xFEFF) is byte-swapped in place, mark to terminator, before its pointer
// is delivered; a second read finds the mark 0xFFFE and does not swap again. An `o` field whose
// first unit is 0 is a null text: 2 bytes, delivered as an empty text. Requires *cursor <= length;
// data may be null only when length is 0.
[[nodiscard]] core_result layout_vparse(uint8_t* data, uint32_t length, uint32_t* cursor,
                                        const char* layout, va_list args);

// Reads one field of code as layout_vparse does, with its output given directly instead of
// through a va_list: out is the pointer that layout_vparse takes for the code (a u8*, u16* or
// u32* for '1', '2' and '4'; const char** for 'c'; const char16_t** for 'o'; const void** for
// '%', whose byte count is n; an 8-byte DATETIME buffer for 't'). True when the field was read
// (or the code reads nothing); false for code 'd' (two outputs: use layout_vparse). Inline, so
// that a reader of a fixed layout (the generated record parsers) reads each field straight.
[[gnu::always_inline]] inline bool layout_parse_field(uint8_t* data, uint32_t length,
                                                      uint32_t* cursor, char code, void* out,
                                                      uint32_t n = 0);

// Straight composition, for writers of a fixed layout (the generated record composers): append
// the fields' total size once, then write each field at the returned place with these, which make
// the byte forms that layout_vcompose makes. Each returns the end of what it wrote.
//   layout_put_int    the low width (1, 2 or 4) bytes of value: codes '1', '2', '4'
//   layout_put_bytes  n bytes: 'c' (the text and its terminator, strlen + 1 bytes), '%', 't' (8)
//   layout_put_wide   an 'o' text of units units (layout_wide_units; the terminator not counted)
//                     in 2 * (units + 2) bytes; the text is read without assuming alignment
[[gnu::always_inline]] inline uint8_t* layout_put_int(uint8_t* p, uint32_t width, uint32_t value);
[[gnu::always_inline]] inline uint8_t* layout_put_bytes(uint8_t* p, const void* data, size_t n);
size_t layout_wide_units(const char16_t* text);
uint8_t* layout_put_wide(uint8_t* p, const char16_t* text, size_t units);

// Partial composition: layout_reserve appends the 1, 2 or 4 bytes of code '1', '2' or '4' and
// returns their offset; any other code, or no memory (the body is then released), gives
// LAYOUT_NO_OFFSET and appends nothing. layout_store_int writes the low 1, 2 or 4 bytes of value,
// little-endian, at offset; another code, or a field that does not lie inside the body, writes
// nothing.
inline constexpr uint32_t LAYOUT_NO_OFFSET = 0xFFFFFFFF;
uint32_t layout_reserve(layout_body* body, char code);
void layout_store_int(layout_body* body, uint32_t offset, char code, uint32_t value);

// -------------------------------------------------------------------------------------------------

namespace layout_detail {

inline constexpr uint32_t DATETIME_BYTES = 8;  // on the wire: do not change

// Bytes of integer code '1', '2' or '4'; 0 for any other code.
constexpr uint32_t int_width(char code) {
    return code == '1' ? 1 : code == '2' ? 2 : code == '4' ? 4 : 0;
}

// Reads a little-endian integer of width 1, 2 or 4 bytes.
inline uint32_t get_int(const uint8_t* p, uint32_t width) {
    uint32_t v = 0;
    memcpy(&v, p, width);
    return le32_to_host(v);
}

// Reads an `o` field at data[at, length): delivers the text after the mark and returns the
// offset after the terminator, or 0 when the field does not lie in the body (a field never ends
// at offset 0). Swaps the field's units in place when its mark reads in the other byte order.
uint32_t parse_wide(uint8_t* data, uint32_t length, uint32_t at, const char16_t** text);

}  // namespace layout_detail

[[gnu::always_inline]] inline uint8_t* layout_put_int(uint8_t* p, uint32_t width, uint32_t value) {
    const uint32_t le = host_to_le32(value);
    memcpy(p, &le, width);
    return p + width;
}

[[gnu::always_inline]] inline uint8_t* layout_put_bytes(uint8_t* p, const void* data, size_t n) {
    if (n > 0) memcpy(p, data, n);
    return p + n;
}

[[gnu::always_inline]] inline bool layout_parse_field(uint8_t* data, uint32_t length,
                                                      uint32_t* cursor, char code, void* out,
                                                      uint32_t n) {
    using namespace layout_detail;
    const uint32_t at = *cursor;
    const uint32_t left = length - at;
    uint32_t next;
    switch (code) {
        case '1':
        case '2':
        case '4': {
            const uint32_t width = int_width(code);
            if (left < width) return false;
            const uint32_t value = get_int(data + at, width);
            memcpy(out, &value, width);  // the low bytes of a host (little-endian) u32
            next = at + width;
            break;
        }
        case 'c': {
            const void* end = left > 0 ? memchr(data + at, 0, left) : nullptr;
            if (end == nullptr) return false;
            *static_cast<const char**>(out) = reinterpret_cast<const char*>(data + at);
            next = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - data) + 1;
            break;
        }
        case 'o':
            next = parse_wide(data, length, at, static_cast<const char16_t**>(out));
            if (next == 0) return false;
            break;
        case '%':
            if (left < n) return false;
            *static_cast<const void**>(out) = data + at;
            next = at + n;
            break;
        case 't':
            if (left < DATETIME_BYTES) return false;
            memcpy(out, data + at, DATETIME_BYTES);
            next = at + DATETIME_BYTES;
            break;
        case 'd':
            return false;
        default:
            return true;
    }
    *cursor = next;
    return true;
}
