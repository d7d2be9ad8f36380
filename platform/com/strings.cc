/*
 * Searches the table from the front, so the first of duplicate ids wins.
 */
#include "platform/com/strings.h"

bool com_load_string(std::span<const StringDesc> table, uint32_t id, std::u16string* out) {
    for (const StringDesc& entry : table) {
        if (entry.id != id) continue;
        if (out) *out = entry.text;
        return true;
    }
    return false;
}
