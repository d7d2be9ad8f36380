// The library's two error texts and their reporters: the scheme-lookup text (the last failure of
// the message-scheme look-ups) and the library text (the last failure of any other export or of
// the dispatcher), kept for veskGetReplyError and printed through the messaging library's print
// route. Safe from any thread: one lock guards each text, readers get a copy of their own.
#pragma once

#include <cstddef>

// Sizes of the library error text and of the scheme-lookup error text, terminator included.
inline constexpr size_t kLibraryErrorSize = 1024;
inline constexpr size_t kLookupErrorSize = 256;

// Formats the text into the library error text (cut to kLibraryErrorSize - 1 bytes) and prints
// "ERROR! DSOnline: %s\n" with it.
void vesk_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Empties the library error text.
void vesk_clear_error();
// Formats the text into the scheme-lookup error text (cut to kLookupErrorSize - 1 bytes) and
// prints "ERROR! KVXOnline: %s\n" with it.
void vesk_lookup_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Empties the scheme-lookup error text.
void vesk_clear_lookup_error();
// A copy, owned by the calling thread and valid until its next call, of the scheme-lookup error
// text when it is not empty, else of the library error text when that is not empty; else null.
const char* vesk_error_text();
