// The library's error text and its reporter: the last failure of any export or of the
// dispatcher, kept for veskGetReplyError and printed through the messaging library's print route.
// Safe from any thread: one lock guards the text, readers get a copy of their own.
#pragma once

#include <cstddef>

// Size of the library error text, terminator included.
inline constexpr size_t kLibraryErrorSize = 1024;

// Formats the text into the library error text (cut to kLibraryErrorSize - 1 bytes) and prints
// "ERROR! DSOnline: %s\n" with it.
void vesk_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Empties the library error text.
void vesk_clear_error();
// A copy of the library error text owned by the calling thread, valid until its next call; null
// when the text is empty.
const char* vesk_error_text();
