// The process's ANSI code page (a Windows notion: the 8-bit character set of texts that leave or
// enter the process) and conversions through iconv. The code page is a process setting, 1251 by
// default; set it once at start-up, before threads convert texts.
#pragma once

#include <cstddef>

// The current ANSI code page number (1251 unless set).
unsigned os_ansi_codepage();
// Sets the ANSI code page; 0 when iconv does not know it (the setting is then unchanged), else 1.
int os_set_ansi_codepage(unsigned codepage);

// Converts in_units UTF-16 units to the ANSI code page. Returns the bytes written, or (size_t)-1
// when a character has no form in the code page or the output does not fit.
size_t os_utf16_to_ansi(const char16_t* in, size_t in_units, char* out, size_t out_size);
// Converts in_size bytes of the ANSI code page to UTF-16. Returns the units written, or (size_t)-1.
size_t os_ansi_to_utf16(const char* in, size_t in_size, char16_t* out, size_t out_units);
// The same from the code page numbered codepage; (size_t)-1 also when iconv does not know it.
size_t os_codepage_to_utf16(unsigned codepage, const char* in, size_t in_size, char16_t* out,
                            size_t out_units);
