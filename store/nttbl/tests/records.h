// Records of any table filled from a table of edge values per column type (empty texts, longest
// texts, 8-bit and UTF-16 texts, decimal and integer limits, date-time limits and null).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bcd.h"
#include "common/dt.h"
#include "schema/schema.h"

// Edge values per column; record k takes value k of each list (lists hold kEdgeRecords values,
// texts and integers distinct, so that unique indexes accept the records).
inline constexpr int kEdgeRecords = 5;

// Zeroes the field first, so a shorter text is padded and a field larger than its length keeps its
// terminator. A null entry in fixed (k = 2) asks for a text of the full length: FIELD_C cycles
// through the 94 printable characters 0x21 to 0x7E, FIELD_W through 0x80 to 0xFF. Texts longer
// than the field are cut at its length.
inline void edge_text(uint8_t* f, const field_desc& fd, int k) {
    memset(f, 0, fd.size);
    std::string text;
    const uint32_t n = fd.len;
    if (fd.type == FIELD_C) {
        const char* fixed[] = {"", "x", nullptr, "'\"; --\\%_?", "a b"};
        if (fixed[k]) {
            text = fixed[k];
        } else {
            for (uint32_t i = 0; i < n; ++i)
                text += static_cast<char>(0x21 + i % 94);
        }
    } else {
        const char* fixed[] = {"", "\xC0\xE1\xE2 \xFF", nullptr, "'; --", "\x80"};
        if (fixed[k]) {
            text = fixed[k];
        } else {
            for (uint32_t i = 0; i < n; ++i)
                text += static_cast<char>(0x80 + i % 128);
        }
    }
    memcpy(f, text.data(), std::min<size_t>(text.size(), n));
}

// The length counts UTF-16 units, so the copy takes twice as many bytes. Value 0 falls to the
// default and stays empty.
inline void edge_wide(uint8_t* f, const field_desc& fd, int k) {
    memset(f, 0, fd.size);
    std::u16string text;
    switch (k) {
        case 1: text = u"Привет, мир"; break;
        case 2:
            // Alternates Cyrillic and CJK units, starting 0x0410, 0x4E01, and stays clear of the
            // surrogate range.
            for (uint32_t i = 0; i < fd.len; ++i)
                text += static_cast<char16_t>(i % 2 ? 0x4E00 + i % 500 : 0x0410 + i % 64);
            break;
        // The first character lies outside the basic plane and takes two units.
        case 3: text = u"\U0001F600 '; --"; break;
        case 4: text = u"a"; break;
        default: break;
    }
    memcpy(f, text.data(), 2 * std::min<size_t>(text.size(), fd.len));
}

inline void edge_decimal(uint8_t* f, const field_desc& fd, int k) {
    const bcd_prec prec = (fd.len << 16) | fd.scale | (fd.type == FIELD_S ? BCD_SIGNED : 0);
    // The largest value of the type: 10 digits with scale 2 give 99999999.99.
    const std::string nines = std::string(fd.len - fd.scale, '9') + "." + std::string(fd.scale, '9');
    std::string text;
    switch (k) {
        case 1: text = nines; break;
        // An unsigned field has no negative limit and takes 0, the same as value 0, so decimals
        // are not distinct across records.
        case 2: text = fd.type == FIELD_S ? "-" + nines : "0"; break;
        case 3:
            // The smallest step above zero, 0.01 for scale 2. The test for scale 0 also keeps
            // fd.scale - 1 from wrapping around.
            text = fd.scale ? "0." + std::string(fd.scale - 1, '0') + "1" : "1";
            if (fd.type == FIELD_S) text = "-" + text;
            break;
        case 4: text = fd.len - fd.scale >= 3 ? "123" : "1"; break;
        default: text = "0"; break;
    }
    (void)bcd_from_text(f, prec, text.c_str());
}

inline void edge_datetime(uint8_t* f, int k) {
    // The all-zero entry is the null date-time; the last one is a leap day.
    static const DATETIME values[] = {{0, 0, 0, 0, 0, 0, 0},
                                      {1900, 1, 1, 0, 0, 0, 0},
                                      {2999, 12, 31, 23, 59, 59, 99},
                                      {2008, 3, 7, 14, 5, 9, 12},
                                      {2000, 2, 29, 12, 0, 0, 50}};
    memcpy(f, &values[k], sizeof(DATETIME));
}

inline void edge_integer(uint8_t* f, const field_desc& fd, int k) {
    static const uint32_t u4[] = {1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 2};
    static const uint32_t u2[] = {0, 1, 65535, 32768, 7};
    static const uint32_t u1[] = {0, 1, 255, 128, 7};
    // These values fit in one byte, so one list serves signed fields of each size.
    static const int32_t i1[] = {-128, -1, 0, 127, 5};
    uint32_t v = fd.type == FIELD_I ? static_cast<uint32_t>(i1[k])
                 : fd.size == 4     ? u4[k]
                 : fd.size == 2     ? u2[k]
                                    : u1[k];
    // Copies the low bytes, relying on little-endian order: -128 is 0xFFFFFF80 as 32 bits, and a
    // 1-byte field receives 0x80.
    memcpy(f, &v, fd.size);
}

// Record k of the edge table for desc (passes rec_check).
inline std::vector<uint8_t> edge_record(const table_desc* desc, int k) {
    std::vector<uint8_t> rec(desc->rec_size);
    // Clearing comes first, so bytes that no field below writes hold a defined state.
    desc->rec_clear(rec.data());
    for (const field_desc* fd = desc->fields; fd->name; ++fd) {
        uint8_t* f = rec.data() + fd->offset;
        switch (fd->type) {
            case FIELD_U:
            case FIELD_I: edge_integer(f, *fd, k); break;
            // Picks character k of the five; value 0 is a blank, not a zero byte.
            case FIELD_A: *f = static_cast<uint8_t>(" A~'z"[k]); break;
            case FIELD_C:
            case FIELD_W: edge_text(f, *fd, k); break;
            case FIELD_O: edge_wide(f, *fd, k); break;
            case FIELD_T: edge_datetime(f, k); break;
            case FIELD_D:
            case FIELD_S: edge_decimal(f, *fd, k); break;
            default: break;
        }
    }
    return rec;
}
