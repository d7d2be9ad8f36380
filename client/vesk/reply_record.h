// The reply record: the last reply of veskSendMsg kept as texts (the reply message's name and
// each field's name and value text) for the host to read by field name. One record per process,
// replaced or released by every send and post: the texts it gives are valid only until the next
// veskSendMsg or veskPostMsg. Not locked: a host sends and reads from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/vesk/vesk.h"
#include "common/msg.h"

// The central node's reply message in the scheme (on the wire: do not change).
inline constexpr uint16_t VESK_REPLY_TYPE_ID = 0xFF00;

struct ReplyRecord {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value text
};

// Reads reply's body (from its cursor) by the fields of the scheme's reply message (the first
// with type id 0xFF00) into *record. False after reporting a scheme without that message (with
// reply_type in the text) or a field that cannot be read; *record is then unspecified.
bool vesk_read_reply(const MsgScheme& scheme, uint16_t reply_type, COREMSG* reply,
                     ReplyRecord* record);

// The process's record: replaced by a read reply, released by a post or a failure.
void vesk_keep_reply(ReplyRecord record);
void vesk_release_reply();
// The record's name, or null when there is none.
const char* vesk_reply_name();
// The value text of the field; null for a null or empty name or without a record; null after the
// report "Unknown field: \"%s\"" for a name the record does not hold.
const char* vesk_reply_value(const char* field);
