// Byte builders for the messages the upstream tool's tests expect, written from the message
// layouts (little-endian numbers, "c" texts with their 0 byte), not produced by the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace upstream_testing {

using Bytes = std::vector<uint8_t>;

struct Expect {
    Bytes b;
    Expect& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Expect& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Expect& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Expect& text(const char* t) {  // "c": the bytes and a 0 byte
        b.insert(b.end(), t, t + strlen(t) + 1);
        return *this;
    }
    Expect& empty_wide() { return u16(0xFFFE).u16(0); }  // "o" of an empty text
    Expect& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Expect& bytes(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    Expect& sub(uint16_t code, const Bytes& body) {  // "2d"
        return u16(code).u32(static_cast<uint32_t>(body.size())).bytes(body);
    }
};

// A Firm row ("44ccc1cocottt11") with id, rev, name and trade_on_off set, empty elsewhere: empty
// texts, empty UTF-16 texts, null date-times, blank characters.
inline Bytes firm_body(uint32_t id, uint32_t rev, const char* name, uint8_t trade_on_off) {
    return Expect{}
        .u32(id)
        .u32(rev)
        .text(name)
        .text("")
        .text("")
        .u8(trade_on_off)
        .text("")
        .empty_wide()
        .text("")
        .empty_wide()
        .zeros(3 * 8)
        .u8(' ')
        .u8(' ')
        .b;
}

}  // namespace upstream_testing
