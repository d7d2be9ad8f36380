// Sending a message object's record to the central node and reading the node's reply. A send runs
// in the calling object's apartment; the one blocking Carrow call runs on a worker thread while the
// calling thread keeps dispatching its apartment's messages, so calls into that apartment
// (another send among them) run inside the wait. Each send owns its message, buffers and records.
//
// Records (on the wire: do not change): priority 12; plain: to "ROOT.master", code = the class's
// binary code with the record packed by its layout, or its XML code with the XML text and its
// terminator; signed: to "ROOT.check", code 0x8400 (the record's memory image inside) or 0x8401
// (the XML text and its terminator inside), the packet signed for "ROOT.master" with the binary or
// XML code as its type id. The reply body is a MsgReply.
#pragma once

#include <cstdint>

#include "com/txmsg/txmsg.h"
#include "common/dt.h"
#include "platform/com/variant.h"

// One message class: its record's routines and its two Carrow codes (com/txmsg/codes.h).
struct GMsgKind {
    const txmsg_desc* record;
    uint16_t binary_code;
    uint16_t xml_code;
};

// The outputs of SendExt. desc, severity, id, time, crypto_res, uid and result are required;
// code_page and reply_num may be null.
struct GMsgSendOutputs {
    BSTR* desc;
    int32_t* severity;
    int32_t* id;
    VARIANT* time;
    int32_t* code_page;
    uint16_t* reply_num;
    int32_t* crypto_res;
    VARIANT* uid;
    VARIANT_BOOL* result;
};

// SendExt of the message classes: sends record (kind's structure) in the form asked and waits for
// the reply. Always S_OK (E_POINTER for a missing required output). *result true when a reply
// arrived and was read: severity, id, code page and reply number then hold it and *time is a
// VT_BSTR of its time ("%t"); otherwise those stay untouched. *desc always receives a new text:
// "%t %d %s" of the reply's time, severity and description, or why the send failed. *crypto_res
// is 0, or the signer's result in the signed forms; *uid a VT_BSTR of the packet's unique id once
// signing succeeded.
HRESULT gmsg_send_ext(const GMsgKind& kind, const void* record, bool is_signed, bool is_xml,
                      const GMsgSendOutputs& out);

// The send routine: msg (code 0x8001 goes as a text command) is sent with its priority, address
// and a copy of its body (send_thread.h), and the reply is read as a MsgReply. 1 when a reply
// arrived and parsed (severity, id and the non-null time, code page and reply number written;
// desc "%t %d %s"), else 0 with the reason in desc (Carrow's reply error, "ERROR: Cannot parse
// reply message", or why the send thread could not start). desc is always terminated, cut to
// desc_size.
int SendAndWait(const COREMSG* msg, char* desc, uint32_t desc_size, int32_t* severity, int32_t* id,
                DATETIME* time, int32_t* code_page, uint16_t* reply_num);
