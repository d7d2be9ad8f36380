// Byte-order functions: conversions between host order and the little-endian order of bodies and
// files, and byte reversal for big-endian index keys. Header only, no state.
#pragma once

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "bodies, files and these identities assume a little-endian host");

// The value in little-endian order; unchanged on this platform.
constexpr uint32_t host_to_le32(uint32_t v) {
    return v;
}
constexpr uint32_t le32_to_host(uint32_t v) {
    return v;
}
constexpr uint16_t host_to_le16(uint16_t v) {
    return v;
}
constexpr uint16_t le16_to_host(uint16_t v) {
    return v;
}

// The value with its bytes reversed.
constexpr uint16_t swap16(uint16_t v) {
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}
constexpr uint32_t swap32(uint32_t v) {
    return (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
}
constexpr uint64_t swap64(uint64_t v) {
    return uint64_t{swap32(static_cast<uint32_t>(v))} << 32 | swap32(static_cast<uint32_t>(v >> 32));
}
