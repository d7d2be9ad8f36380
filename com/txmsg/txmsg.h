// Transaction message structures: the fixed-layout structures of the transaction messages, the
// crypto test and the central node's reply (and further structures with the same codec), each with
// plain functions to pack it into a COREMSG body, unpack and check it, clear it, convert it into a
// table record and write or read its XML text form. Generated from com/txmsg/messages.def into
// "com/txmsg/messages.h". No state and no locks; the caller owns structures, messages and texts.
//
// The functions of a structure X (X_layout is its layout string, one code per field):
//   X_tomsg(msg, s)        appends the fields by X_layout (texts up to their terminator).
//                          0, or ERR_NO_MEMORY with the body released. Checks nothing.
//   X_frommsg(s, msg)      reads the fields by X_layout at the cursor: texts are cut to their field
//                          and zero-filled, then every field is checked in order (a printable, c
//                          printable text, w/o terminated, t dt_check, d/s bcd_check). 0;
//                          ERR_MSG_FORMAT when the body ends early or a text has no terminator
//                          (integers and date-times read so far are stored); 0x80000700 + N for the
//                          first invalid field N. On failure s mixes old and new values.
//   X_clear(s)             every byte 0 (padding included), then a fields blank, s fields signed 0.
//   X_torec_new(s, rec)    (structures with a target table) writes every column of the record:
//                          columns named like a field take its bytes, id is 0 when X has no id
//                          field, every other column its empty value; bytes between columns stay.
//   X_torec_update(s, rec) writes only the columns named like a field.
//   X_xml_size             bytes of X's widest text with its terminator: a buffer this size never
//                          cuts the text.
//   _struct_to_xml_X(buf, size, s)
//                          writes X's text (com/txmsg/xml_text.h) into buf: a %c, u %d (a u4 as
//                          signed), c/w %s, d/s %b, t %t. 0; 0x80000700 + N when field N holds a
//                          value the text cannot carry ('<' or '>', or a text without terminator),
//                          buf then empty; ERR_BUFFER_SHORT when size cuts the text, buf holding
//                          its beginning, terminated.
//   _xml_to_struct_X(s, text)
//                          reads a terminated text written by the writer. 0; ERR_DATA_FORMAT when
//                          it does not begin with X's root tag; 0x80000700 + N when field N's tag
//                          is missing, its value has no end, is too long or fails its check. Fields
//                          before a failure keep their new values.
// Only the eight structures marked xml in messages.def have a text form (not MsgReply).
#pragma once

#include <cstdint>

#include "com/txmsg/messages.h"
#include "common/msg.h"
#include "schema/schema.h"

// One structure's routines behind untyped pointers, for code that handles every structure alike.
struct txmsg_desc {
    const char* name;
    uint32_t size;
    const char* layout;
    const field_desc* fields;  // ended by an entry whose name is null
    core_result (*tomsg)(COREMSG* msg, const void* s);
    core_result (*frommsg)(void* s, COREMSG* msg);
    void (*clear)(void* s);
    const table_desc* target;  // null: no record conversions
    void (*torec_new)(const void* s, void* rec);
    void (*torec_update)(const void* s, void* rec);
    uint32_t xml_size;  // 0: no text form
    core_result (*to_xml)(char* buf, uint32_t size, const void* s);
    core_result (*from_xml)(void* s, const char* text);
};

// Every structure of messages.def, in its order.
extern const txmsg_desc txmsg_list[TXMSG_COUNT];
