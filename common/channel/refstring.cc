// RefString blocks live in malloc'ed memory so that an unshared block can grow in place with
// realloc. The count is changed through std::atomic_ref.
#include "common/channel/refstring.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

struct Header {
    uint32_t count;
    uint32_t length;
};
static_assert(sizeof(Header) == 8, "the block header is two 32-bit words");

// The string holds a pointer 8 bytes into the malloc'ed block; free and realloc accept only the
// block's start, which this gives back.
Header* header_of(char* text) {
    return reinterpret_cast<Header*>(text) - 1;
}

// The length word is 32 bits.
constexpr uint32_t kMaxLength = std::numeric_limits<uint32_t>::max();

uint32_t checked_length(size_t n) {
    if (n > kMaxLength) throw std::length_error("RefString: text too long");
    return static_cast<uint32_t>(n);
}

std::atomic_ref<uint32_t> count_of(char* text) {
    return std::atomic_ref<uint32_t>(header_of(text)->count);
}

// A new block of length bytes with count 1 and its terminator; returns its text.
char* new_block(uint32_t length) {
    // The sum is formed in size_t, the type of sizeof: the text "BANK" takes 8 + 4 + 1 = 13 bytes.
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + length + 1));
    if (h == nullptr) throw std::bad_alloc();
    h->count = 1;
    h->length = length;
    char* text = reinterpret_cast<char*>(h + 1);
    text[length] = 0;
    return text;
}

// Whether p points into the n + 1 bytes of text.
bool points_into(const char* p, const char* text, uint32_t n) {
    // Compared as integers, since the order of pointers into unrelated blocks is unspecified. The
    // upper bound takes in the terminator at text + n.
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(text);
    return text != nullptr && a >= b && a <= b + n;
}

// Formats into a buffer of kFormatLimit bytes, cut and terminated.
void format_into(char (&buf)[RefString::kFormatLimit], const char* format, va_list args) {
    // A negative result is a formatting error and gives the empty text.
    if (std::vsnprintf(buf, sizeof buf, format, args) < 0) buf[0] = 0;
}

}  // namespace

void RefString::Release() {
    if (text_ == nullptr) return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last owner. The
    // acquire half makes the other owners' earlier accesses happen before the free.
    if (count_of(text_).fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(header_of(text_));
    text_ = nullptr;
}

RefString::RefString(const char* text) {
    if (text == nullptr || *text == 0) return;
    uint32_t n = checked_length(std::strlen(text));
    text_ = new_block(n);
    std::memcpy(text_, text, n);
}

RefString::RefString(const RefString& other) : text_(other.text_) {
    // Relaxed is enough: other holds a reference meanwhile, so the count cannot drop to 0 here.
    if (text_ != nullptr) count_of(text_).fetch_add(1, std::memory_order_relaxed);
}

RefString::~RefString() {
    Release();
}

RefString& RefString::operator=(const char* text) {
    // Copied before the release because text may point into the block about to be freed; a throw
    // here also leaves the string unchanged.
    RefString copy(text);
    Release();
    text_ = copy.text_;
    copy.text_ = nullptr;
    return *this;
}

RefString& RefString::operator=(const RefString& other) {
    if (this != &other) {
        RefString copy(other);
        Release();
        text_ = copy.text_;
        copy.text_ = nullptr;
    }
    return *this;
}

uint32_t RefString::GetLength() const {
    return text_ != nullptr ? header_of(text_)->length : 0;
}

char* RefString::Allocate(uint32_t length) {
    // The new block comes first, so the old content survives a failed allocation.
    char* text = new_block(checked_length(length));
    Release();
    text_ = text;
    return text_;
}

char* RefString::Grow(uint32_t length) {
    checked_length(length);
    uint32_t old = GetLength();
    uint32_t kept = old < length ? old : length;
    // With a count of 1 no other string shares the block. The acquire load pairs with the
    // decrement in Release, so a former sharer is done with the block before it is changed or
    // moved.
    if (text_ != nullptr && count_of(text_).load(std::memory_order_acquire) == 1) {
        auto* h = static_cast<Header*>(std::realloc(header_of(text_), sizeof(Header) + length + 1));
        // A failed realloc leaves the old block valid, and text_ still points to it.
        if (h == nullptr) throw std::bad_alloc();
        h->length = length;
        text_ = reinterpret_cast<char*>(h + 1);
    } else {
        char* text = new_block(length);
        if (kept != 0) std::memcpy(text, text_, kept);
        Release();
        text_ = text;
    }
    text_[length] = 0;
    return text_;
}

void RefString::Append(const char* text) {
    if (text == nullptr) text = "";
    uint32_t old = GetLength();
    uint32_t n = checked_length(std::strlen(text));
    // Tested by subtraction because old + n could wrap around in 32 bits.
    if (n > kMaxLength - old) throw std::length_error("RefString: text too long");
    // A text inside this string's own block would move with it: remember its offset.
    bool own = points_into(text, text_, old);
    // Example: the string "abc" appends its own text + 1. old is 3, n is 2 and offset is 1; after
    // Grow(5) the bytes "bc" are copied from grown + 1 to grown + 3, giving "abcbc".
    size_t offset = own ? static_cast<size_t>(text - text_) : 0;
    char* grown = Grow(old + n);
    std::memcpy(grown + old, own ? grown + offset : text, n);
}

void RefString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void RefString::FormatV(const char* format, va_list args) {
    char buf[kFormatLimit];
    // Formatted on the stack first, since an argument may point into this string's text, which
    // Allocate releases.
    format_into(buf, format, args);
    uint32_t n = static_cast<uint32_t>(std::strlen(buf));
    std::memcpy(Allocate(n), buf, n);
}

void RefString::AppendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    AppendFormatV(format, args);
    va_end(args);
}

void RefString::AppendFormatV(const char* format, va_list args) {
    char buf[kFormatLimit];
    format_into(buf, format, args);
    Append(buf);
}
