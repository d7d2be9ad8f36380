// Carrow's printed output: every text goes to the registered print callback, else to standard
// output.
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/carrow/carrow.h"

namespace {
// Atomic because registering and printing may happen on different threads; while it is null, text
// goes to standard output.
std::atomic<CommServPrintCallback> print_callback{nullptr};
}  // namespace

int CommServRegisterPrintCallback(CommServPrintCallback callback) {
    print_callback = callback;
    return 1;
}

int CommServPrintString(const char* text) {
    if (text == nullptr) return 0;
    // One load serves both the test and the call, so a null registered in between cannot be
    // called.
    if (CommServPrintCallback callback = print_callback.load()) {
        callback(text);
    } else {
        fputs(text, stdout);
        fflush(stdout);
    }
    return static_cast<int>(std::char_traits<char>::length(text));
}

int CommServVPrint(const char* format, va_list args) {
    if (format == nullptr) return 0;
    va_list copy;
    // Measuring uses up the copy and leaves args intact for the second vsnprintf.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return 0;
    std::string text(static_cast<size_t>(n), '\0');
    // The extra 1 is for the terminator, written over the string's own: with n = 5, text[0] to
    // text[4] get characters and text[5] the zero.
    vsnprintf(text.data(), text.size() + 1, format, args);
    return CommServPrintString(text.c_str());
}

int CommServPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = CommServVPrint(format, args);
    va_end(args);
    return n;
}
