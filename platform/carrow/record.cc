// Records: construction, copies, addresses, bodies by layout strings (common/layout.h) and reply
// errors.
#include "platform/carrow/record.h"

#include <cstring>
#include <new>

#include "platform/carrow/last_error.h"
#include "platform/carrow/names.h"

namespace carrow {

// Must follow every change to the private strings or body, since assigning may move their storage
// and leave the public pointers dangling. Empty texts show as null. secondAddress is left alone
// because it may point outside the record, so callers that change second set it themselves.
void record_sync(CommServMsg* msg) {
    CommServMsgPrivate* p = msg->priv;
    msg->address = p->address.empty() ? nullptr : p->address.c_str();
    msg->toAddress = p->to.empty() ? nullptr : p->to.c_str();
    msg->body = p->body.data;
    msg->bodyLength = p->body.length;
}

void record_reset(CommServMsg* msg) {
    CommServMsgPrivate* p = msg->priv;
    // Only the length drops; the data pointer stays, so a reused record can fill the same storage
    // again.
    p->body.length = 0;
    p->address.clear();
    p->second.clear();
    p->to.clear();
    p->has_error = false;
    p->timed_out = false;
    p->error.clear();
    // Gives up this record's share of the reply route; a reply slot holding the same route keeps
    // it alive.
    p->route.reset();
    p->sent = {};
    msg->msgClass = COMMSERV_CLASS_ORDINARY;
    msg->code = 0;
    msg->sendId = 0;
    msg->priority = 0;
    msg->secondAddress = nullptr;
    record_sync(msg);
}

// Overwrites a constructed record in place. route and sent are not touched, so those of an earlier
// use stay unless record_reset ran before or the caller replaces them.
bool record_fill(CommServMsg* msg, const Envelope& e, std::string_view sender, const char* second,
                 std::string_view to) {
    CommServMsgPrivate* p = msg->priv;
    msg->msgClass = e.msg_class;
    msg->code = e.code;
    msg->sendId = e.send_id;
    msg->priority = e.priority;
    p->address.assign(sender);
    if (second != nullptr) {
        p->second.assign(second);
    } else {
        p->second.clear();
    }
    // Points at the record's own copy, so the caller's text need not outlive the call. A given but
    // empty second address stays "", unlike the sender and delivery address, which become null
    // when empty.
    msg->secondAddress = second != nullptr ? p->second.c_str() : nullptr;
    p->to.assign(to);
    p->has_error = e.has_error;
    p->timed_out = e.timed_out;
    p->error.assign(e.error);
    // The result is kept until after record_sync, so the public body fields match the private body
    // even when storing it failed.
    bool ok = layout_set(&p->body, e.body, e.body_length) == CORE_OK;
    record_sync(msg);
    return ok;
}

// The body pointer is valid only while the record's body is neither changed nor destructed.
// timed_out is not carried over: it stays with the local record.
Envelope record_envelope(const CommServMsg* msg) {
    Envelope e;
    e.msg_class = msg->msgClass;
    e.code = msg->code;
    e.send_id = msg->sendId;
    e.priority = msg->priority;
    e.has_error = msg->priv->has_error;
    e.error = msg->priv->error;
    e.body = msg->priv->body.data;
    e.body_length = msg->priv->body.length;
    return e;
}

bool record_notice(CommServMsg* msg, uint16_t code, const std::vector<std::string>& texts) {
    msg->msgClass = COMMSERV_CLASS_SYSTEM;
    msg->code = code;
    // Each compose adds one text behind the body so far, so the record must come in with an empty
    // body. On failure the class, the code and the texts already added remain.
    for (const std::string& text : texts) {
        if (!commserv_detail::compose(msg, "c", text.c_str())) return false;
    }
    return true;
}

}  // namespace carrow

using carrow::record_sync;

int CommServConstructMsg(CommServMsg* msg) {
    if (msg == nullptr) return 0;
    // Overwrites whatever was there without freeing it, so a record already constructed must be
    // destructed first. If the allocation below fails, priv stays null and the other calls on the
    // record refuse it.
    std::memset(msg, 0, sizeof *msg);
    msg->priv = new (std::nothrow) CommServMsgPrivate;
    if (msg->priv == nullptr) return 0;
    msg->msgClass = COMMSERV_CLASS_ORDINARY;
    return 1;
}

int CommServConstructMsgCopy(CommServMsg* dst, const CommServMsg* src) {
    // The source is checked before dst is constructed, so a bad source leaves dst untouched. route
    // and sent are not copied below: the copy of a received request has no way back to its sender.
    if (dst == nullptr || src == nullptr || src->priv == nullptr || !CommServConstructMsg(dst)) {
        return 0;
    }
    CommServMsgPrivate* p = dst->priv;
    dst->msgClass = src->msgClass;
    dst->code = src->code;
    dst->sendId = src->sendId;
    dst->priority = src->priority;
    p->address = src->priv->address;
    p->to = src->priv->to;
    p->has_error = src->priv->has_error;
    p->timed_out = src->priv->timed_out;
    p->error = src->priv->error;
    // Taken from the public field, not from the source's private second, because the field may
    // point elsewhere. The text is copied into dst, so it outlives the source.
    if (src->secondAddress != nullptr) {
        p->second = src->secondAddress;
        dst->secondAddress = p->second.c_str();
    }
    // A failed body copy undoes the construction: dst ends zeroed, with nothing left to free.
    if (layout_set(&p->body, src->priv->body.data, src->priv->body.length) != CORE_OK) {
        CommServDestructMsg(dst);
        return 0;
    }
    record_sync(dst);
    return 1;
}

void CommServDestructMsg(CommServMsg* msg) {
    if (msg == nullptr || msg->priv == nullptr) return;
    layout_free(&msg->priv->body);
    delete msg->priv;
    // Zeroing clears priv, so a second destruct returns at the check above.
    std::memset(msg, 0, sizeof *msg);
}

int CommServSetMsgToAddress(CommServMsg* msg, const char* address) {
    if (msg == nullptr || msg->priv == nullptr) return 0;
    // The address is stored before it is parsed, so a rejected one stays in the record although
    // the call returns 0 and sets the last error. Null or empty clears the address and succeeds.
    msg->priv->address = address != nullptr ? address : "";
    record_sync(msg);
    if (msg->priv->address.empty()) return 1;
    carrow::Address parsed;
    std::string error;
    if (!carrow::address_parse(msg->priv->address, "LOGIN", &parsed, &error)) {
        carrow::set_last_error(error);
        return 0;
    }
    return 1;
}

int CommServSetMsgBody(CommServMsg* msg, const void* data, uint32_t n) {
    if (msg == nullptr || msg->priv == nullptr) return 0;
    bool ok = layout_set(&msg->priv->body, data, n) == CORE_OK;
    record_sync(msg);
    return ok ? 1 : 0;
}

int CommServMsgVCompose(CommServMsg* msg, const char* layout, va_list args) {
    if (msg == nullptr || msg->priv == nullptr || layout == nullptr) return 0;
    bool ok = layout_vcompose(&msg->priv->body, layout, args) == CORE_OK;
    record_sync(msg);
    return ok ? 1 : 0;
}

int CommServMsgVParse(CommServMsg* msg, const char* layout, va_list args) {
    // A fresh cursor makes each full parse start at the beginning of the body; where it stopped is
    // not reported to the caller.
    uint32_t cursor = 0;
    return CommServMsgVPartialParse(msg, &cursor, layout, args);
}

int CommServMsgBeginPartialCompose(CommServMsg* msg) {
    // Emptying the body is all the preparation needed, as each later compose appends to it.
    return CommServSetMsgBody(msg, nullptr, 0);
}

int CommServMsgVPartialCompose(CommServMsg* msg, const char* layout, va_list args) {
    return CommServMsgVCompose(msg, layout, args);
}

int CommServMsgEndPartialCompose(CommServMsg* msg) {
    // Nothing is pending at the end: every partial compose has already updated the body and the
    // public fields.
    return msg != nullptr && msg->priv != nullptr ? 1 : 0;
}

int CommServMsgBeginPartialParse(CommServMsg* msg, uint32_t* state) {
    if (msg == nullptr || msg->priv == nullptr || state == nullptr) return 0;
    *state = 0;
    return 1;
}

int CommServMsgVPartialParse(CommServMsg* msg, uint32_t* state, const char* layout, va_list args) {
    if (msg == nullptr || msg->priv == nullptr || state == nullptr || layout == nullptr) return 0;
    layout_body& body = msg->priv->body;
    // A cursor equal to the length is allowed and means that all is read: with a 10-byte body, 10
    // passes on to layout_vparse and 11 fails here.
    if (*state > body.length) return 0;
    return layout_vparse(body.data, body.length, state, layout, args) == CORE_OK ? 1 : 0;
}

int CommServMsgEndPartialParse(CommServMsg* msg, uint32_t* state) {
    return msg != nullptr && msg->priv != nullptr && state != nullptr ? 1 : 0;
}

int CommServSetReplyError(CommServMsg* reply, const char* text) {
    if (reply == nullptr || reply->priv == nullptr) return 0;
    reply->priv->has_error = true;
    // Cleared so that a record which timed out earlier does not report this new error as a
    // time-out.
    reply->priv->timed_out = false;
    reply->priv->error = text != nullptr ? text : "";
    return 1;
}

// Null means no error, while "" is an error without text. The pointer belongs to the record and
// holds until the error changes or the record is destructed.
const char* CommServGetReplyError(const CommServMsg* reply) {
    if (reply == nullptr || reply->priv == nullptr || !reply->priv->has_error) return nullptr;
    return reply->priv->error.c_str();
}

int CommServReplyTimedOut(const CommServMsg* reply) {
    return reply != nullptr && reply->priv != nullptr && reply->priv->has_error &&
                   reply->priv->timed_out
               ? 1
               : 0;
}

namespace commserv_detail {

int compose(CommServMsg* msg, const char* layout, ...) {
    va_list args;
    va_start(args, layout);
    int result = CommServMsgVCompose(msg, layout, args);
    va_end(args);
    return result;
}

int parse(CommServMsg* msg, const char* layout, ...) {
    va_list args;
    va_start(args, layout);
    int result = CommServMsgVParse(msg, layout, args);
    va_end(args);
    return result;
}

int partial_parse(CommServMsg* msg, uint32_t* state, const char* layout, ...) {
    va_list args;
    va_start(args, layout);
    int result = CommServMsgVPartialParse(msg, state, layout, args);
    va_end(args);
    return result;
}

}  // namespace commserv_detail
