// The message codes under which the transaction messages travel to the central node, plain and
// signed, and those of the crypto test (on the wire: do not change). The sending module and the
// central node's stand-in both read them from here; the envelope of signed XML (0x8401), the
// central node's addresses and the message scheme request come with the client library's.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/vesk/msg_scheme.h"
#include "client/vesk/signed_envelope.h"

// Signed envelope around a structure's memory image (to "ROOT.check").
inline constexpr uint16_t MSG_SIGNED = 0x8400;
// The crypto test: a signed packet around the first 16 bytes of MsgCryptoTest's text.
inline constexpr uint16_t MSG_CRYPTO_TEST = 0x8402;
inline constexpr int32_t kCryptoTestTypeId = 2074;
// The crypto test's signed content: "<MsgCryptoTest>" and its terminator.
inline constexpr std::string_view kCryptoTestText{"<MsgCryptoTest>\0", 16};
// Priority of the module's records to the central node.
inline constexpr uint8_t kTxmsgPriority = 12;

// A transaction message's codes: binary_code for the packed body and the memory image,
// xml_code for the XML text; the same numbers are the signed packet's type id (PTYPE).
struct txmsg_codes {
    std::string_view name;  // the structure in messages.def
    uint16_t binary_code;
    uint16_t xml_code;
};
inline constexpr txmsg_codes txmsg_code_list[] = {
    {"MsgTrade", 5, 2053},          {"MsgTradeSingle", 35, 2083},
    {"MsgOrder", 22, 2070},         {"MsgAssetOut", 39176, 39320},
    {"MsgQuoteS", 24, 2072},        {"MsgLimit", 33, 2081},
    {"MsgRepoQuotes", 34, 2082},
};
