// The exported functions of the message scheme and transaction messages. Every export but the
// reply readers first empties the scheme-lookup error text; no exception leaves an export or the
// answer handler of the asynchronous request.
#include <cstring>
#include <memory>
#include <new>

#include "client/vesk/msg_scheme.h"
#include "client/vesk/reply_record.h"
#include "client/vesk/report.h"
#include "client/vesk/send_msg.h"
#include "client/vesk/signed_envelope.h"
#include "client/vesk/user_callback.h"
#include "client/vesk/vesk.h"
#include "platform/carrow/record_holder.h"

namespace {

// Runs f, turning a failed allocation into the report "Out of memory" and the result failed.
template <class R, class F>
R guarded(R failed, F f) {
    // Only std::bad_alloc is caught here, so f must let no other exception out if the export is to
    // stay free of them.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        vesk_report("Out of memory");
        return failed;
    }
}

// Receives the answer to the asynchronous request. A reply that cannot be read still reaches the
// callback, with a null scheme as the first word, so the host learns that the request has ended.
void msg_scheme_answer(CommServMsg* reply, void*) {
    MsgScheme* scheme = guarded<MsgScheme*>(nullptr, [&] { return vesk_read_msg_scheme(reply); });
    std::shared_ptr<UserCallback> callback = vesk_current_callback();
    if (callback == nullptr) {  // nobody to hand the scheme to
        vesk_free_msg_scheme(scheme);
        return;
    }
    const uintptr_t data[] = {reinterpret_cast<uintptr_t>(scheme), 0};
    // Delivery hands the tree over: it is not freed here afterwards.
    callback->deliver(VESK_EV_MSG_SCHEME, data);
}

}  // namespace

VESK_EXPORT MsgScheme* veskOpenMsgScheme(void) {
    vesk_clear_lookup_error();
    return guarded<MsgScheme*>(nullptr, [] {
        // Both records last only for this call. The scheme returned is a separate heap tree with
        // its own copies of the texts, which the host releases through veskCloseMsgScheme.
        CarrowRecord request, reply;
        if (!request.made() || !reply.made() || !vesk_make_msg_scheme_request(&request.msg)) {
            return static_cast<MsgScheme*>(nullptr);
        }
        // The outcome is judged from the reply: vesk_read_msg_scheme asks it for an error before
        // parsing anything.
        CommServSendMsg(&request.msg, &reply.msg);
        return vesk_read_msg_scheme(&reply.msg);
    });
}

VESK_EXPORT int veskOpenMsgSchemeAsynch(void) {
    vesk_clear_lookup_error();
    CarrowRecord request;
    // The chain stops at the first step that fails, and the result is then 0. A result of 1 speaks
    // only for the sending; the scheme itself arrives later in msg_scheme_answer.
    return request.made() && vesk_make_msg_scheme_request(&request.msg) &&
           CommServAsynchSendMsg(&request.msg, msg_scheme_answer, nullptr);
}

VESK_EXPORT void veskCloseMsgScheme(MsgScheme* scheme) {
    vesk_clear_lookup_error();
    vesk_free_msg_scheme(scheme);
}

VESK_EXPORT MsgDef* veskGetMsg(MsgScheme* scheme, int32_t index) {
    vesk_clear_lookup_error();
    // Valid indexes run from 0 to messagesCount - 1. Anything else gives null with the lookup
    // error text left empty, unlike a failed search by name.
    if (scheme == nullptr || index < 0 || static_cast<uint32_t>(index) >= scheme->messagesCount) {
        return nullptr;
    }
    return scheme->messages[index];
}

VESK_EXPORT MsgDef* veskFindMsg(MsgScheme* scheme, const char* name) {
    vesk_clear_lookup_error();
    if (scheme == nullptr) return nullptr;
    const MsgDef* def = vesk_msg_by_name(scheme, name);
    // A null name is never found, so it is reported here as an empty one, while a null scheme has
    // already returned without a text.
    if (def == nullptr)
        vesk_lookup_report("veskFindMsg: unknown message %s", name != nullptr ? name : "");
    return const_cast<MsgDef*>(def);
}

VESK_EXPORT MsgFieldDef* veskGetMsgField(MsgDef* message, int32_t index) {
    vesk_clear_lookup_error();
    if (message == nullptr || index < 0 || static_cast<uint32_t>(index) >= message->fieldsCount) {
        return nullptr;
    }
    return &message->fields[index];
}

VESK_EXPORT MsgFieldDef* veskFindMsgField(MsgDef* message, const char* name) {
    vesk_clear_lookup_error();
    if (message == nullptr) return nullptr;
    // A null name skips the loop, so strcmp never sees it and the report below shows an empty
    // name. A match points into the message's own array and is valid only as long as its scheme.
    for (uint32_t f = 0; name != nullptr && f < message->fieldsCount; ++f) {
        if (strcmp(message->fields[f].name, name) == 0) return &message->fields[f];
    }
    vesk_lookup_report("veskFindMsgField: unknown field %s in message %s",
                       name != nullptr ? name : "", message->name);
    return nullptr;
}

VESK_EXPORT int veskInitCryptoSign(const char* keySource, const char* certId,
                                   const char* fromAddress) {
    vesk_clear_lookup_error();
    // The literal 0 makes the result type int, so the lambda's result is converted to int and
    // running out of memory also gives 0.
    return guarded(0, [&] { return vesk_open_signing(keySource, certId, fromAddress); });
}

VESK_EXPORT int veskCloseCryptoSign(void) {
    vesk_clear_lookup_error();
    vesk_close_signing();
    return 1;
}

VESK_EXPORT int veskSendMsg(MsgScheme* scheme, const char* msgName, const char* fieldNames,
                            const char* values) {
    vesk_clear_lookup_error();
    return guarded(0, [&] { return vesk_send_msg(scheme, msgName, fieldNames, values); });
}

VESK_EXPORT int veskPostMsg(MsgScheme* scheme, const char* msgName, const char* fieldNames,
                            const char* values, const char* address) {
    vesk_clear_lookup_error();
    // Capturing the arguments by reference is enough, because guarded runs the lambda before it
    // returns.
    return guarded(0, [&] { return vesk_post_msg(scheme, msgName, fieldNames, values, address); });
}

VESK_EXPORT const char* veskGetReplyName(void) {
    return vesk_reply_name();
}

VESK_EXPORT const char* veskGetReplyValue(const char* fieldName) {
    return vesk_reply_value(fieldName);
}
