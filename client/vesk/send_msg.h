// Sending transaction messages: a message of the scheme, filled from the host's field and value
// lists (field_list.h), goes to the central node as a Carrow record: packed by the scheme's type
// texts to "ROOT.master" (or the posted address), or, while a signing object is open, as signed
// XML text (signed_envelope.h) to "ROOT.check". A send waits for the reply and keeps it in the
// reply record (reply_record.h). Every failure is reported (report.h) and gives 0.
//
// Record (on the wire: do not change): class 0xFF, code = the message's type id (0x8001: class
// 0x7E, code 0, a text command), priority 8, body = the fields in scheme order; signed: class
// 0xFF, code 0x8401, body = the signed packet.
#pragma once

#include <cstdint>

#include "client/vesk/vesk.h"
#include "platform/carrow/carrow.h"

// The type id that goes out as a text command (on the wire: do not change).
inline constexpr uint16_t VESK_TEXT_COMMAND_TYPE = 0x8001;

// Fills record (constructed) with the message name of scheme, addressed to destination (or to
// "ROOT.check" while signing), its time stamp taken with the server time offset given. False
// after reporting why (no scheme, unknown message, fields, a quote message, signing).
bool vesk_build_msg(const MsgScheme* scheme, const char* name, const char* names,
                    const char* values, const char* destination, int64_t time_offset,
                    CommServMsg* record);

// veskSendMsg and veskPostMsg: 1, or 0 after reporting why. Both first release the reply record;
// a send that reads its reply keeps the new one.
int vesk_send_msg(const MsgScheme* scheme, const char* name, const char* names, const char* values);
int vesk_post_msg(const MsgScheme* scheme, const char* name, const char* names, const char* values,
                  const char* address);
