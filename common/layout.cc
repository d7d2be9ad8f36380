// Body byte forms (on the wire: do not change). A body is its fields one after another, with no
// alignment and no padding; integers are little-endian.
//
//   '1'  u8
//   '2'  u16
//   '4'  u32
//   'c'  byte* 0x00                       8-bit text and its terminator
//   'o'  mark:u16 unit:u16* 0x0000        mark 0xFFFE in the writer's byte order, then the
//        | 0x0000                         UTF-16 units and a 0 unit; a lone 0 unit is a null text
//   'd'  n:u32 byte[n]
//   '%'  byte[n]                          n given beside the data, not stored
//   't'  year:u16 month:u8 day:u8 hour:u8 minute:u8 second:u8 hundredths:u8
#include "common/layout.h"

#include <cstring>
#include <utility>

#include "common/byteorder.h"
#include "common/sys.h"

namespace {

using layout_detail::DATETIME_BYTES;
using layout_detail::get_int;
using layout_detail::int_width;

constexpr uint16_t WIDE_MARK = 0xFFFE;          // on the wire: do not change
constexpr uint16_t WIDE_MARK_SWAPPED = 0xFEFF;  // the mark as read from the other byte order

// Appends one field of n bytes (n counted in size_t so that a text longer than a body can hold
// fails like any other growth) and stores where it starts in *field.
core_result append_field(layout_body* body, size_t n, uint8_t** field) {
    if (n > UINT32_MAX) {
        layout_free(body);
        return ERR_NO_MEMORY;
    }
    return layout_append(body, static_cast<uint32_t>(n), field);
}

// Appends the bytes of one field: head (head_n bytes) followed by tail (tail_n bytes).
core_result append_bytes(layout_body* body, const void* head, size_t head_n,
                         const void* tail = nullptr, size_t tail_n = 0) {
    uint8_t* field;
    const core_result rc = append_field(body, head_n + tail_n, &field);
    if (rc != CORE_OK) return rc;
    (void)layout_put_bytes(layout_put_bytes(field, head, head_n), tail, tail_n);
    return CORE_OK;
}

core_result compose_int(layout_body* body, uint32_t width, uint32_t value) {
    uint8_t* field;
    const core_result rc = layout_append(body, width, &field);
    if (rc == CORE_OK) (void)layout_put_int(field, width, value);
    return rc;
}

core_result compose_wide(layout_body* body, const char16_t* text) {
    if (text == nullptr) return compose_int(body, 2, 0);
    const size_t units = layout_wide_units(text);
    uint8_t* field;
    const core_result rc = append_field(body, (units + 2) * 2, &field);
    if (rc != CORE_OK) return rc;
    (void)layout_put_wide(field, text, units);
    return CORE_OK;
}

core_result compose_field(layout_body* body, char code, va_list& args) {
    switch (code) {
        case '1':
        case '2':
        case '4':
            return compose_int(body, int_width(code), va_arg(args, uint32_t));
        case 'c': {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) text = "";
            return append_bytes(body, text, strlen(text) + 1);
        }
        case 'o':
            return compose_wide(body, va_arg(args, const char16_t*));
        case 'd': {
            const void* data = va_arg(args, const void*);
            const uint32_t n = va_arg(args, uint32_t);
            const uint32_t le = host_to_le32(n);
            return append_bytes(body, &le, sizeof le, data, n);
        }
        case '%': {
            const void* data = va_arg(args, const void*);
            return append_bytes(body, data, va_arg(args, uint32_t));
        }
        case 't':
            return append_bytes(body, va_arg(args, const void*), DATETIME_BYTES);
        default:
            return CORE_OK;
    }
}

// Reads one field at data[*cursor, length) through va_list arguments, as layout_parse_field
// does (a failing `d` field still delivers its length when its bytes run out).
bool parse_field(uint8_t* data, uint32_t length, uint32_t* cursor, char code, va_list& args) {
    switch (code) {
        case 'd': {
            auto** out = va_arg(args, const void**);
            auto* n = va_arg(args, uint32_t*);
            const uint32_t at = *cursor;
            const uint32_t left = length - at;
            if (left < 4) return false;
            *n = get_int(data + at, 4);
            if (left - 4 < *n) return false;
            *out = data + at + 4;
            *cursor = at + 4 + *n;
            return true;
        }
        case '%': {
            void* out = va_arg(args, void*);
            const uint32_t n = va_arg(args, uint32_t);
            return layout_parse_field(data, length, cursor, code, out, n);
        }
        case '1':
        case '2':
        case '4':
        case 'c':
        case 'o':
        case 't':
            return layout_parse_field(data, length, cursor, code, va_arg(args, void*));
        default:
            return true;
    }
}

}  // namespace

// Units before the terminator, read without assuming alignment: the text may be one that a parse
// delivered from inside a body.
size_t layout_wide_units(const char16_t* text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    size_t units = 0;
    for (char16_t unit;; ++units) {
        memcpy(&unit, p + units * 2, 2);
        if (unit == 0) return units;
    }
}

uint8_t* layout_put_wide(uint8_t* p, const char16_t* text, size_t units) {
    p = layout_put_int(p, 2, WIDE_MARK);
    p = layout_put_bytes(p, text, units * 2);  // host order is the body's order
    return layout_put_int(p, 2, 0);
}

core_result layout_append(layout_body* body, uint32_t n, uint8_t** field) {
    const uint64_t need = uint64_t{body->length} + n;
    if (need > body->capacity) {
        const uint64_t capacity = (need / LAYOUT_GROWTH_STEP + 1) * LAYOUT_GROWTH_STEP;
        void* grown = capacity <= UINT32_MAX ? mem_realloc(body->data, capacity) : nullptr;
        if (grown == nullptr) {
            layout_free(body);
            *field = nullptr;
            return ERR_NO_MEMORY;
        }
        body->data = static_cast<uint8_t*>(grown);
        body->capacity = static_cast<uint32_t>(capacity);
    }
    *field = body->data + body->length;
    body->length += n;
    return CORE_OK;
}

core_result layout_set(layout_body* body, const void* data, uint32_t n) {
    if (data == nullptr || n == 0) {
        layout_free(body);
        return CORE_OK;
    }
    if (n <= body->capacity && body->capacity - n <= LAYOUT_SET_SLACK) {
        memmove(body->data, data, n);
        body->length = n;
        return CORE_OK;
    }
    // Copy before releasing: data may point into the old buffer.
    auto* fresh = static_cast<uint8_t*>(mem_realloc(nullptr, n));
    if (fresh != nullptr) memcpy(fresh, data, n);
    layout_free(body);
    if (fresh == nullptr) return ERR_NO_MEMORY;
    *body = {fresh, n, n};
    return CORE_OK;
}

void layout_free(layout_body* body) {
    mem_realloc(body->data, 0);
    *body = {nullptr, 0, 0};
}

core_result layout_vcompose(layout_body* body, const char* layout, va_list args) {
    va_list rest;
    va_copy(rest, args);
    core_result rc = CORE_OK;
    for (const char* p = layout; *p != 0 && rc == CORE_OK; ++p)
        rc = compose_field(body, *p, rest);
    va_end(rest);
    return rc;
}

uint32_t layout_detail::parse_wide(uint8_t* data, uint32_t length, uint32_t at,
                                   const char16_t** text) {
    if (length - at < 2) return 0;
    const uint32_t mark = get_int(data + at, 2);
    if (mark == 0) {  // null text: the 0 unit reads as an empty text
        *text = reinterpret_cast<const char16_t*>(data + at);
        return at + 2;
    }
    uint32_t end = at + 2;  // the terminator's offset once found
    while (length - end >= 2 && get_int(data + end, 2) != 0)
        end += 2;
    if (length - end < 2) return 0;
    if (mark == WIDE_MARK_SWAPPED) {
        for (uint32_t i = at; i <= end; i += 2)
            std::swap(data[i], data[i + 1]);
    }
    *text = reinterpret_cast<const char16_t*>(data + at + 2);
    return end + 2;
}

core_result layout_vparse(uint8_t* data, uint32_t length, uint32_t* cursor, const char* layout,
                          va_list args) {
    va_list rest;
    va_copy(rest, args);
    bool ok = true;
    for (const char* p = layout; *p != 0 && ok; ++p)
        ok = parse_field(data, length, cursor, *p, rest);
    va_end(rest);
    return ok ? CORE_OK : ERR_MSG_FORMAT;
}

uint32_t layout_reserve(layout_body* body, char code) {
    const uint32_t width = int_width(code);
    uint8_t* field;
    if (width == 0 || layout_append(body, width, &field) != CORE_OK) return LAYOUT_NO_OFFSET;
    return static_cast<uint32_t>(field - body->data);
}

void layout_store_int(layout_body* body, uint32_t offset, char code, uint32_t value) {
    const uint32_t width = int_width(code);
    if (width == 0 || offset > body->length || body->length - offset < width) return;
    (void)layout_put_int(body->data + offset, width, value);
}
