#include "client/vesk/dispatcher.h"

#include <ctime>
#include <mutex>
#include <string>

#include "client/vesk/connection.h"
#include "client/vesk/library.h"
#include "client/vesk/registry.h"
#include "client/vesk/user_callback.h"
#include "common/channel/channel_watch.h"
#include "platform/carrow/names.h"

namespace {

// The group of the logins that may set the time.
constexpr const char* kTimeForwarders = "InfoSrc";

// The address of the data server as the probe's watch follows it.
std::mutex watched_lock;
std::string watched_server;

void* probe_context() {
    return &vesk_library();
}

void raise_words(int32_t event, uintptr_t first, uintptr_t second) {
    const uintptr_t data[] = {first, second};
    vesk_raise(event, data);
}

// The ".ds" watch fired.
void on_server_gone(const char*, void*) {
    if (!vesk_library().connected.exchange(false)) return;
    CommServPrint("online: DS disconnected by Channels\n");
    raise_words(VESK_EV_DS_DISCONNECTED, 0, 0);
}

void on_probe_answer(CommServMsg* reply, void*) {
    VeskLibrary& library = vesk_library();
    // Paused while the data server's queue may still hold this probe; set before the next can go.
    const uint32_t pause = library.probe_pace.after(reply);
    if (pause != 0) library.next_probe = vesk_tick_count() + pause;
    library.probing = false;
    const char* error = CommServGetReplyError(reply);
    if (error != nullptr) {
        if (!library.connected.exchange(false)) return;
        CommServPrint("online: DS disconnected by send: '%s'\n", error);
        raise_words(VESK_EV_DS_DISCONNECTED, 0, 0);
        return;
    }
    if (library.connected.load()) return;
    {
        std::lock_guard guard(watched_lock);
        if (!watched_server.empty()) ChannelWatch::Remove(watched_server.c_str(), probe_context());
        watched_server = vesk_resolve_address(".ds");
        ChannelWatch::Add(watched_server.c_str(), on_server_gone, probe_context());
    }
    raise_words(VESK_EV_DS_CONNECTED, 0, 0);
    library.connected = true;
    vesk_registry().ServerAnswers();
}

// The time message moves the signing time and the time delta: it is taken only from the trusted
// forwarders' group or from this login itself. The sender is the record's origin when it was
// forwarded, else its address.
bool trusted_time_sender(const CommServMsg* msg) {
    const char* sender = msg->secondAddress != nullptr ? msg->secondAddress : msg->address;
    if (sender == nullptr || *sender == '\0') return false;
    if (CommServGroupContainsUser(kTimeForwarders, sender)) return true;
    const std::string own = vesk_own_login();
    return !own.empty() && carrow::address_login(sender, own) == own;
}

void on_time(CommServMsg* msg) {
    if (!trusted_time_sender(msg)) {
        CommServPrint("online: time message from '%s' ignored: not a trusted sender\n",
                      msg->address != nullptr ? msg->address : "");
        return;
    }
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!CommServMsgParse(msg, "211111", &year, &month, &day, &hour, &minute, &second)) return;
    tm given{};
    given.tm_year = year - 1900;
    given.tm_mon = month - 1;
    given.tm_mday = day;
    given.tm_hour = hour;
    given.tm_min = minute;
    given.tm_sec = second;
    given.tm_isdst = -1;
    const time_t now = time(nullptr);
    vesk_library().time_offset = static_cast<int64_t>(now) - static_cast<int64_t>(mktime(&given));
    SYSTEMTIME st{year, month, 0, day, hour, minute, second, 0};
    raise_words(VESK_EV_TIME_SYNCH, reinterpret_cast<uintptr_t>(&st), 0);
}

// A system notification whose body is one text: the event with that text.
void raise_text(CommServMsg* msg, int32_t event) {
    const char* text = nullptr;
    if (CommServMsgParse(msg, "c", &text)) raise_words(event, reinterpret_cast<uintptr_t>(text), 0);
}

}  // namespace

bool vesk_send_probe(const char* address, CommServReplyHandler handler, void* context) {
    CommServMsg msg;
    if (!CommServConstructMsg(&msg)) return false;
    msg.msgClass = COMMSERV_CLASS_COMMAND;
    msg.code = COMMSERV_CODE_TEXT;
    msg.priority = ONLINE_PRIORITY;
    const bool sent = CommServSetMsgToAddress(&msg, address) &&
                      CommServMsgCompose(&msg, "c", "repl info") &&
                      CommServAsynchSendMsg(&msg, handler, context);
    CommServDestructMsg(&msg);
    return sent;
}

uint32_t vesk_dispatch(CommServMsg* msg, uintptr_t arg) {
    if (msg != nullptr) ChannelWatch::OnSystemMsg(msg);
    vesk_registry().Dispatch(msg);
    VeskLibrary& library = vesk_library();
    if (msg == nullptr) {
        // A call without record but with an argument carries nothing to read: it is ignored.
        if (arg != 0) return COMMSERV_HANDLED;
        // One probe at a time, and after one that timed out a pause (probe_pace.h): a data
        // server slower to answer than the idle calls come would otherwise find a new one in its
        // queue behind each one it answers, and fall further behind the more processes wait for
        // it.
        if (library.opened.load() && !library.connected.load() &&
            (!library.probe_pace.paused() ||
             tick_reached(vesk_tick_count(), library.next_probe.load())) &&
            !library.probing.exchange(true) && !vesk_send_probe(".ds", on_probe_answer, nullptr)) {
            library.probing = false;
        }
        raise_words(VESK_EV_PING, 0, 0);
        return COMMSERV_HANDLED;
    }
    if (msg->msgClass == COMMSERV_CLASS_SYSTEM) {
        switch (msg->code) {
            case COMMSERV_LOGGED_IN: {
                const char* login = nullptr;
                if (CommServMsgParse(msg, "c", &login)) vesk_set_own_login(login);
                raise_text(msg, VESK_EV_LOGIN_OK);
                break;
            }
            case COMMSERV_LOGIN_FAILED: raise_text(msg, VESK_EV_LOGIN_FAILED); break;
            case COMMSERV_NET_REGAINED: raise_text(msg, VESK_EV_NET_INTEGRITY_OK); break;
            case COMMSERV_NET_LOST: raise_words(VESK_EV_NET_INTEGRITY_LOST, 0, arg); break;
            default: break;
        }
    } else if (msg->msgClass == COMMSERV_CLASS_ORDINARY) {
        switch (msg->code) {
            case WD_TIMESYNC: on_time(msg); break;
            case LIBMSG_ONLINESRV_BEGINTRANS: raise_words(VESK_EV_BEGIN_TRANS, 0, arg); break;
            case LIBMSG_ONLINESRV_COMMIT: raise_words(VESK_EV_COMMIT, 0, arg); break;
            case LIBMSG_ONLINESRV_ROLLBACK: raise_words(VESK_EV_ROLLBACK, 0, arg); break;
            default: break;
        }
    }
    return COMMSERV_HANDLED;
}

uint32_t vesk_carrow_callback(CommServMsg* msg, CommServMsg* reply) {
    return vesk_dispatch(msg, reinterpret_cast<uintptr_t>(reply));
}
