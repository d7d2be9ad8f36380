#include "com/ovelink/message_send.h"

#include <cstring>
#include <memory>
#include <string>

#include "com/ovelink/vesk_callback.h"
#include "common/fmt.h"
#include "common/msg_holder.h"
#include "platform/carrow/record_holder.h"
#include "platform/com/apartment.h"

namespace {

// The core message's code that goes as a text command.
constexpr uint16_t kCommandCode = 0x8001;
constexpr uint32_t kDescriptionSize = 255;

// Everything a failing step leaves for SendExt's outputs.
struct SendState {
    const GMsgKind& kind;
    const GMsgSendOutputs& out;
    char desc[kDescriptionSize] = {};

    void fail(const char* text) { snprintf(desc, sizeof desc, "%s", text); }
    // "<record><suffix>", or "<prefix><record> error" for the XML check.
    void fail_record(const char* prefix, const char* suffix) {
        snprintf(desc, sizeof desc, "%s%s%s", prefix, kind.record->name, suffix);
    }
};

// The record's XML text with its terminator, read back into a scratch record as a check; a text
// the writer refuses or cuts fails the check too. False after setting the description.
bool xml_body(SendState& s, const void* record, std::string* body) {
    const txmsg_desc& d = *s.kind.record;
    auto text = std::make_unique<char[]>(d.xml_size);
    auto scratch = std::make_unique<uint8_t[]>(d.size);
    core_result rc = d.to_xml(text.get(), d.xml_size, record);
    if (rc == CORE_OK) rc = d.from_xml(scratch.get(), text.get());
    if (rc != CORE_OK) {
        s.fail_record("_xml_to_struct_", " error");
        return false;
    }
    body->assign(text.get(), strlen(text.get()) + 1);
    return true;
}

// The plain binary body: the record packed by its layout, unpacked again into a scratch record
// (which checks every field). False after setting the description.
bool packed_body(SendState& s, const void* record, COREMSG* msg) {
    const txmsg_desc& d = *s.kind.record;
    if (d.tomsg(msg, record) != CORE_OK) {
        s.fail_record("", "_tomsg error");
        return false;
    }
    auto scratch = std::make_unique<uint8_t[]>(d.size);
    msg_rewind(msg);
    const core_result rc = d.frommsg(scratch.get(), msg);
    msg_rewind(msg);
    if (rc != CORE_OK) {
        s.fail_record("", "_frommsg error");
        return false;
    }
    return true;
}

// Fills msg with the plain form. False after setting the description.
bool plain_message(SendState& s, const void* record, bool is_xml, COREMSG* msg) {
    msg->code = is_xml ? s.kind.xml_code : s.kind.binary_code;
    if (msg_set_address(msg, GMSG_CENTRAL_ADDRESS) != CORE_OK) {
        s.fail("Out of memory");
        return false;
    }
    if (!is_xml) return packed_body(s, record, msg);
    std::string body;
    if (!xml_body(s, record, &body)) return false;
    if (msg_set_body(msg, body.data(), static_cast<uint32_t>(body.size())) != CORE_OK) {
        s.fail("Out of memory");
        return false;
    }
    return true;
}

// Fills msg with the signed form: no signing object is reachable from the message classes yet,
// so every signed send answers as with a closed one.
bool signed_message(SendState& s, const void*, bool, COREMSG*) {
    s.fail("CryptoSystem isn't open");
    return false;
}

// An out VARIANT is initialised, not cleared: the caller's may hold anything.
void set_text_variant(VARIANT* v, const char* text) {
    VariantInit(v);
    v->vt = VT_BSTR;
    v->bstrVal = bstr_from_ansi(text);
}

}  // namespace

bool SendThreadCall(CommServMsg* request, CommServMsg* reply, int* sent) {
    uint32_t result = 0;
    // SendThreadProc: the blocking send, its result the worker's.
    if (!com_try_pumped_worker_call(
            [&] { return static_cast<uint32_t>(CommServSendMsg(request, reply)); }, &result)) {
        return false;
    }
    *sent = static_cast<int>(result);
    return true;
}

int SendAndWait(const COREMSG* msg, char* desc, uint32_t desc_size, int32_t* severity, int32_t* id,
                DATETIME* time, int32_t* code_page, uint16_t* reply_num) {
    CarrowRecord request, reply;
    if (!request.made() || !reply.made()) {
        core_snprintf(desc, desc_size, "%s", "Out of memory");
        return 0;
    }
    if (msg->code == kCommandCode) {
        request.msg.msgClass = COMMSERV_CLASS_COMMAND;
        request.msg.code = COMMSERV_CODE_TEXT;
    } else {
        request.msg.code = msg->code;
    }
    request.msg.priority = msg->priority;
    // An address Carrow refuses fails the send itself, with the reason as reply error.
    CommServSetMsgToAddress(&request.msg, msg->address);
    if (!CommServSetMsgBody(&request.msg, msg->body, msg->length)) {
        core_snprintf(desc, desc_size, "%s", "Out of memory");
        return 0;
    }
    int sent = 0;
    if (!SendThreadCall(&request.msg, &reply.msg, &sent)) {
        core_snprintf(desc, desc_size, "%s", "Cannot start the send thread");
        return 0;
    }
    if (!sent) {
        const char* reason = CommServGetReplyError(&reply.msg);
        core_snprintf(desc, desc_size, "%s", reason ? reason : "");
        return 0;
    }
    CoreMsg answer;
    MsgReply r;
    MsgReply_clear(&r);
    if (msg_set_body(answer.get(), reply.msg.body, reply.msg.bodyLength) != CORE_OK ||
        MsgReply_frommsg(&r, answer.get()) != CORE_OK) {
        core_snprintf(desc, desc_size, "%s", "ERROR: Cannot parse reply message");
        return 0;
    }
    core_snprintf(desc, desc_size, "%t %d %s", &r.time, static_cast<int>(r.severity), r.description);
    *severity = r.severity;
    *id = static_cast<int32_t>(r.id);
    if (time) *time = r.time;
    if (code_page) *code_page = static_cast<int32_t>(r.code_page);
    if (reply_num) *reply_num = r.reply_num;
    return 1;
}

HRESULT gmsg_send_ext(const GMsgKind& kind, const void* record, bool is_signed, bool is_xml,
                      const GMsgSendOutputs& out) {
    if (!out.desc || !out.severity || !out.id || !out.time || !out.crypto_res || !out.uid ||
        !out.result) {
        return E_POINTER;
    }
    *out.crypto_res = 0;
    *out.result = VARIANT_FALSE;
    SendState s{kind, out};
    CoreMsg msg(0, GMSG_PRIORITY);
    bool ready = false;
    if (!vesk_callback_connection_open()) {
        s.fail("Connection isn't open");
    } else if (is_signed) {
        ready = signed_message(s, record, is_xml, msg.get());
    } else {
        ready = plain_message(s, record, is_xml, msg.get());
    }
    DATETIME when{};
    if (ready && SendAndWait(msg.get(), s.desc, sizeof s.desc, out.severity, out.id, &when,
                             out.code_page, out.reply_num)) {
        *out.result = VARIANT_TRUE;
        char text[31];
        core_snprintf(text, sizeof text, "%t", &when);
        set_text_variant(out.time, text);
    }
    *out.desc = bstr_from_ansi(s.desc);
    return S_OK;
}
