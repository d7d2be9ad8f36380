#include "com/ovelink/message_send.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "client/vesk/send_msg.h"
#include "com/ovelink/send_thread.h"
#include "com/ovelink/vesk_callback.h"
#include "com/txmsg/codes.h"
#include "common/fmt.h"
#include "common/msg_holder.h"
#include "platform/carrow/record_holder.h"

namespace {

constexpr uint32_t kDescriptionSize = 255;
// Room the signer gets beyond the body.
constexpr uint32_t kSignatureRoom = 2048;
// The packet's unique id and its terminator.
constexpr size_t kUidSize = 33;

// A send's description and what a failing step leaves in it.
struct SendState {
    const GMsgKind& kind;
    char desc[kDescriptionSize] = {};

    void fail(const char* text) { snprintf(desc, sizeof desc, "%s", text); }
    // prefix, the record's name and suffix: "MsgTrade_tomsg error", "_xml_to_struct_MsgTrade error".
    void fail_record(const char* prefix, const char* suffix) {
        snprintf(desc, sizeof desc, "%s%s%s", prefix, kind.record->name, suffix);
    }
};

// The record's XML text with its terminator, read back into a scratch record as a check. The
// buffer holds the record's widest text; a text the writer refuses or cuts fails as a text that
// does not read back. False after setting the description.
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

// The plain binary body: the record packed by its layout, then unpacked into a scratch record,
// which checks every field. False after setting the description.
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

bool set_body(SendState& s, COREMSG* msg, const void* data, size_t n) {
    if (msg_set_body(msg, data, static_cast<uint32_t>(n)) == CORE_OK) return true;
    s.fail("Out of memory");
    return false;
}

// Fills msg with the plain form. False after setting the description.
bool plain_message(SendState& s, const void* record, bool is_xml, COREMSG* msg) {
    msg->code = is_xml ? s.kind.xml_code : s.kind.binary_code;
    if (msg_set_address(msg, kCentralAddress) != CORE_OK) {
        s.fail("Out of memory");
        return false;
    }
    if (!is_xml) return packed_body(s, record, msg);
    std::string body;
    return xml_body(s, record, &body) && set_body(s, msg, body.data(), body.size());
}

// An out VARIANT is initialised, not cleared: the caller's may hold anything.
void set_text_variant(VARIANT* v, const char* text) {
    VariantInit(v);
    v->vt = VT_BSTR;
    v->bstrVal = bstr_from_ansi(text);
}

// Fills msg with the signed form: the XML text (checked as in the plain form) or the record's
// memory image (unchecked), signed for "ROOT.master" in a packet to "ROOT.check". *crypto_res
// receives the signer's result, *uid the packet's unique id once signed. False after setting the
// description.
bool signed_message(SendState& s, ConnectionSigning& signing, const void* record, bool is_xml,
                    COREMSG* msg, int32_t* crypto_res, VARIANT* uid) {
    if (!signing.IsOpen()) {
        s.fail("CryptoSystem isn't open");
        return false;
    }
    const txmsg_desc& d = *s.kind.record;
    std::string body;
    if (is_xml) {
        if (!xml_body(s, record, &body)) return false;
    } else {
        body.assign(static_cast<const char*>(record), d.size);
    }
    std::string packet(body.size() + kSignatureRoom, '\0');
    int32_t length = static_cast<int32_t>(packet.size());
    char unique_id[kUidSize] = {};
    const std::string time_text = vesk_central_time_text(0);
    *crypto_res = signing.Sign(is_xml ? s.kind.xml_code : s.kind.binary_code, kCentralAddress,
                               body.data(), static_cast<int32_t>(body.size()), packet.data(),
                               &length, unique_id, time_text.c_str());
    if (*crypto_res != 0) {
        s.fail("CryptoSystem error");
        return false;
    }
    msg->code = is_xml ? MSG_SIGNED_XML : MSG_SIGNED;
    if (msg_set_address(msg, kSignedAddress) != CORE_OK) {
        s.fail("Out of memory");
        return false;
    }
    set_text_variant(uid, unique_id);
    return set_body(s, msg, packet.data(), static_cast<size_t>(length));
}

}  // namespace

int SendAndWait(const COREMSG* msg, char* desc, uint32_t desc_size, int32_t* severity, int32_t* id,
                DATETIME* time, int32_t* code_page, uint16_t* reply_num) {
    CarrowRecord request, reply;
    if (!request.made() || !reply.made()) {
        core_snprintf(desc, desc_size, "%s", "Out of memory");
        return 0;
    }
    if (msg->code == VESK_TEXT_COMMAND_TYPE) {
        request.msg.msgClass = COMMSERV_CLASS_COMMAND;
        request.msg.code = COMMSERV_CODE_TEXT;
    } else {
        request.msg.code = msg->code;
    }
    request.msg.priority = msg->priority;
    // An address Carrow refuses fails the send itself, with the reason as its reply error.
    CommServSetMsgToAddress(&request.msg, msg->address);
    if (!CommServSetMsgBody(&request.msg, msg->body, msg->length)) {
        core_snprintf(desc, desc_size, "%s", "Out of memory");
        return 0;
    }
    std::string error;
    if (!SendPumped(&request.msg, &reply.msg, &error)) {
        core_snprintf(desc, desc_size, "%s", error.c_str());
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
    SendState s{kind};
    CoreMsg msg(0, kTxmsgPriority);
    // Read once, in this apartment, through the locked forms: the Connection's apartment may
    // close it or its signing object meanwhile, and the signing object refuses then.
    const ConnectionView connection = current_connection();
    bool ready = false;
    if (!connection.open) {
        s.fail("Connection isn't open");
    } else if (is_signed) {
        ready = signed_message(s, *connection.signing, record, is_xml, msg.get(), out.crypto_res,
                               out.uid);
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
