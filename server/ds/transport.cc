/*
 * Carries messages both ways between the messaging callback and the core, with a few file-level
 * variables linking the two directions. qs_on_message takes at most one record per call and,
 * unless it is filtered or secret, passes it to qs_commserv_callback, where to_core rebuilds it as
 * a core message. While that message is handled, put can post a record or leave a reply in
 * g_pending, and forward can leave an address in g_forward. The enclosing calls pick both up on
 * their way out. These variables have no lock, so everything must run on the callback thread.
 */
#include "server/ds/transport.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/msg_holder.h"
#include "common/trace.h"
#include "platform/carrow/record_holder.h"
#include "server/ds/gate.h"
#include "server/ds/qservice.h"
#include "server/queue/queue.h"
#include "server/repl/repl.h"

namespace {

// Callback-thread state; see the file comment of transport.h.
std::optional<CarrowRecord> g_pending;
std::optional<std::string> g_forward;
// The state last announced, 0 or 1. It starts inactive, so a loss notice before the first
// connection changes nothing.
int g_active = 0;
uint32_t g_last_tick = 0;

// The system tick count in milliseconds (wraps like a 32-bit tick count).
uint32_t tick_count() {
    // A steady clock, so setting the system time cannot stretch or shorten the timer interval in
    // qs_on_message.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

uint32_t body_size(const CommServMsg* msg) {
    // A null body counts as length 0 whatever bodyLength holds, so callers can build views from
    // the result without a check of their own.
    return msg->body != nullptr ? msg->bodyLength : 0;
}

bool is_core_only(uint16_t code) {
    return code == COREMSG_COMMAND || code == COREMSG_CONNECTED || code == COREMSG_DISCONNECTED ||
           code == COREMSG_LOGGEDIN;
}

// Logs why the messaging library refused msg (an invalid address, no connection, too large).
core_result refused(const COREMSG* msg) {
    log_printf("queue_put: cannot send 0x%04X to '%s': %s\n", msg->code, msg->address,
               CommServGetLastError());
    return ERR_INVALID_PARAM;
}

core_result put(COREMSG* msg) {
    CarrowRecord rec;
    if (msg->code == COREMSG_COMMAND) {
        rec.msg.msgClass = COMMSERV_CLASS_COMMAND;
        rec.msg.code = COMMSERV_CODE_TEXT_REPLY;
    } else {
        rec.msg.code = msg->code;
    }
    rec.msg.priority = msg->priority;
    // Comes after the choice above, so the broadcast class wins even for a command.
    if (msg->flags & MSG_FLAG_BROADCAST) rec.msg.msgClass = COMMSERV_CLASS_BROADCAST;
    if (msg->address == nullptr || msg->address[0] == '\0') return ERR_INVALID_PARAM;
    if (!CommServSetMsgToAddress(&rec.msg, msg->address)) return refused(msg);
    CommServSetMsgBody(&rec.msg, msg->body, msg->length);
    XTRACE("queue_put: 0x%02X (%d) to '%s', %d:'%.*Z'", msg->code, msg->priority, msg->address,
           msg->length, msg->length < 64 ? msg->length : 64, msg->body);
    // The sender is waiting inside the current callback, so the record is kept instead of posted.
    // A second answer in the same call replaces the first.
    if (msg->sendId != 0) {
        XTRACE("_callbackReply for COREMSG->sendId 0x%X made", msg->sendId);
        g_pending.emplace(rec.msg);
        if (!g_pending->made()) g_pending.reset();
        return CORE_OK;
    }
    if (!CommServPostMsg(&rec.msg)) return refused(msg);
    return CORE_OK;
}

core_result forward(const char* address) {
    // A null address is stored as an empty one, so the request still counts as made.
    g_forward = address != nullptr ? address : "";
    return CORE_OK;
}

core_result get(COREMSG*) {
    // Nothing is pulled through this transport: records arrive by the callback.
    return ERR_INVALID_PARAM;
}

core_result put_startup() {
    log_printf("queue_put_startup\n");
    return CORE_OK;
}

core_result get_startup() {
    log_printf("queue_get_startup\n");
    return CORE_OK;
}

void put_cleanup() {
    log_printf("queue_put_cleanup\n");
}

void get_cleanup() {
    log_printf("queue_get_cleanup\n");
}

void send_now() {
    CommServSendPosted();
}

constexpr queue_transport kTransport = {put,         forward,     get,         put_startup,
                                        get_startup, put_cleanup, get_cleanup, send_now};

// The body of a text record as a view (without a closing NUL).
std::string_view text_of(const CommServMsg* msg) {
    std::string_view text(reinterpret_cast<const char*>(msg->body), body_size(msg));
    // Ten bytes holding STATUS, a NUL and three more characters give a view of 6. The view points
    // into the record's body and must not outlive it.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    return text;
}

// Converts a record into the core message by its class; false when nothing is to be dispatched.
// With master detection the network notifications leave the active state to the gate.
bool to_core(CommServMsg* msg, bool detectmaster, CoreMsg& core) {
    if (msg->msgClass == COMMSERV_CLASS_COMMAND) {
        // Another service's answer is no command: answering it in turn would make two data
        // servers answer each other's answers for ever.
        if (msg->code == COMMSERV_CODE_TEXT_REPLY) return false;
        core->code = COREMSG_COMMAND;
        (void)core.set_address(msg->address != nullptr ? msg->address : "");
        // The view has no terminator, and msg_compose is given a C string, hence the copy.
        std::string text(text_of(msg));
        (void)msg_compose(core.get(), "c", text.c_str());
        return true;
    }
    if (msg->msgClass == COMMSERV_CLASS_SYSTEM) {
        switch (msg->code) {
            case COMMSERV_LOGGED_IN: {
                const char* name = nullptr;
                if (!CommServMsgParse(msg, "c", &name)) name = "";
                core->code = COREMSG_LOGGEDIN;
                (void)core.set_address("");
                (void)msg_compose(core.get(), "c", name);
                return true;
            }
            case COMMSERV_NET_REGAINED:
            case COMMSERV_NET_LOST:
                if (detectmaster) return false;
                // A repeated notice, such as a regained network while already active, changes no
                // state; it still goes on, but with code 0.
                if (!qs_set_active(msg->code == COMMSERV_NET_REGAINED, core.get())) core->code = 0;
                return true;
            default:
                return false;
        }
    }
    // The command and system classes have returned by now, so a core-only code here was set by the
    // sender rather than derived from a notification.
    if (is_core_only(msg->code)) {
        log_error(ERR_SECURITY, "CommServCallback()");
        return false;
    }
    core->code = msg->code;
    (void)core.set_address(msg->address != nullptr ? msg->address : "");
    if (msg->secondAddress != nullptr) (void)msg_set_origin(core.get(), msg->secondAddress);
    (void)msg_set_body(core.get(), msg->body, body_size(msg));
    return true;
}

}  // namespace

bool qs_is_secret_command(const char* text, uint32_t length) {
    std::string_view t(text != nullptr ? text : "", text != nullptr ? length : 0);
    size_t start = t.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    t.remove_prefix(start);
    constexpr std::string_view relogin = "RELOGIN";
    // A prefix is enough here, because parameters may follow without a blank: "  relogin,x"
    // matches. The size test comes first since the text need not be terminated.
    if (t.size() >= relogin.size() && strncasecmp(t.data(), relogin.data(), relogin.size()) == 0)
        return true;
    constexpr std::string_view password = "SERVICEPASSWORD";
    std::string_view word = t.substr(0, t.find_first_of(" \t\r\n"));
    // The whole word must match: "servicepassword x" does, while "SERVICEPASSWORDS" has 16
    // characters against 15 and does not.
    return word.size() == password.size() &&
           strncasecmp(word.data(), password.data(), password.size()) == 0;
}

void qs_transport_install(QService* service) {
    // The service is only tested for null; the transport works on the file-level state and keeps
    // no pointer to it.
    queue_install(service != nullptr ? &kTransport : nullptr);
}

bool qs_set_active(int state, COREMSG* msg) {
    // Leaves msg untouched when nothing changes, so qs_commserv_callback can still convert the
    // record into it. The comparison is exact, so state has to be 0 or 1.
    if (state == g_active) return false;
    g_active = state;
    msg->code = state ? COREMSG_CONNECTED : COREMSG_DISCONNECTED;
    return msg_set_address(msg, "") == CORE_OK && msg_compose(msg, "c", "") == CORE_OK;
}

uint32_t qs_commserv_callback(QService* service, CommServMsg* msg, bool waits) {
    uint32_t length = body_size(msg);
    XTRACE("CommServCallback: 0x%02X (%d) from '%s', %d:'%.*Z'", msg->code, msg->priority,
           msg->address != nullptr ? msg->address : "", length, length < 64 ? length : 64,
           msg->body);
    CoreMsg core(0, msg->priority);
    if (msg->msgClass == COMMSERV_CLASS_BROADCAST) core->flags |= MSG_FLAG_BROADCAST;
    core->sendId = waits ? QS_WAITING_SEND_ID : 0;
    // Under master detection the gate decides the active state: a decision that changes it
    // becomes the notice instead of the record.
    int role = service->detectmaster() ? gate_filter(msg) : 0;
    // With g_active 1, a role of -1 turns the message into COREMSG_DISCONNECTED and to_core is
    // skipped. A role of 1 changes nothing, so the record is converted as usual.
    bool dispatch = (role != 0 && qs_set_active(role > 0, core.get())) ||
                    to_core(msg, service->detectmaster() != 0, core);
    if (dispatch && repl_on_message(core.get()) == 0) service->OnCoreMsg(core.get());
    uint32_t result = COMMSERV_HANDLED;
    // Done after dispatch, so the handlers still see the record's original address. Clearing the
    // request keeps it from redirecting the next record.
    if (g_forward) {
        CommServSetMsgToAddress(msg, g_forward->c_str());
        g_forward.reset();
        result = COMMSERV_FORWARD;
    }
    return result;
}

uint32_t qs_on_message(QService* service, CommServMsg* msg, CommServMsg* reply) {
    uint32_t result = COMMSERV_HANDLED;
    // An idle call, or a record that PreFilter takes, skips the handling but still reaches the
    // timer and the pending reply below.
    if (msg != nullptr && !service->PreFilter(msg, reply)) {
        // Must be tested before qs_commserv_callback, whose first step traces the body.
        if (msg->msgClass == COMMSERV_CLASS_COMMAND &&
            qs_is_secret_command(reinterpret_cast<const char*>(msg->body), body_size(msg))) {
            // The qualified call runs CService's own version without virtual dispatch. Here its
            // result is returned; for other records the result of qs_commserv_callback counts
            // instead.
            result = service->CService::OnMessage(msg, reply);
        } else {
            (void)service->CService::OnMessage(msg, reply);
            result = qs_commserv_callback(service, msg, reply != nullptr);
        }
    }
    uint32_t now = tick_count();
    // Unsigned subtraction survives the wrap: from 0xFFFFFF00 to 0x00000300 gives 1024, so the
    // timer runs. It depends on calls arriving, and runs at most once in each.
    if (now - g_last_tick > 1000) {
        service->OnTimer();
        g_last_tick = now;
    }
    if (g_pending) {
        if (reply != nullptr) {
            XTRACE("reply for CommServMsg->sendId 0x%X made", msg != nullptr ? msg->sendId : 0);
            // Only the body is taken over; the code, class and address that put gave the pending
            // record are not copied to the reply.
            CommServSetMsgBody(reply, g_pending->msg.body, body_size(&g_pending->msg));
        }
        // Never kept for a later request: it answers this call's sender or nobody.
        g_pending.reset();
    }
    return result;
}
