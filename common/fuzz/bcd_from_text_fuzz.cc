// Feeds arbitrary text to bcd_from_text in several formats: an accepted value must pass bcd_check
// and read back to the same bytes from its own text; anything else must be refused with
// ERR_INVALID_PARAM or ERR_OVERFLOW.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/bcd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Formats of the record schema and the extremes; at most 63 digits so that every value's
    // text is itself accepted.
    static constexpr bcd_prec kFormats[] = {
        bcd_make_prec(16, 5),       bcd_make_prec(26, 2, true), bcd_make_prec(3, 0),
        bcd_make_prec(4, 0, true),  bcd_make_prec(1, 0, true),  bcd_make_prec(63, 30),
        bcd_make_prec(63, 0, true),
    };
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bcd_prec prec : kFormats) {
        uint8_t value[BCD_MAX_DIGITS / 2];
        const core_result rc = bcd_from_text(value, prec, text.c_str());
        if (rc == ERR_INVALID_PARAM || rc == ERR_OVERFLOW) continue;
        if (rc != CORE_OK || bcd_check(value, prec) != CORE_OK) abort();
        char written[BCD_MAX_DIGITS + 4];
        bcd_to_text(written, value, prec, -1, 0);
        uint8_t back[BCD_MAX_DIGITS / 2];
        if (bcd_from_text(back, prec, written) != CORE_OK) abort();
        if (memcmp(back, value, bcd_size(prec)) != 0) abort();
    }
    return 0;
}
