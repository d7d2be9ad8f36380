// Formatted output: one printf-style engine with the system's own conversions (%t date-time,
// %b packed decimal, %Z/%z byte dumps, %f through exact decimals) writing to a bounded buffer, a
// stream or only a count. Keeps no state: safe from any thread; the caller owns every buffer.
//
// Conversion: "%" [flags "-+ #0"] [width: digits or "*"] ["." precision: digits or "*"]
// [size "h" or "l"] type. A character that cannot continue a conversion at its place is printed
// as an ordinary character and the conversion prints nothing ("%q" prints "q", "%5-d" prints
// "-d"); "%%" prints "%". A "*" takes its int argument when it is met.
//
// Types and their arguments (h: integers taken as 16 bits):
//   d i      int, signed decimal              u o x X  unsigned, decimal/octal/hexadecimal
//   p        pointer, upper-case hex digits   c        int, its low byte
//   s w      const char*, null is "(null)"    f        double, fixed point through packed decimals
//   b        const void* packed decimal, then its uint32_t bcd_prec
//   t        const DATETIME*                  Z z      const void* bytes, dumped
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// The size that lets core_vsnprintf write without a limit (at most 0x7FFFFFFE characters).
inline constexpr uint32_t CORE_NO_LIMIT = 0xFFFFFFFF;

// Buffer sink ----------------------------------------------------------------------------------

// The engine: writes at most limit characters into buf, writes no terminator, and returns the
// number of characters stored. Text that does not fit is cut silently.
int core_vformat(char* buf, uint32_t limit, const char* format, va_list args);

// Formats into buf: at most size - 1 characters, then a terminator. Returns the characters
// written, terminator not counted. A size of 0 writes nothing, not even the terminator, and
// returns 0; CORE_NO_LIMIT lets the text run to 0x7FFFFFFE characters.
int core_vsnprintf(char* buf, uint32_t size, const char* format, va_list args);
int core_snprintf(char* buf, uint32_t size, const char* format, ...);

// Stream sink ----------------------------------------------------------------------------------

// The engine writing to stream: single characters by fputc, prefixes and texts by fwrite,
// padding a character at a time. Returns the characters written, or -1 once a write failed;
// output stops at the first failed write.
int core_vfformat(FILE* stream, const char* format, va_list args);
// The same as core_vfformat.
int core_vfprintf(FILE* stream, const char* format, va_list args);
int core_fprintf(FILE* stream, const char* format, ...);
// The same on standard output.
int core_vprintf(const char* format, va_list args);
int core_printf(const char* format, ...);

// Count sink -----------------------------------------------------------------------------------

// The number of characters the text would have, without writing anything.
int core_vcount(const char* format, va_list args);
int core_count(const char* format, ...);
