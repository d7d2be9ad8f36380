// Feeds arbitrary text to dt_from_text: an accepted value must be valid and survive its own text
// form; anything else must be refused with ERR_INVALID_PARAM.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/dt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    DATETIME dt;
    const core_result rc = dt_from_text(&dt, text.c_str());
    if (rc == ERR_INVALID_PARAM) return 0;
    if (rc != CORE_OK || dt_check(&dt) != CORE_OK || dt_is_null(&dt)) abort();
    char written[DT_TEXT_SIZE];
    dt_to_text(written, &dt, 7, 0);
    DATETIME back;
    if (dt_from_text(&back, written) != CORE_OK || memcmp(&back, &dt, sizeof dt) != 0) abort();
    return 0;
}
