/*
 * Turns a message type number into a display name by testing fixed numbers and ranges in turn;
 * numbered groups share one formatting helper.
 */
#include "client/crypto/packet_msgtypes.h"

#include <cstdio>

namespace {

std::string numbered(const char* group, uint32_t type) {
    // The longest name, "CRYPTOMAN_" plus four hex digits, takes 14 characters.
    char name[32];
    snprintf(name, sizeof name, "%s_%04X", group, type);
    return name;
}

}  // namespace

std::string crypto_message_type_name(uint32_t type) {
    if (type == 0x8800) return "CRYPTOMAN_CRYPTOPACKETTYPE";
    if ((type >= 0x8801 && type <= 0x8810) || type == 0x88FE || type == 0x88FF)
        return numbered("CRYPTOMAN", type);
    if (type >= 0x8900 && type <= 0x8928) return numbered("MAILBOX", type);
    if (type == 0x8B00) return "CERTDEPOT_REJECT";
    if (type == 0x8B01) return "CERTDEPOT_LOG";
    if (type >= 0x8C00 && type <= 0x8C03) return numbered("VERIF", type);
    return "USER_TYPE";
}
