/*
 * Wraps the C and C++ libraries and the code-page layer in plain functions; both text conversions
 * turn that layer's failure value of -1 into 0.
 */
#include "common/sys.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/text.h"
#include "platform/os/codepage.h"

void* mem_realloc(void* p, size_t n) {
    // What realloc does with size 0 differs between C libraries, so that case is settled here.
    if (n == 0) {
        free(p);
        return nullptr;
    }
    return realloc(p, n);
}

void os_sleep(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

size_t wide_to_text(const char16_t* w, char* buf, size_t size) {
    const size_t n = os_utf16_to_ansi(w, wide_len(w) + 1, buf, size);
    return n == static_cast<size_t>(-1) ? 0 : n;
}

size_t text_to_wide(const char* text, char16_t* wbuf, size_t units) {
    const size_t n = os_ansi_to_utf16(text, strlen(text) + 1, wbuf, units);
    return n == static_cast<size_t>(-1) ? 0 : n;
}

core_result core_startup() {
    return CORE_OK;
}

void core_cleanup() {}
