// BSTR: a length-prefixed UTF-16 text (a 32-bit byte count before the first unit, a 0 unit after
// the last) that may hold embedded zeros. A null BSTR counts as the empty text everywhere.
// Whoever allocates a BSTR frees it with SysFreeString (or hands it to someone who does).
// The functions are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

using BSTR = char16_t*;

// A copy of the 0-terminated text; null for a null text or when memory runs out.
BSTR SysAllocString(const char16_t* text);
// A BSTR of len units copied from text (zeros included); with text null the units are zero.
// Null when memory runs out.
BSTR SysAllocStringLen(const char16_t* text, uint32_t len);
// A copy of a BSTR with its length (null for null or when memory runs out).
BSTR SysCopyString(const char16_t* text);
// Frees a BSTR; null is allowed.
void SysFreeString(BSTR text);
// The length in units (0 for null).
uint32_t SysStringLen(const char16_t* text);

// UTF-8 and UTF-16 conversions for the layer's own texts (names, descriptions); invalid UTF-8
// sequences become U+FFFD, unpaired surrogates likewise.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);
// A BSTR from UTF-8 (null when memory runs out) and a BSTR's text as UTF-8.
BSTR bstr_from_utf8(std::string_view text);
std::string bstr_to_utf8(const char16_t* text);
// The texts that cross to and from 8-bit interfaces, in the process's ANSI code page: a BSTR's
// text, in which each character without a form there (a surrogate pair is one character, an
// unpaired surrogate too) becomes the code page's default character; and a BSTR from such text
// (null when memory runs out; bytes that do not convert become U+FFFD).
inline constexpr char kAnsiDefaultChar = '?';
std::string bstr_to_ansi(const char16_t* text);
BSTR bstr_from_ansi(std::string_view text);
inline std::u16string_view bstr_view(const char16_t* text) {
    return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}

// Owns one BSTR.
class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(BSTR owned) : text_(owned) {}
    explicit Bstr(std::string_view utf8) : text_(bstr_from_utf8(utf8)) {}
    explicit Bstr(std::u16string_view text)
        : text_(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()))) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(Bstr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    Bstr& operator=(Bstr&& other) noexcept {
        std::swap(text_, other.text_);
        return *this;
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR get() const { return text_; }
    // Frees the held text and gives the slot for an out parameter.
    BSTR* out() {
        SysFreeString(std::exchange(text_, nullptr));
        return &text_;
    }
    BSTR release() { return std::exchange(text_, nullptr); }
    std::u16string_view view() const { return bstr_view(text_); }
    std::string utf8() const { return bstr_to_utf8(text_); }

  private:
    BSTR text_ = nullptr;
};
