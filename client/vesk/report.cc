#include "client/vesk/report.h"

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <mutex>

#include "common/text.h"
#include "platform/carrow/carrow.h"

namespace {

struct ErrorText {
    std::mutex lock;
    std::atomic<bool> set{false};  // the text is not empty (read without the lock)
    char text[kLibraryErrorSize] = "";
};

ErrorText& library_error() {
    static ErrorText error;
    return error;
}

}  // namespace

void vesk_report(const char* format, ...) {
    char text[kLibraryErrorSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    {
        ErrorText& e = library_error();
        std::lock_guard guard(e.lock);
        text_ncopy(e.text, text, sizeof e.text);
        e.set = e.text[0] != 0;
    }
    CommServPrint("ERROR! DSOnline: %s\n", text);
}

void vesk_clear_error() {
    ErrorText& e = library_error();
    if (!e.set.load(std::memory_order_relaxed)) return;  // every row clears it: keep that cheap
    std::lock_guard guard(e.lock);
    e.text[0] = 0;
    e.set = false;
}

const char* vesk_error_text() {
    thread_local char copy[kLibraryErrorSize];
    ErrorText& e = library_error();
    std::lock_guard guard(e.lock);
    if (e.text[0] == 0) return nullptr;
    text_ncopy(copy, e.text, sizeof copy);
    return copy;
}
