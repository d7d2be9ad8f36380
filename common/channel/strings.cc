/*
 * Converts bytes to and from hexadecimal text, copies and hashes strings, and trims blanks.
 * HexDecode accepts just the upper-case digits that HexEncode writes. StrTrim skips the leading
 * blanks and leaves the move and the cut to StrTrimRight.
 */
#include "common/channel/strings.h"

#include <cstring>

#include "common/text.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// The value of an upper-case hexadecimal digit, or -1.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void HexEncode(char* destination, const void* bytes, size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        *destination++ = kDigits[p[i] >> 4];
        *destination++ = kDigits[p[i] & 0x0F];
    }
    *destination = 0;
}

int HexDecode(void* destination, const char* text) {
    auto* out = static_cast<unsigned char*>(destination);
    int n = 0;
    // Two characters make one byte: "3AF" stores 0x3A, then fails on the lone F.
    for (; *text != 0; text += 2) {
        int high = digit_value(text[0]);
        int low = digit_value(text[1]);  // a lone last digit meets the terminator: -1
        if (high < 0 || low < 0) return -1;
        out[n++] = static_cast<unsigned char>(high << 4 | low);
    }
    return n;
}

char* StrDup(const char* text) {
    return text != nullptr ? text_dup(text) : nullptr;
}

uint32_t StrHash(const char* text) {
    uint32_t h = 0;
    // The int8_t cast fixes the sign whatever plain char is: byte 0xE9 enters the hash as
    // 0xFFFFFFE9.
    for (; *text != 0; ++text)
        hash_step(&h, static_cast<uint32_t>(static_cast<int8_t>(*text)));
    return h;
}

char* StrTrimRight(char* destination, const char* source) {
    // memmove, because StrTrim passes a source that may lie inside destination.
    if (source != nullptr) std::memmove(destination, source, std::strlen(source) + 1);
    size_t n = std::strlen(destination);
    while (n > 0 && destination[n - 1] == ' ')
        --n;
    destination[n] = 0;
    return destination;
}

char* StrTrim(char* destination, const char* source) {
    if (source == nullptr) source = destination;
    while (*source == ' ')
        ++source;
    return StrTrimRight(destination, source);
}
