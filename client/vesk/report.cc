#include "client/vesk/report.h"

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <mutex>

#include "common/text.h"
#include "platform/carrow/carrow.h"

namespace {

template <size_t N>
struct ErrorText {
    std::mutex lock;
    std::atomic<bool> set{false};  // the text is not empty (read without the lock)
    char text[N] = {};

    void Store(const char* value) {
        std::lock_guard guard(lock);
        text_ncopy(text, value, sizeof text);
        set = text[0] != 0;
    }
    void Clear() {
        if (!set.load(std::memory_order_relaxed)) return;  // every row clears it: keep that cheap
        std::lock_guard guard(lock);
        text[0] = 0;
        set = false;
    }
    // Copies a non-empty text into copy (kLibraryErrorSize bytes); false when it is empty.
    bool CopyTo(char* copy) {
        std::lock_guard guard(lock);
        if (text[0] == 0) return false;
        text_ncopy(copy, text, kLibraryErrorSize);
        return true;
    }
};

ErrorText<kLibraryErrorSize>& library_error() {
    static ErrorText<kLibraryErrorSize> error;
    return error;
}

ErrorText<kLookupErrorSize>& lookup_error() {
    static ErrorText<kLookupErrorSize> error;
    return error;
}

}  // namespace

void vesk_report(const char* format, ...) {
    char text[kLibraryErrorSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    library_error().Store(text);
    CommServPrint("ERROR! DSOnline: %s\n", text);
}

void vesk_clear_error() {
    library_error().Clear();
}

void vesk_lookup_report(const char* format, ...) {
    char text[kLookupErrorSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lookup_error().Store(text);
    CommServPrint("ERROR! KVXOnline: %s\n", text);
}

void vesk_clear_lookup_error() {
    lookup_error().Clear();
}

const char* vesk_error_text() {
    thread_local char copy[kLibraryErrorSize];
    if (lookup_error().CopyTo(copy) || library_error().CopyTo(copy)) return copy;
    return nullptr;
}
