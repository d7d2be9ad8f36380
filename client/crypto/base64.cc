/*
 * Turns bytes into base64 text and back, three bytes to four characters. The encoder indexes the
 * table from chars and the decoder inverts it through value_of, so the two must agree on the
 * characters for 62 and 63. No state is kept between calls.
 */
#include "client/crypto/base64.h"

namespace {

const char* chars(Base64Alphabet a) {
    return a == Base64Alphabet::packet
               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"
               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int value_of(char c, Base64Alphabet a) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == (a == Base64Alphabet::packet ? '-' : '/')) return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data, Base64Alphabet alphabet) {
    const char* table = chars(alphabet);
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One or two bytes may be left, and the missing ones count as zero bits: the single byte 0x4D
    // gives the values 19 and 16, so "TQ==".
    size_t rest = data.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += rest == 2 ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts only at the end of the last group. Any other "=" reaches value_of, which
        // gives -1 and rejects the whole text.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int j = 0; j < 4; ++j) {
            int d = j >= 4 - pad ? 0 : value_of(text[i + j], alphabet);
            if (d < 0) return std::nullopt;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        // Each padding character drops one byte: "TQ==" makes v 0x4D0000, and only 0x4D is stored.
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}
