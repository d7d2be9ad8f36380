/*
 * Handles zero-terminated byte and UTF-16 strings in the caller's buffers: bounded copies, field
 * checks, trimming and token splitting, plus a hash and unaligned reads. No function keeps state
 * of its own; text_token stores its position in a pointer the caller holds. The bounded copies and
 * successful field checks zero the rest of the buffer, so equal texts leave equal bytes.
 */
#include "common/text.h"

#include <cstring>

// n is the whole size of dst: with n = 4, "abcdef" becomes "abc" and a zero. With n = 0 nothing is
// written, not even a terminator.
char* text_ncopy(char* dst, const char* src, size_t n) {
    if (n == 0) return dst;
    const size_t len = strnlen(src, n - 1);
    memcpy(dst, src, len);
    memset(dst + len, 0, n - len);
    return dst;
}

char16_t* wide_ncopy(char16_t* dst, const char16_t* src, size_t n) {
    if (n == 0) return dst;
    size_t i = 0;
    for (; i + 1 < n && src[i] != 0; ++i)
        dst[i] = src[i];
    for (; i < n; ++i)
        dst[i] = 0;
    return dst;
}

// Copies the terminator too, so dst needs wide_len(src) + 1 units.
char16_t* wide_copy(char16_t* dst, const char16_t* src) {
    size_t i = 0;
    do {
        dst[i] = src[i];
    } while (src[i++] != 0);
    return dst;
}

size_t wide_len(const char16_t* w) {
    size_t n = 0;
    while (w[n] != 0)
        ++n;
    return n;
}

int wide_cmp(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

int text_is_printable(const char* text) {
    for (; *text; ++text) {
        if (!char_is_printable(static_cast<unsigned char>(*text))) return 0;
    }
    return 1;
}

// Fails, with the buffer unchanged, when no zero lies within n bytes.
core_result text_check_w(char* buf, size_t n) {
    char* end = static_cast<char*>(memchr(buf, 0, n));
    if (end == nullptr) return ERR_INVALID_PARAM;
    memset(end, 0, n - static_cast<size_t>(end - buf));
    return CORE_OK;
}

// The tail is already zeroed when the printable check fails.
core_result text_check_c(char* buf, size_t n) {
    const core_result rc = text_check_w(buf, n);
    if (rc != CORE_OK) return rc;
    return text_is_printable(buf) ? CORE_OK : ERR_INVALID_PARAM;
}

core_result wide_check_o(char16_t* buf, size_t n) {
    size_t i = 0;
    while (i < n && buf[i] != 0)
        ++i;
    if (i == n) return ERR_INVALID_PARAM;
    for (; i < n; ++i)
        buf[i] = 0;
    return CORE_OK;
}

namespace {

// Control characters count as blanks; zero does not, so scans stop at the terminator.
bool is_blank(unsigned char c) {
    return c != 0 && c <= 0x20;
}

}  // namespace

char* text_ltrim(char* text) {
    const char* p = text;
    while (is_blank(static_cast<unsigned char>(*p)))
        ++p;
    // The regions overlap, hence memmove; the extra byte is the terminator.
    if (p != text) memmove(text, p, strlen(p) + 1);
    return text;
}

char* text_rtrim(char* text) {
    size_t n = strlen(text);
    while (n > 0 && is_blank(static_cast<unsigned char>(text[n - 1])))
        --n;
    text[n] = 0;
    return text;
}

char* text_trim(char* text) {
    return text_ltrim(text_rtrim(text));
}

// Writes zeros into the text. Blanks around one separator belong to it, so "a ; b" gives "a" and
// "b". Two adjacent separators give an empty token, but a trailing one gives none.
char* text_token(char** state, const char* separators, const char* blanks) {
    if (state == nullptr || *state == nullptr) return nullptr;
    auto is_sep = [&](char c) { return c != 0 && strchr(separators, c) != nullptr; };
    // A character in both lists is a separator. Zero is excluded because strchr would find the
    // list's terminator.
    auto is_blk = [&](char c) { return c != 0 && !is_sep(c) && strchr(blanks, c) != nullptr; };

    char* p = *state;
    while (is_blk(*p))
        ++p;
    if (*p == 0) {
        *state = nullptr;
        return nullptr;
    }
    char* token = p;
    while (*p != 0 && !is_sep(*p) && !is_blk(*p))
        ++p;
    if (*p == 0) {
        *state = nullptr;
    } else if (is_sep(*p)) {
        *p = 0;
        *state = p + 1;
    } else {
        *p++ = 0;
        while (is_blk(*p))
            ++p;
        if (is_sep(*p)) {
            *state = p + 1;
        } else if (*p == 0) {
            *state = nullptr;
        } else {
            *state = p;
        }
    }
    return token;
}

// *h is both seed and result, so data can be hashed in pieces.
void hash_bytes(uint32_t* h, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t v = *h;
    // Eight steps at a time: they rotate v by 24 and xor in each byte shifted left by 3 for every
    // byte after it (at most 21 bits, so no byte wraps round). The shifted bytes are folded in
    // pairs, then pairs of pairs, then the two halves, within the 64-bit word.
    constexpr uint64_t kBytes = 0x00FF00FF00FF00FFull, kPairs = 0x0000FFFF0000FFFFull;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t x;
        // The fold expects p[0] in the lowest bits, as on a little-endian machine; it ends up
        // shifted by 3 + 6 + 12 = 21, and p[7] by 0.
        memcpy(&x, p, sizeof x);
        const uint64_t pairs = ((x & kBytes) << 3) ^ ((x >> 8) & kBytes);
        const uint64_t quads = ((pairs & kPairs) << 6) ^ ((pairs >> 16) & kPairs);
        const auto eight = static_cast<uint32_t>(quads << 12) ^ static_cast<uint32_t>(quads >> 32);
        v = ((v << 24) | (v >> 8)) ^ eight;
    }
    for (size_t i = 0; i < n; ++i)
        v = ((v << 3) | (v >> 29)) ^ p[i];
    *h = v;
}

// memcpy allows an unaligned p; the byte order is the machine's.
uint32_t u32_at(const void* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint16_t u16_at(const void* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The caller releases the copy with free.
char* text_dup(const char* text) {
    return strdup(text);
}

// Turns 'A' (65) into 'a' (97), but shifts any other value as well.
int char_plus_32(int ch) {
    return ch + 32;
}
