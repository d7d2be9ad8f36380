/*
 * Converts GUIDs to and from braced text, leaving the digit parsing to the header's parse_guid.
 */
#include "platform/com/guid.h"

#include <cstdio>

std::string guid_to_string(const GUID& g) {
    // The text takes 38 characters and a terminator, 39 bytes in all.
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool guid_from_string(std::string_view text, GUID& g) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    GUID parsed{};
    if (!com_detail::parse_guid(text.substr(1, 36), parsed)) return false;
    g = parsed;
    return true;
}
