// Profile functions: settings in INI files read and written with Windows' private-profile rules,
// used for [APPLICATION], [ENVIRONMENT] and the watchdog's INI. Section and key names compare
// without regard to ASCII letter case; every call reads the file anew; a write rewrites the whole
// file through a temporary file (written, flushed, renamed), so the file is always either the old
// or the new one. Safe from any thread (writes in one process are serialised).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Copies the value of `key` in `section` of the file, or `defaults` (null: empty) when the file,
// section or key is missing, into buf: at most size - 1 characters and a terminator. Blanks and
// tabs around a value are dropped, then one pair of double quotes around it (`k=" a b "` reads
// " a b "), and trailing blanks of the default. Returns the characters
// copied without the terminator (size - 1 when the value was cut); 0 when size is 0.
uint32_t os_profile_read_string(const char* section, const char* key, const char* defaults,
                                char* buf, uint32_t size, const char* path);

// The value of `key` (read as os_profile_read_string reads it) as an integer: `defaults` when the
// key is missing or its value empty;
// otherwise an optional sign and decimal digits, or "0x" and hexadecimal digits, read up to the
// first other character (no digits: 0). Returned as the unsigned form of the signed value
// (-1 gives 0xFFFFFFFF), as GetPrivateProfileInt does.
uint32_t os_profile_read_int(const char* section, const char* key, int32_t defaults,
                             const char* path);

// Why the file cannot be read as it is written: the profile functions read only the first
// section of a name, so a second header of a name (without regard to letter case) hides its lines.
// For the first such header, "section 'NAME' in file 'PATH' is already present in file 'PATH'"
// (NAME as that header writes it); "" when every section is there once or the file cannot be read.
std::string os_profile_repeated_section(const char* path);

// Copies every line of the section into buf as "key=value" texts, each ended by a 0 byte, and a
// final 0 byte after the last (blank lines and lines beginning with ';' are left out; a line
// without '=' is copied as it stands). Returns the characters copied without the final 0 byte;
// when the lines do not fit, as many whole texts as fit and size - 2. A missing file or section
// gives an empty list (0).
uint32_t os_profile_read_section(const char* section, char* buf, uint32_t size, const char* path);

// Sets `key` in `section` to `value` (null value: removes the key; null key: removes the whole
// section), creating the section and the file when they are missing. Other lines, comments and
// line ends of the file stay as they are; a key found in other letter case keeps its spelling.
// Returns true when the file holds the change; false (errno set) when it could not be written,
// the file then unchanged.
bool os_profile_write_string(const char* section, const char* key, const char* value,
                             const char* path);
