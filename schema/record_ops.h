// Column helpers of the generated record routines (schema internals: included only by the
// generated source). Header only, no state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byteorder.h"
#include "common/dt.h"

// Copies a UTF-16 text from a message body, where it may start at an odd address, into a column
// of n units: at most n - 1 units, terminated, the rest of the column zero-filled.
inline void rec_wide_ncopy(char16_t* dst, const char16_t* src, size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    size_t i = 0;
    for (; i + 1 < n; ++i) {
        char16_t unit;
        memcpy(&unit, bytes + 2 * i, sizeof unit);
        if (unit == 0) break;
        dst[i] = unit;
    }
    for (; i < n; ++i)
        dst[i] = 0;
}

// Equal 8-bit texts up to their terminator, within a column of n bytes.
inline bool rec_text_equal(const char* a, const char* b, size_t n) {
    return strncmp(a, b, n) == 0;
}

// Equal UTF-16 unit sequences up to their 0 unit, within a column of n units.
inline bool rec_wide_equal(const char16_t* a, const char16_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

// Orders two unsigned values: -1, 0 or 1.
template <class T>
inline int rec_cmp_unsigned(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// Key bytes of unsigned integers (most significant first) and of a date-time (year big-endian,
// then month, day, hour, minute, second, hundredths).
inline void rec_key_put8(uint8_t* k, uint8_t v) {
    k[0] = v;
}
inline void rec_key_put16(uint8_t* k, uint16_t v) {
    const uint16_t be = swap16(v);
    memcpy(k, &be, sizeof be);
}
inline void rec_key_put32(uint8_t* k, uint32_t v) {
    const uint32_t be = swap32(v);
    memcpy(k, &be, sizeof be);
}
inline void rec_key_put_dt(uint8_t* k, const DATETIME* dt) {
    rec_key_put16(k, dt->year);
    k[2] = dt->month;
    k[3] = dt->day;
    k[4] = dt->hour;
    k[5] = dt->minute;
    k[6] = dt->second;
    k[7] = dt->hundredths;
}
