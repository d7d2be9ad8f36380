// The process's INI file tree in memory: ini_startup reads the main file and every file it names
// in its [$include] section; settings are then read by exact (case-sensitive) section and key.
// One process-wide state, no locks: callers make one call at a time. Texts handed out stay owned
// by the module and live until the next change of the tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

// Flags of ini_startup.
inline constexpr uint32_t INI_QUIET = 1;       // no warnings for missing sections and items
inline constexpr uint32_t INI_LOG_READS = 2;   // logs "ini: reading file '%s'...\n" per file read
inline constexpr uint32_t INI_LOG_WRITES = 4;  // logs "ini: writing to file '%s'...\n" per write
inline constexpr uint32_t INI_LOG_START = 8;   // logs "ini_startup(%s) Ok.\n" and "ini_cleanup\n"

// Limits of the tree; reaching one gives ERR_TOO_MANY.
inline constexpr size_t INI_MAX_FILES = 10;
inline constexpr size_t INI_MAX_SECTIONS = 512;
inline constexpr size_t INI_MAX_ITEMS = 1024;  // per section
inline constexpr size_t INI_PATH_SIZE = 260;   // the main file's path, terminator included

// Empties the tree, keeps the flags and the path (cut to INI_PATH_SIZE - 1 characters) and reads
// the file with its includes. 0 marks the module started; on failure the tree is left empty, the
// error has been logged, "ini_startup(%s) FAILED.\n" is logged and the reading's code returned.
[[nodiscard]] core_result ini_startup(const char* path, uint32_t flags);

// Why the last ini_startup or ini_refresh failed, as its logged line without "ini: " and line end
// ("section 'trace' in file 'ds.ini' is already present in file 'ds.ini'"; a file that cannot
// be opened or read with the system's reason after ": "); "" after a success.
const char* ini_failure();

// 1 after a successful ini_startup (or ini_refresh) until ini_cleanup, else 0.
int ini_is_started();

// Logs "ini_refresh\n", empties the tree and reads the main file again with its includes.
// Returns that reading's code; on failure the module is no longer started.
[[nodiscard]] core_result ini_refresh();

// ini_get_string (default "") for a key the program cannot work without: a missing section or
// item gives ERR_NOT_FOUND and is said in the log and on standard error, naming the file (the
// section's, else the main file), the key and the section: "PROGRAM: the INI file PATH lacks the
// required key 'KEY' of section [SECTION]". The caller ends its start.
[[nodiscard]] core_result ini_get_required(char* buf, size_t size, const char* section,
                                           const char* key);

// *result receives def, then the item's number: 0 for an item without value; after leading
// blanks, tabs and line feeds, "x" or "X" introduces hexadecimal digits, anything else is a
// signed decimal read up to its first non-digit. A missing section or item gives ERR_NOT_FOUND
// and, without INI_QUIET, a warning on standard output.
[[nodiscard]] core_result ini_get_int(int* result, const char* section, const char* key, int def);

// buf receives def, then the item's value (empty for an item without value); each copy holds at
// most size - 1 characters and zero-fills buf to size bytes. Missing: ERR_NOT_FOUND as above.
[[nodiscard]] core_result ini_get_string(char* buf, size_t size, const char* section,
                                         const char* key, const char* def);

// Sets the item to the decimal text of value, or to a copy of value, creating the item (and the
// section, at the end of the main file) when missing, then rewrites the whole file of the
// section. The file is replaced only once the new content is complete on disk: a temporary file
// beside it is written, flushed and renamed over it, so a failure leaves the old file whole.
// ERR_NOT_STARTED before ini_startup; ERR_TOO_MANY when the section table or the section is
// full (logged, nothing changed); the logged creation or write failure's code otherwise.
[[nodiscard]] core_result ini_write_int(const char* section, const char* key, int value);
[[nodiscard]] core_result ini_write_string(const char* section, const char* key, const char* value);

// Calls fn with each section's name in table order until it returns 0. Returns 0. fn must not
// change the tree.
using ini_section_fn = int (*)(const char* name, void* context);
[[nodiscard]] core_result ini_enum_sections(ini_section_fn fn, void* context);

// Calls fn with each keyed item of the section (comment lines skipped) in file order until it
// returns 0; an item without value is passed as the empty text. 0, or ERR_NOT_FOUND with the
// section warning. fn must not change the tree.
using ini_item_fn = int (*)(const char* key, const char* value, void* context);
[[nodiscard]] core_result ini_enum_section(const char* section, ini_item_fn fn, void* context);

// With INI_LOG_START logs "ini_cleanup\n"; empties the tree and clears started.
void ini_cleanup();
