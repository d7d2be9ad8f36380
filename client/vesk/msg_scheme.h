// The message scheme of the central node: the request to "ROOT.master", the reading of its reply
// into the MsgScheme tree that the host reads in place, its release, and the type ids of the
// reply and quote messages that each read scheme sets for later sends. Plain functions, safe from
// any thread; a tree belongs to whoever received it until it is handed to vesk_free_msg_scheme.
//
// Reply body (on the wire: do not change): "44" version, messages count; per message "c24" name,
// type id, fields count, then per field of that message "cc" name, type text.
#pragma once

#include <cstdint>

#include "client/vesk/vesk.h"
#include "platform/carrow/carrow.h"

// The request's code and its answerer (on the wire: do not change).
inline constexpr uint16_t VESK_MSG_SCHEME_REQUEST = 0x8350;
inline constexpr const char* kCentralAddress = "ROOT.master";
// Priority of every record to the central node.
inline constexpr uint8_t kCentralPriority = 8;

// Builds the request (code 0x8350 to "ROOT.master", priority 8, no body) into a constructed
// record.
bool vesk_make_msg_scheme_request(CommServMsg* msg);
// Reads a reply: the new tree, or null after reporting why (a reply error text, a body that ends
// early, no message "MsgReply"). A good tree sets the reply type id and, where the tree has them,
// the quote and quote-header type ids.
MsgScheme* vesk_read_msg_scheme(CommServMsg* reply);
// Releases a tree; null does nothing.
void vesk_free_msg_scheme(MsgScheme* scheme);

// The first message of that name (case-sensitive) or of that type id; null when none.
const MsgDef* vesk_msg_by_name(const MsgScheme* scheme, const char* name);
const MsgDef* vesk_msg_by_type(const MsgScheme* scheme, uint16_t type_id);

// Type ids from the last scheme that held the message; 0 before.
struct MsgTypeIds {
    uint16_t reply;
    uint16_t quote;
    uint16_t quote_header;
};
MsgTypeIds vesk_msg_type_ids();
