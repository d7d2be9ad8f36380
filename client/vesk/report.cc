#include "client/vesk/report.h"

#include <atomic>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/carrow/carrow.h"

namespace {

// One error text of a fixed size.
class ErrorText {
  public:
    explicit ErrorText(size_t size) : text_(size, '\0') { assert(size <= kLibraryErrorSize); }

    size_t Size() const { return text_.size(); }

    void Store(const char* value) {
        std::lock_guard guard(lock_);
        text_ncopy(text_.data(), value, text_.size());
        set_ = text_[0] != 0;
    }
    void Clear() {
        if (!set_.load(std::memory_order_relaxed)) return;  // every row clears it: keep that cheap
        std::lock_guard guard(lock_);
        text_[0] = 0;
        set_ = false;
    }
    // Copies a non-empty text into copy (kLibraryErrorSize bytes); false when it is empty.
    bool CopyTo(char* copy) {
        std::lock_guard guard(lock_);
        if (text_[0] == 0) return false;
        text_ncopy(copy, text_.data(), kLibraryErrorSize);
        return true;
    }

  private:
    std::mutex lock_;
    std::atomic<bool> set_{false};  // the text is not empty (read without the lock)
    std::vector<char> text_;
};

ErrorText& library_error() {
    static ErrorText error(kLibraryErrorSize);
    return error;
}

ErrorText& lookup_error() {
    static ErrorText error(kLookupErrorSize);
    return error;
}

// Formats the report cut to error's size, keeps it there and prints it in the frame.
void store_and_print(ErrorText& error, const char* frame, const char* format, va_list args) {
    char text[kLibraryErrorSize];  // the larger of the two texts
    vsnprintf(text, error.Size(), format, args);
    error.Store(text);
    CommServPrint(frame, text);
}

}  // namespace

void vesk_report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    store_and_print(library_error(), "ERROR! DSOnline: %s\n", format, args);
    va_end(args);
}

void vesk_clear_error() {
    library_error().Clear();
}

void vesk_lookup_report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    store_and_print(lookup_error(), "ERROR! KVXOnline: %s\n", format, args);
    va_end(args);
}

void vesk_clear_lookup_error() {
    lookup_error().Clear();
}

const char* vesk_error_text() {
    thread_local char copy[kLibraryErrorSize];
    if (lookup_error().CopyTo(copy) || library_error().CopyTo(copy)) return copy;
    return nullptr;
}
