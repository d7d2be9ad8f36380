/*
 * Allocates length-prefixed UTF-16 texts and converts them to and from UTF-8 and the ANSI code
 * page. Every BSTR made here comes from SysAllocStringLen, and lengths are read back from the
 * prefix, so embedded zeros survive copying and conversion. The ANSI functions try the whole text
 * in one call and fall back to small pieces only when that fails, so that one bad character does
 * not spoil the rest.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/os/codepage.h"

namespace {

// The allocation: [uint32 byte count][units][0 unit]; the BSTR points at the first unit.
constexpr size_t kPrefix = sizeof(uint32_t);

// Plain pointer arithmetic: text must be a non-null BSTR, since any other string has no count in
// front of it.
uint32_t* header_of(const char16_t* text) {
    return reinterpret_cast<uint32_t*>(
        const_cast<char*>(reinterpret_cast<const char*>(text)) - kPrefix);
}

}  // namespace

BSTR SysAllocStringLen(const char16_t* text, uint32_t len) {
    // Keeps prefix, text and final zero within 32 bits: the largest len allowed is 2147483644, for
    // 4294967294 bytes in all.
    if (len > (UINT32_MAX - kPrefix - 2) / 2) return nullptr;
    auto* block = static_cast<char*>(malloc(kPrefix + size_t(len) * 2 + 2));
    if (!block) return nullptr;
    // The count leaves out the final 0 unit: "ab" stores 4 in a block of 10 bytes.
    uint32_t bytes = len * 2;
    memcpy(block, &bytes, kPrefix);
    auto* units = reinterpret_cast<char16_t*>(block + kPrefix);
    if (text)
        memcpy(units, text, size_t(len) * 2);
    else
        memset(units, 0, size_t(len) * 2);
    units[len] = 0;
    return units;
}

BSTR SysAllocString(const char16_t* text) {
    if (!text) return nullptr;
    // Measures up to the first 0 unit, so a text with embedded zeros needs SysAllocStringLen.
    return SysAllocStringLen(text, static_cast<uint32_t>(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR text) {
    if (text) free(header_of(text));
}

uint32_t SysStringLen(const char16_t* text) {
    if (!text) return 0;
    uint32_t bytes;
    memcpy(&bytes, header_of(text), kPrefix);
    return bytes / 2;
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text yields one U+FFFD per byte: a final E2 82
        // gives two.
        if (n == 0 || i + n > s.size()) {
            ++i;
        } else {
            // The mask keeps the lead byte's payload, and each further byte adds six bits. For E2
            // 82 AC: 2, then 0x82, then 0x20AC.
            cp = n == 1 ? c : c & (0x7F >> n);
            bool ok = true;
            for (size_t k = 1; k < n; ++k) {
                auto cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xC0) != 0x80) ok = false;
                cp = cp << 6 | (cc & 0x3F);
            }
            if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
            // After a bad continuation byte only the lead is skipped, so C3 41 gives U+FFFD and
            // then "A" instead of losing the letter.
            i += ok ? n : 1;
        }
        if (cp >= 0x10000) {
            // Splits the 20 bits left into two halves: U+1F600 becomes 0xF600, giving D83D and
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            // Reverses that split; the extra step of i consumes the low surrogate. A surrogate
            // without its partner takes the next branch.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // U+20AC, for example, is written as E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

BSTR bstr_from_utf8(std::string_view text) {
    std::u16string wide = utf8_to_utf16(text);
    // An empty text gives an allocated empty BSTR, so null means only that allocation failed.
    return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

std::string bstr_to_utf8(const char16_t* text) {
    return utf16_to_utf8(bstr_view(text));
}

std::string bstr_to_ansi(const char16_t* text) {
    const std::u16string_view units = bstr_view(text);
    // Room for four bytes per unit plus one; n, not this size, is the length of the result.
    std::string out(units.size() * 4 + 1, '\0');
    size_t n = os_utf16_to_ansi(units.data(), units.size(), out.data(), out.size());
    if (n != static_cast<size_t>(-1)) {
        out.resize(n);
        return out;
    }
    // Some character has no form in the code page: convert one character (a surrogate pair is
    // one) at a time, each that fails becoming the default character.
    out.clear();
    char one[8];
    for (size_t i = 0; i < units.size();) {
        // Keeping a pair together makes it one default character, not two.
        const bool pair = units[i] >= 0xD800 && units[i] < 0xDC00 && i + 1 < units.size() &&
                          units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000;
        const size_t count = pair ? 2 : 1;
        n = os_utf16_to_ansi(units.data() + i, count, one, sizeof one);
        if (n == static_cast<size_t>(-1)) {
            out += kAnsiDefaultChar;
        } else {
            out.append(one, n);
        }
        i += count;
    }
    return out;
}

BSTR bstr_from_ansi(std::string_view text) {
    std::u16string units(text.size() + 1, u'\0');
    size_t n = os_ansi_to_utf16(text.data(), text.size(), units.data(), units.size());
    if (n == static_cast<size_t>(-1)) {
        units.clear();
        for (char c : text) {
            char16_t unit = 0xFFFD;
            // Reset in case the failed call wrote to unit. Bytes go in singly here, so a
            // multi-byte character whose bytes mean nothing alone becomes one U+FFFD for each of
            // them.
            if (os_ansi_to_utf16(&c, 1, &unit, 1) != 1) unit = 0xFFFD;
            units += unit;
        }
        // Replaces the failure value in n, which would otherwise be taken as the length.
        n = units.size();
    }
    return SysAllocStringLen(units.data(), static_cast<uint32_t>(n));
}

BSTR SysCopyString(const char16_t* text) {
    // Takes the length from the prefix, so text must be a BSTR; an empty one is copied as empty,
    // not as null.
    return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
}
