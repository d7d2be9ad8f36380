// RefString: a text whose copies share one reference-counted block; the empty string has no
// block. Copies of one string may be made and released on different threads (the count changes
// atomically); the text itself is not guarded, so one RefString object is used by one thread at a
// time. Running out of memory throws std::bad_alloc, a length beyond 32 bits std::length_error.
//
// Block (in memory only): u32 reference count, u32 length in bytes, the text, a 0 terminator.
#pragma once

#include <cstdarg>
#include <cstdint>

class RefString {
  public:
    // Formatted texts are cut to this many bytes less one (the terminator).
    static constexpr uint32_t kFormatLimit = 1024;

    // A null or empty text gives the string without block; otherwise a new block holds a copy.
    RefString(const char* text = nullptr);
    // Shares other's block.
    RefString(const RefString& other);
    ~RefString();

    // The string becomes a copy of text, as construction does; text may point into this string.
    RefString& operator=(const char* text);
    // Shares other's block and releases the old one; assigning the object to itself changes
    // nothing.
    RefString& operator=(const RefString& other);

    // Appends text (null counts as empty), growing the block in place when it is not shared;
    // otherwise a new block receives both parts and copies elsewhere keep the old text. The
    // string has a block afterwards, even when both parts are empty. text may point into this
    // string.
    void Append(const char* text);

    // The content becomes the printf-style formatted text, cut to kFormatLimit - 1 bytes. The
    // string always has a block afterwards, of length 0 for an empty result.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Appends the formatted text (cut as by Format), as Append does.
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AppendFormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // The length in bytes: 0 without block.
    uint32_t GetLength() const;
    // The text, or null when the string has no block. Valid until this object changes or ends.
    const char* GetText() const { return text_; }

    // Gives the string a new unshared block of length bytes (count 1, terminator at length) and
    // returns its text for the caller to fill; the old content is dropped.
    char* Allocate(uint32_t length);
    // Gives the string an unshared block of length bytes whose first bytes, up to the old length,
    // keep the old text (grown in place when the block was not shared); the caller fills the rest
    // of the returned text. The terminator is written at length.
    char* Grow(uint32_t length);

  private:
    void Release();

    char* text_ = nullptr;  // points just past the block's header
};
