// Memory, sleep, code-page conversion and the core library's start and end hooks.
// Plain functions, safe from any thread.
#pragma once

#include <cstddef>

#include "common/result.h"

// n = 0 releases p and returns null; a null p allocates n bytes; otherwise reallocates keeping the
// content. Null when no memory is left (p is then still valid).
void* mem_realloc(void* p, size_t n);

// The calling thread sleeps ms milliseconds.
void os_sleep(unsigned ms);

// Converts a UTF-16 text with its terminator into the process's ANSI code page. Returns the bytes
// written, terminator included, or 0 when it does not fit or cannot be converted.
size_t wide_to_text(const char16_t* w, char* buf, size_t size);
// Converts an ANSI code-page text with its terminator into UTF-16. Returns the units written,
// terminator included, or 0.
size_t text_to_wide(const char* text, char16_t* wbuf, size_t units);

// The core library's start hook (0) and end hook (nothing).
[[nodiscard]] core_result core_startup();
void core_cleanup();
