// The signed envelope of transaction messages: the process's signing object (veskInitCryptoSign
// to veskCloseCryptoSign), the XML text of a filled message, and the signed packet around it that
// goes to "ROOT.check" as MSG_SIGNED_XML. Safe from any thread: one lock guards the signing object
// (the crypto kit's state is process-wide and not locked itself).
//
// XML text (on the wire: do not change): "<Name>\n", then per field in scheme order
// "<field>" value text "</field>\n", then "</Name>"; the packet's body is that text with its
// terminator.
#pragma once

#include <cstdint>
#include <string>

#include "client/vesk/vesk.h"
#include "common/msg.h"

// The code and the recipient of a signed message (on the wire: do not change).
inline constexpr uint16_t MSG_SIGNED_XML = 0x8401;
inline constexpr const char* kSignedAddress = "ROOT.check";
// Room for the XML text of one message, terminator included.
inline constexpr size_t kXmlTextRoom = 65535;

// Opens the signing object when none is open (then 1 and nothing else). 0 after reporting
// "CryptoSystem error: %s" when it cannot be opened.
int vesk_open_signing(const char* key_source, const char* cert_id, const char* from_address);
void vesk_close_signing();
bool vesk_signing_open();

// The XML text of msg's fields (read from the start of its body) by def. False after reporting a
// text longer than kXmlTextRoom - 1, or a value holding '<' or '&' (the text has no escapes); a
// value that cannot be read leaves its element empty.
bool vesk_xml_text(const MsgDef& def, COREMSG* msg, std::string* xml);
// The packet's type for a message type id: 5 -> 2053, 22 -> 2070, 26 -> 2074, 39176 -> 39320,
// any other unchanged.
int32_t vesk_inner_type_id(uint16_t type_id);
// The central node's clock as local time "YYYY/MM/DD hh:mm:ss": now minus offset seconds.
std::string vesk_central_time_text(int64_t offset);
// Signs the XML text as a packet for "ROOT.check" with the message's inner type and the time
// text. False after reporting "CryptoSystem error: %s" (also when no signing object is open).
bool vesk_sign_xml(uint16_t type_id, const std::string& xml, const std::string& time_text,
                   std::string* packet);
