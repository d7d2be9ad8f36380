/*
 * Builds a Carrow record from a message of the scheme and sends or posts it. vesk_build_msg does
 * the shared part: it finds the message, fills its fields and packs them as a plain body or as
 * signed XML. vesk_send_msg then waits for the reply and decodes it into the kept reply record,
 * while vesk_post_msg ends once the record is handed over. Both release the previous reply before
 * anything can fail, so a failed call leaves no old reply to be read as its own.
 */
#include "client/vesk/send_msg.h"

#include <string>

#include "client/vesk/field_list.h"
#include "client/vesk/library.h"
#include "client/vesk/msg_scheme.h"
#include "client/vesk/reply_record.h"
#include "client/vesk/report.h"
#include "client/vesk/signed_envelope.h"
#include "common/msg_holder.h"
#include "platform/carrow/record_holder.h"

namespace {

bool is_quote(uint16_t type_id) {
    const MsgTypeIds ids = vesk_msg_type_ids();
    // 0 stands for a quote message no scheme has named yet.
    return type_id != 0 && (type_id == ids.quote || type_id == ids.quote_header);
}

void report_no_memory() {
    char text[64];
    err_text(text, sizeof text, ERR_NO_MEMORY);
    vesk_report("%s", text);
}

const char* or_empty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

// On false the record may already hold a class, code or address, so the caller must not send it.
bool vesk_build_msg(const MsgScheme* scheme, const char* name, const char* names,
                    const char* values, const char* destination, int64_t time_offset,
                    CommServMsg* record) {
    if (scheme == nullptr) {
        vesk_report("Message scheme is null");
        return false;
    }
    const MsgDef* def = vesk_msg_by_name(scheme, name);
    if (def == nullptr) {
        vesk_report("Unknown message: \"%s\"", or_empty(name));
        return false;
    }
    // Read once, so that the address chosen here and the form of the body chosen below agree.
    const bool signing = vesk_signing_open();
    CoreMsg msg(def->typeId, kCentralPriority);
    if (msg.set_address(signing ? kSignedAddress : destination) != CORE_OK) {
        report_no_memory();
        return false;
    }
    if (!vesk_fill_fields(*def, msg.get(), names, values)) return false;

    record->msgClass = COMMSERV_CLASS_ORDINARY;
    record->code = msg->code;
    if (msg->code == VESK_TEXT_COMMAND_TYPE) {
        record->msgClass = COMMSERV_CLASS_COMMAND;
        record->code = COMMSERV_CODE_TEXT;
    }
    // Tests msg->code and not record->code, which the text command case has just replaced. The
    // quote ids are those of the last scheme that named them, not necessarily of the scheme passed
    // in.
    if (is_quote(msg->code)) {
        vesk_report("Can`t send 'MsgQuoteHdr' and 'MsgQuote' messages.");
        return false;
    }
    record->priority = msg->priority;
    // An address that is not valid fails the send or post itself, with the reason.
    CommServSetMsgToAddress(record, msg->address);
    if (!signing) {
        if (CommServSetMsgBody(record, msg->body, msg->length)) return true;
        report_no_memory();
        return false;
    }
    std::string xml, packet;
    // The XML is made from the fields already filled into msg, and signing runs only when that
    // text was made.
    if (!vesk_xml_text(*def, msg.get(), &xml) ||
        !vesk_sign_xml(def->typeId, xml, vesk_central_time_text(time_offset), &packet)) {
        return false;
    }
    // The signed envelope is an ordinary record, whatever the message inside it.
    record->msgClass = COMMSERV_CLASS_ORDINARY;
    record->code = MSG_SIGNED_XML;
    if (CommServSetMsgBody(record, packet.data(), static_cast<uint32_t>(packet.size())))
        return true;
    report_no_memory();
    return false;
}

int vesk_send_msg(const MsgScheme* scheme, const char* name, const char* names,
                  const char* values) {
    const int64_t offset = vesk_library().time_offset.load();
    vesk_release_reply();
    CarrowRecord request, reply;
    if (!request.made() || !reply.made()) {
        report_no_memory();
        return 0;
    }
    if (!vesk_build_msg(scheme, name, names, values, kCentralAddress, offset, &request.msg))
        return 0;
    if (!CommServSendMsg(&request.msg, &reply.msg)) {
        // The reply's own error text comes first, then the library's last error; with neither, the
        // report reads "Impossible to send message. ."
        const char* reason = CommServGetReplyError(&reply.msg);
        vesk_report("Impossible to send message. %s.",
                    reason != nullptr ? reason : or_empty(CommServGetLastError()));
        return 0;
    }
    // Only an ordinary reply has a body laid out by the scheme's fields; another class is reported
    // before its body is touched.
    if (reply.msg.msgClass != COMMSERV_CLASS_ORDINARY) {
        vesk_report("Unknown reply message: (type %d, userType %d)", reply.msg.msgClass,
                    reply.msg.code);
        return 0;
    }
    const uint16_t reply_type = vesk_msg_type_ids().reply;
    if (reply_type == 0) {
        vesk_report("Don`t found message: 'MsgReply'");
        return 0;
    }
    CoreMsg answer(reply_type, reply.msg.priority);
    // The body goes into a CoreMsg because vesk_read_reply reads through that message's cursor.
    if (msg_set_body(answer.get(), reply.msg.body, reply.msg.bodyLength) != CORE_OK) {
        report_no_memory();
        return 0;
    }
    ReplyRecord record;
    // scheme is not null here, since vesk_build_msg refuses a null one. The record is kept only
    // after every field was read, so a reply that fails midway leaves nothing for the host.
    if (!vesk_read_reply(*scheme, reply_type, answer.get(), &record)) return 0;
    vesk_keep_reply(std::move(record));
    return 1;
}

int vesk_post_msg(const MsgScheme* scheme, const char* name, const char* names, const char* values,
                  const char* address) {
    const int64_t offset = vesk_library().time_offset.load();
    vesk_release_reply();
    CarrowRecord record;
    if (!record.made()) {
        report_no_memory();
        return 0;
    }
    // While signing is open the address given is not used: vesk_build_msg puts the signed address
    // in its place.
    if (!vesk_build_msg(scheme, name, names, values, address, offset, &record.msg)) return 0;
    if (!CommServPostMsg(&record.msg)) {
        vesk_report("Impossible to post message. %s.", or_empty(CommServGetLastError()));
        return 0;
    }
    // 1 tells that the post was accepted, not that it was answered; no reply is read or kept.
    return 1;
}
