// Names of the crypto service's message types, for showing a packet's PTYPE. The service's
// queries and results, its mailbox and its verifier have numbered messages without fixed names:
// they are named by their group and number ("CRYPTOMAN_8801", "MAILBOX_8905", "VERIF_8C02").
// A plain function.
#pragma once

#include <cstdint>
#include <string>

// "CRYPTOMAN_CRYPTOPACKETTYPE" (0x8800), "CRYPTOMAN_<hex>" (0x8801 to 0x8810, 0x88FE, 0x88FF),
// "MAILBOX_<hex>" (0x8900 to 0x8928), "CERTDEPOT_REJECT" (0x8B00), "CERTDEPOT_LOG" (0x8B01),
// "VERIF_<hex>" (0x8C00 to 0x8C03), and "USER_TYPE" for any other number.
std::string crypto_message_type_name(uint32_t type);
