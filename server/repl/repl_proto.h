// The replication protocol between data servers and with the upstream source: message codes,
// the names the log lines give them, and the composing and reading of every body over the
// layout codec (common/msg.h). Plain functions without state; a message belongs to one thread at
// a time. Texts a parse delivers point into the message body and live until it changes.
//
// Bodies (layout codes of common/layout.h; on the wire: do not change):
//   REPLS_START          = ver:4 life:4 retry:4 input*
//     input              = code:2 (0) body-length:4 name:c next-rev:4 group-deps:c
//   REPLC_BEGIN          = name:c cut-rev:4 group-deps:c
//   REPLC_ROW            = name:c record                    (the table's record form, schema.h)
//   REPLC_DELETED_ROW    = name:c id:4 rev:4
//   REPLC_SKIPPED        = name:c low:4 upper:4             (both inclusive)
//   REPLC_END_BLOCK      = name:c
//   REPLC_END            = name:c crc:4
//   REPLC_DELETE_ROW_SEQ = name:c id:4 rev:4 count:4        (markers id + k, rev + k, k < count)
//   REPLC_ONLINE_ADD     = name:c record
//   REPLC_ONLINE_UPDATE  = name:c id:4 base-rev:4 base-crc:4 new-rev:4 diff
//   REPLC_ONLINE_DELETE  = name:c id:4 base-rev:4 new-rev:4
//   REPLC_ONLINE_SKIPPED = name:c id:4 base-rev:4 rev:4     (base-rev 0: none)
//   REPLC_ONLINE_DELETE_EMPTY = name:c id:4 base-rev:4 base-crc:4 new-rev:4
//   REPLC_ONLINE         = sub*     sub = code:2 body-length:4 body   (codes 0x8210-0x8214)
//   REPLC_COMPOSITE_MSG  = sub*     (codes 0x8201-0x8207 of one input)
//   REPLC_COMPRESSED_MSG = size:4 composite-length:4 composite-body   (size = composite-length)
//   REPLC_UNKNOWN_INPUT  = name:c
//   REPLC_WRONG_VERSION  = ver:4          REPLC_WRONG_LIFE = life:4
//   REPLC_ONLINE_BEGIN, REPLC_ONLINE_END, REPLC_START_REPL, REPLC_CONTINUE_REPL,
//   REPLC_SERVER_BUSY    = (empty; a body, if any, is not read)
// Integers are little-endian; c is the text and a 0 byte.
#pragma once

#include <cstdint>

#include "common/msg.h"
#include "common/result.h"
#include "schema/schema.h"

// Message codes (on the wire: do not change).
inline constexpr uint16_t REPLS_START = 0x8101;
inline constexpr uint16_t REPLS_START_SUB = 0x8102;  // named in log lines only; never sent
inline constexpr uint16_t REPLC_BEGIN = 0x8201;
inline constexpr uint16_t REPLC_ROW = 0x8202;
inline constexpr uint16_t REPLC_DELETED_ROW = 0x8203;
inline constexpr uint16_t REPLC_SKIPPED = 0x8204;
inline constexpr uint16_t REPLC_END_BLOCK = 0x8205;
inline constexpr uint16_t REPLC_END = 0x8206;
inline constexpr uint16_t REPLC_DELETE_ROW_SEQ = 0x8207;
inline constexpr uint16_t REPLC_ONLINE_ADD = 0x8210;
inline constexpr uint16_t REPLC_ONLINE_UPDATE = 0x8211;
inline constexpr uint16_t REPLC_ONLINE_DELETE = 0x8212;
inline constexpr uint16_t REPLC_ONLINE_SKIPPED = 0x8213;
inline constexpr uint16_t REPLC_ONLINE_DELETE_EMPTY = 0x8214;
inline constexpr uint16_t REPLC_ONLINE_BEGIN = 0x8215;
inline constexpr uint16_t REPLC_ONLINE_END = 0x8216;
inline constexpr uint16_t REPLC_ONLINE = 0x8220;
inline constexpr uint16_t REPLC_START_REPL = 0x8221;
inline constexpr uint16_t REPLC_CONTINUE_REPL = 0x8222;
inline constexpr uint16_t REPLC_SERVER_BUSY = 0x8223;
inline constexpr uint16_t REPLC_UNKNOWN_INPUT = 0x8230;
inline constexpr uint16_t REPLC_WRONG_VERSION = 0x8231;
inline constexpr uint16_t REPLC_WRONG_LIFE = 0x8232;
inline constexpr uint16_t REPLC_COMPOSITE_MSG = 0x8240;
inline constexpr uint16_t REPLC_COMPRESSED_MSG = 0x8241;

// What a client sends besides its requests (on the wire: do not change): notifications to its
// [repl] notify address (priority 5, body c: one text) and the alert to the central node
// (priority 14, body c1c: the source "repl", a level byte, the text).
inline constexpr uint16_t NOTIFY_USER = 0x8700;
inline constexpr uint16_t NOTIFY_STATUS = 0x8701;
inline constexpr uint16_t NOTIFY_PROGRESS = 0x8702;
inline constexpr uint16_t LIBMSG_ALERT = 0x8340;

// The code of every input's sub-message in REPLS_START.
inline constexpr uint16_t REPLS_START_INPUT_CODE = 0;
// Priority of every answer of a server.
inline constexpr uint8_t REPL_ANSWER_PRIORITY = 4;
// Cut revision that empties the input and restarts it from revision 1.
inline constexpr uint32_t REPL_CUT_ALL = 0x7FFFFFFF;
// Input and output names hold at most this many characters; a server offers no longer name.
inline constexpr uint32_t REPL_NAME_MAX = 255;
// Group dependencies hold at most this many characters (buffers: one more).
inline constexpr uint32_t REPL_GROUP_DEPS_MAX = 4095;

// Log names --------------------------------------------------------------------------------------

// A code's name as a log line writes it; holds its own text.
struct repl_msg_name {
    char text[32];
    const char* c_str() const { return text; }
};
// The client's names: "REPLC_BEGIN" ... "REPLC_END", "REPLC_ONLINE_ADD" ...
// "REPLC_ONLINE_DELETE_EMPTY", "REPLC_ONLINE", "REPLC_START_REPL", "REPLC_CONTINUE_REPL"; "msg
// 0x%04X" for every other code.
repl_msg_name replc_msg_name(uint16_t code);
// The server's names: "REPLS_START", "REPLS_START_SUB"; "msg 0x%X" for every other code.
repl_msg_name repls_msg_name(uint16_t code);

// Addressing -------------------------------------------------------------------------------------

// Who sent msg: its origin when it has one, else its address (null when it has neither). A
// server answers this address; a client checks its privilege.
const char* repl_sender(const COREMSG* msg);

// Bodies -----------------------------------------------------------------------------------------
// Every compose appends to msg's body (0, or ERR_NO_MEMORY with the body released); every parse
// reads at msg's cursor (0, or ERR_MSG_FORMAT with the fields before the failing one delivered).
// Codes are the caller's to set.

// REPLS_START's head, and one requested input (a sub-message of code 0).
struct repl_start_head {
    uint32_t version;
    uint32_t life;
    uint32_t retry;
};
struct repl_start_input {
    const char* name;
    uint32_t next_rev;
    const char* group_deps;  // "" when none
};
[[nodiscard]] core_result repl_compose_start_head(COREMSG* msg, const repl_start_head& head);
[[nodiscard]] core_result repl_parse_start_head(COREMSG* msg, repl_start_head* head);
// Appends the input as a sub-message of code 0.
[[nodiscard]] core_result repl_compose_start_input(COREMSG* msg, const repl_start_input& input);
// Reads the body of one sub-message (after msg_compound_get).
[[nodiscard]] core_result repl_parse_start_input(COREMSG* sub, repl_start_input* input);

// REPLC_BEGIN.
struct repl_begin {
    const char* name;
    uint32_t cut_rev;
    const char* group_deps;
};
[[nodiscard]] core_result repl_compose_begin(COREMSG* msg, const repl_begin& body);
[[nodiscard]] core_result repl_parse_begin(COREMSG* msg, repl_begin* body);

// REPLC_ROW and REPLC_ONLINE_ADD: the input name, then the record by desc's record form.
[[nodiscard]] core_result repl_compose_row(COREMSG* msg, const char* name, const table_desc* desc,
                                           const void* rec);
// The input name alone: the first field of every body from REPLC_BEGIN to
// REPLC_ONLINE_DELETE_EMPTY and of REPLC_UNKNOWN_INPUT. REPLC_END_BLOCK and REPLC_UNKNOWN_INPUT
// are this field only; after it a row's record follows (desc->rec_parse reads it).
[[nodiscard]] core_result repl_compose_name(COREMSG* msg, const char* name);
[[nodiscard]] core_result repl_parse_name(COREMSG* msg, const char** name);

// REPLC_DELETED_ROW (first = id, second = rev) and REPLC_SKIPPED (first = low, second = upper).
struct repl_pair {
    const char* name;
    uint32_t first;
    uint32_t second;
};
[[nodiscard]] core_result repl_compose_pair(COREMSG* msg, const repl_pair& body);
[[nodiscard]] core_result repl_parse_pair(COREMSG* msg, repl_pair* body);

// REPLC_END.
struct repl_end {
    const char* name;
    uint32_t crc;
};
[[nodiscard]] core_result repl_compose_end(COREMSG* msg, const repl_end& body);
[[nodiscard]] core_result repl_parse_end(COREMSG* msg, repl_end* body);

// REPLC_DELETE_ROW_SEQ.
struct repl_delete_seq {
    const char* name;
    uint32_t id;
    uint32_t rev;
    uint32_t count;
};
[[nodiscard]] core_result repl_compose_delete_seq(COREMSG* msg, const repl_delete_seq& body);
[[nodiscard]] core_result repl_parse_delete_seq(COREMSG* msg, repl_delete_seq* body);

// REPLC_ONLINE_UPDATE's fields before its diff, and REPLC_ONLINE_DELETE_EMPTY whole.
struct repl_online_change {
    const char* name;
    uint32_t id;
    uint32_t base_rev;
    uint32_t base_crc;  // the record hash of the row before the change
    uint32_t new_rev;
};
[[nodiscard]] core_result repl_compose_online_change(COREMSG* msg, const repl_online_change& body);
[[nodiscard]] core_result repl_parse_online_change(COREMSG* msg, repl_online_change* body);
// REPLC_ONLINE_UPDATE whole: the fields, then the diff from old_rec to new_rec by desc.
[[nodiscard]] core_result repl_compose_online_update(COREMSG* msg, const repl_online_change& body,
                                                     const table_desc* desc, const void* new_rec,
                                                     const void* old_rec);

// REPLC_ONLINE_DELETE (rev = new revision) and REPLC_ONLINE_SKIPPED (rev = its revision;
// base_rev 0 when none).
struct repl_online_rev {
    const char* name;
    uint32_t id;
    uint32_t base_rev;
    uint32_t rev;
};
[[nodiscard]] core_result repl_compose_online_rev(COREMSG* msg, const repl_online_rev& body);
[[nodiscard]] core_result repl_parse_online_rev(COREMSG* msg, repl_online_rev* body);

// REPLC_WRONG_VERSION and REPLC_WRONG_LIFE: one u32.
[[nodiscard]] core_result repl_compose_value(COREMSG* msg, uint32_t value);
[[nodiscard]] core_result repl_parse_value(COREMSG* msg, uint32_t* value);

// REPLC_COMPRESSED_MSG: the composite body's length, then the body as `d`.
[[nodiscard]] core_result repl_compose_compressed(COREMSG* msg, const void* composite,
                                                  uint32_t length);
// Delivers the composite body and its length; ERR_MSG_FORMAT as well when the stated size differs
// from the length of the data that follows (nothing delivered then).
[[nodiscard]] core_result repl_parse_compressed(COREMSG* msg, const void** composite,
                                                uint32_t* length);
