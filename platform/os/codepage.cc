/*
 * Converts text between UTF-16 and Windows code pages through iconv. The process-wide code page is
 * the one piece of shared state; the ANSI functions read it once per call, so a change made
 * meanwhile by another thread affects later calls only. Each conversion is all or nothing: the
 * size written, or size_t(-1).
 */
#include "platform/os/codepage.h"

#include <iconv.h>

#include <atomic>
#include <cstdio>

namespace {

// Relaxed order is enough, as no other data is published along with the number.
std::atomic<unsigned> g_codepage{1251};

// Taking the array by reference keeps its size for sizeof. "CP", ten digits at most and the
// terminator need 13 of the 16 bytes.
void codepage_name(unsigned codepage, char (&name)[16]) {
    snprintf(name, sizeof name, "CP%u", codepage);
}

// One conversion with a descriptor of its own, so that threads never share iconv state.
size_t convert(const char* to, const char* from, const void* in, size_t in_size, void* out,
               size_t out_size) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return static_cast<size_t>(-1);
    // iconv wants a non-const pointer for its input but does not write through it.
    char* src = static_cast<char*>(const_cast<void*>(in));
    char* dst = static_cast<char*>(out);
    size_t src_left = in_size;
    size_t dst_left = out_size;
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    // Covers invalid or incomplete input and an output buffer that is too small. `out` may have
    // been partly written by then.
    if (rc == static_cast<size_t>(-1) || src_left != 0) return static_cast<size_t>(-1);
    // iconv counts characters it could only approximate; the conversion must be exact.
    if (rc != 0) return static_cast<size_t>(-1);
    return out_size - dst_left;
}

}  // namespace

unsigned os_ansi_codepage() {
    return g_codepage.load(std::memory_order_relaxed);
}

int os_set_ansi_codepage(unsigned codepage) {
    char name[16];
    codepage_name(codepage, name);
    // A trial open: a page that iconv doesn't know is refused here and the current one stays in
    // force.
    iconv_t cd = iconv_open("UTF-16LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    iconv_close(cd);
    g_codepage.store(codepage, std::memory_order_relaxed);
    return 1;
}

// Counts 16-bit units in and bytes out; no terminator is added. The units are read as
// little-endian whatever the host's byte order.
size_t os_utf16_to_ansi(const char16_t* in, size_t in_units, char* out, size_t out_size) {
    char name[16];
    codepage_name(os_ansi_codepage(), name);
    return convert(name, "UTF-16LE", in, in_units * sizeof(char16_t), out, out_size);
}

size_t os_ansi_to_utf16(const char* in, size_t in_size, char16_t* out, size_t out_units) {
    return os_codepage_to_utf16(os_ansi_codepage(), in, in_size, out, out_units);
}

size_t os_codepage_to_utf16(unsigned codepage, const char* in, size_t in_size, char16_t* out,
                            size_t out_units) {
    char name[16];
    codepage_name(codepage, name);
    const size_t bytes = convert("UTF-16LE", name, in, in_size, out, out_units * sizeof(char16_t));
    // The error value must pass through undivided, or halving it would turn it into a plausible
    // count. Otherwise 10 bytes become 5 units.
    return bytes == static_cast<size_t>(-1) ? bytes : bytes / sizeof(char16_t);
}
