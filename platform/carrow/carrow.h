// Carrow, the messaging library: addressed records between the processes of a site, over NATS
// (or an in-process bus selected by the url "inproc:"). Every function may be called from any
// thread; callbacks run on the library's one callback thread. Records belong to the code that
// constructed them and are destructed by it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "common/layout_args.h"

struct CommServMsgPrivate;

// The message record. The caller allocates it and prepares it with CommServConstructMsg; the
// programs read and write the fields up to bodyLength, the rest is the library's. Text fields
// point into library storage (or, for secondAddress, to a text the caller keeps alive until the
// record is sent).
struct CommServMsg {
    uint8_t msgClass;           // COMMSERV_CLASS_*: 0xFF after construction
    uint16_t code;              // message code; 0 text command, 0xFFFE text reply
    uint32_t sendId;            // non-zero when the sender waits for the answer
    uint8_t priority;           // sending priority
    const char* secondAddress;  // origin of a forwarded record, or null
    const char* address;        // the sender on receipt; the destination when sending
    const char* toAddress;      // on receipt: the address the record was delivered to
    const uint8_t* body;        // the body, read and written by layout strings
    uint32_t bodyLength;
    CommServMsgPrivate* priv;  // the library's
};

// Record classes (on the wire: do not change).
inline constexpr uint8_t COMMSERV_CLASS_COMMAND = 0x7E;
inline constexpr uint8_t COMMSERV_CLASS_SYSTEM = 0x7F;
inline constexpr uint8_t COMMSERV_CLASS_BROADCAST = 0xFC;
inline constexpr uint8_t COMMSERV_CLASS_ORDINARY = 0xFF;

// Codes of text commands and of the system notifications (class 0x7F).
inline constexpr uint16_t COMMSERV_CODE_TEXT = 0;
inline constexpr uint16_t COMMSERV_CODE_TEXT_REPLY = 0xFFFE;
inline constexpr uint16_t COMMSERV_LOGGED_IN = 0xFF10;       // body "c": the login name
inline constexpr uint16_t COMMSERV_LOGIN_FAILED = 0xFF11;    // body "c": the reason
inline constexpr uint16_t COMMSERV_NET_REGAINED = 0xFF13;    // body "c": the login name
inline constexpr uint16_t COMMSERV_NET_LOST = 0xFF14;        // body "c"...: addresses still present
inline constexpr uint16_t COMMSERV_CONNECT_FAILED = 0xFF17;  // body "c": the reason
inline constexpr uint16_t COMMSERV_ADDRESSES_GONE = 0xFF18;  // body "c"...: the addresses gone
// The code of a log event record (CommServPrepareLogEventMsg), body "4ccc4".
inline constexpr uint16_t COMMSERV_LOG_EVENT = 0xFF20;

// Callback results.
inline constexpr uint32_t COMMSERV_HANDLED = 0xA205B064;
inline constexpr uint32_t COMMSERV_FORWARD = 0xA205B065;

// The message callback: msg null is an idle call (about once per ping interval). reply is
// non-null when the sender waits: the answer goes into it (CommServSetMsgBody, a compose call,
// CommServSetReplyError) or is sent with CommServReplyMsg. Returns COMMSERV_HANDLED, or
// COMMSERV_FORWARD after giving msg a new address with CommServSetMsgToAddress. Both records live
// only during the call.
using CommServCallback = uint32_t (*)(CommServMsg* msg, CommServMsg* reply);
// The answer of CommServAsynchSendMsg, on the callback thread: reply holds the answer, or a reply
// error (CommServGetReplyError) when the send failed; it lives only during the call.
using CommServReplyHandler = void (*)(CommServMsg* reply, void* context);
// Receives every printed text instead of standard output.
using CommServPrintCallback = void (*)(const char* text);

// Opening, identity, registration --------------------------------------------------------------

// Opens the library with the settings of section [Carrow] of the INI file (url, directory,
// time-outs; a missing file gives the defaults). Closes an earlier opening first. Non-zero on
// success; 0 when a setting is invalid, the file holds a section twice or the site file cannot
// be read (the reason in CommServGetLastError, and in that of a CommServIdentify that follows).
int CommServOpenPath(const char* iniPath);
// As CommServOpenPath with the INI path taken from a command line: the first argument after the
// program name that does not begin with '/' or '-', else the program's file name with its
// extension replaced by ".ini".
int CommServOpenArgs(int argc, char** argv);
// The INI path of the last opening ("" before any).
const char* CommServGetIniPath();
// Logs in as name: connects to the network with a password derived from both passwords. Non-zero
// when logged in; then notification 0xFF10 (and 0xFF13) follows. On failure the reason is in
// CommServGetLastError, notification 0xFF11 (refused) or 0xFF17 (no connection) follows, and an
// earlier login stays as it was. A later successful call replaces the login and keeps the
// registration. Passwords are never logged or shown.
int CommServIdentify(const char* name, const char* password, const char* extraPassword);
// The reason of the last failed call of this thread, or "".
const char* CommServGetLastError();
// Non-zero when the last CommServIdentify of this thread failed because no server of the network
// answered (not because the login was refused or a setting is wrong): a later try may succeed.
int CommServLoginUnreachable();
// The idle-call interval in milliseconds for the callback (0: the library's default). Call it
// before CommServRegisterCallback.
int CommServSetPing(unsigned ms);
// Registers the process's one service under the login: records to "LOGIN.service" reach callback
// on the callback thread, with idle calls, queued notifications and records posted without an
// address. A later call replaces the service and the callback. Requires a login. Non-zero on
// success.
int CommServRegisterCallback(const char* service, CommServCallback callback);
// Gives Carrow the passwords of the current login, used from now on: the connection is made again
// with them. extra may be null (empty). third must be null or empty: a login has two passwords.
// Non-zero on success; on failure the login stays as it was.
int CommServSetServicePassword(const char* password, const char* extra, const char* third);
// Whether a live process other than this one holds address ("LOGIN.service", or ".service" of
// the own login): its processes are asked for their heartbeats, and one heard within a heartbeat
// interval and a fifth (this process's [Carrow] heartbeat) means the address is held. Requires a
// login; one such check at a time. 1 held, 0 not held, -1 when it cannot be told (the reason in
// CommServGetLastError). A process that stopped answering (killed, frozen) holds nothing.
int CommServAddressHeld(const char* address);
// Closes the library: the callback thread is joined (no callback runs after the return, unless
// called from the callback itself), waiting sends fail, peers are told the addresses are gone,
// and the connection is closed. May be called twice. Returns 1.
int CommServClose();

// Printing -------------------------------------------------------------------------------------

// Routes every printed text to callback (null: standard output). Returns 1.
int CommServRegisterPrintCallback(CommServPrintCallback callback);
// printf-style output through the print route. Returns the characters printed.
int CommServPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
int CommServVPrint(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Prints text as it is. Returns the characters printed.
int CommServPrintString(const char* text);

// Records --------------------------------------------------------------------------------------

// Prepares a caller-allocated record: class 0xFF, everything else zero or empty. Non-zero, or 0
// when no memory is left.
int CommServConstructMsg(CommServMsg* msg);
// Prepares dst (caller-allocated, not constructed) as an independent copy of src: fields, texts
// and body. A copy never answers src's sender. Non-zero, or 0 when no memory is left (dst is then
// not constructed).
int CommServConstructMsgCopy(CommServMsg* dst, const CommServMsg* src);
// Releases what the record holds; it must be constructed again before reuse.
void CommServDestructMsg(CommServMsg* msg);
// Sets the destination: "LOGIN.service", or ".service" for a service of one's own login; null
// or "" posts to oneself. Non-zero, or 0 for an address that is not two valid names.
int CommServSetMsgToAddress(CommServMsg* msg, const char* address);
// The n bytes at data become the whole body (copied). Non-zero, or 0 when no memory is left.
int CommServSetMsgBody(CommServMsg* msg, const void* data, uint32_t n);

// Bodies by layout strings (codes of common/layout.h, the same bytes as COREMSG). Compose appends
// to the body; non-zero on success, 0 when no memory is left (the body is then empty). Parse reads
// from the body's start; non-zero when every field was read (pointers point into the body). A
// literal layout is checked against the arguments at compile time; wrap a run-time layout in
// layout_unchecked(...).
template <class... A>
int CommServMsgCompose(CommServMsg* msg, layout_compose_string<std::type_identity_t<A>...> layout,
                       A... args);
template <class... A>
int CommServMsgParse(CommServMsg* msg, layout_parse_string<std::type_identity_t<A>...> layout,
                     A... args);
int CommServMsgVCompose(CommServMsg* msg, const char* layout, va_list args);
int CommServMsgVParse(CommServMsg* msg, const char* layout, va_list args);

// Piecewise composition: Begin empties the body, each partial call appends, End finishes.
int CommServMsgBeginPartialCompose(CommServMsg* msg);
template <class... A>
int CommServMsgPartialCompose(CommServMsg* msg,
                              layout_compose_string<std::type_identity_t<A>...> layout, A... args);
int CommServMsgVPartialCompose(CommServMsg* msg, const char* layout, va_list args);
int CommServMsgEndPartialCompose(CommServMsg* msg);

// Piecewise reading with a state the caller holds (the read position): Begin sets it to the
// body's start, each partial call reads the next fields and is non-zero when all were read
// (a failed field leaves the state before it), End finishes.
int CommServMsgBeginPartialParse(CommServMsg* msg, uint32_t* state);
template <class... A>
int CommServMsgPartialParse(CommServMsg* msg, uint32_t* state,
                            layout_parse_string<std::type_identity_t<A>...> layout, A... args);
int CommServMsgVPartialParse(CommServMsg* msg, uint32_t* state, const char* layout, va_list args);
int CommServMsgEndPartialParse(CommServMsg* msg, uint32_t* state);

// Sending --------------------------------------------------------------------------------------

// Posts msg one way. Non-zero when accepted: a record without destination reaches this process's
// own callback with no sender address; a destination nobody holds accepts it too; posts to one
// destination arrive in order. 0 when not logged in, the address is invalid or the record is
// larger than the network's limit (reason in CommServGetLastError).
int CommServPostMsg(CommServMsg* msg);
// Sends now what the running callback has posted so far: a callback's posts otherwise leave when
// it returns (or, when it runs long, within a tick or two), so a callback that posts and then
// waits (asleep, or for a lock) calls it first. Posts of other threads are not held. Returns 1.
int CommServSendPosted();
// Sends msg and waits for the answer, which replaces reply's code, class, body and reply error
// (reply must be constructed). Non-zero when an answer without reply error arrived; 0 with the
// reason in CommServGetReplyError(reply) when nobody holds the address (at once), nobody answered
// within the time-out, the answerer set a reply error, or the send was refused. Waiting on the
// callback thread for this process's own service waits for the time-out.
int CommServSendMsg(CommServMsg* msg, CommServMsg* reply);
// Sends msg and returns at once; handler(reply, context) runs later on the callback thread with
// the answer or the failure (as CommServSendMsg's). Non-zero when sent; 0 when refused at once
// (the handler is then not called).
int CommServAsynchSendMsg(CommServMsg* msg, CommServReplyHandler handler, void* context);
// Answers request (the record of the running callback whose sender waits) with reply now; the
// callback's reply slot is then not sent. Non-zero when sent; 0 when request waits for no answer
// or was answered already.
int CommServReplyMsg(CommServMsg* request, CommServMsg* reply);
// Marks reply (a callback's reply slot) as a failure with the text. Non-zero.
int CommServSetReplyError(CommServMsg* reply, const char* text);
// The reply error of an answer or of a failed send, or null.
const char* CommServGetReplyError(const CommServMsg* reply);
// Non-zero when reply is the failure of a send that nobody answered within the time-out though
// the address was held: the request may still wait in the addressee's queue.
int CommServReplyTimedOut(const CommServMsg* reply);

// Site services --------------------------------------------------------------------------------

// Fills msg as a log event (code COMMSERV_LOG_EVENT to the [Carrow] logevents address, default
// "ROOT.log"; body "4ccc4" with the five values). Non-zero, or 0 when no memory is left.
int CommServPrepareLogEventMsg(CommServMsg* msg, int level, const char* category, const char* name,
                               const char* text, int number);
// Carrow's own commands, typed by an operator: "STATUS" prints the login, the connection and the
// registration; "PING ms" sets the idle interval. Non-zero for a known command.
int CommServExecCommand(const char* text);
// Non-zero when the site directory lists name in group. name may be an address: its login part
// is used ("" before the '.' meaning one's own login). A closed library knows no directory: 0.
int CommServGroupContainsUser(const char* group, const char* name);

// -------------------------------------------------------------------------------------------------

namespace commserv_detail {
// The C-variadic entries beneath the checked templates; arguments arrive normalised by layout_arg.
int compose(CommServMsg* msg, const char* layout, ...);
int parse(CommServMsg* msg, const char* layout, ...);
int partial_parse(CommServMsg* msg, uint32_t* state, const char* layout, ...);
}  // namespace commserv_detail

template <class... A>
int CommServMsgCompose(CommServMsg* msg, layout_compose_string<std::type_identity_t<A>...> layout,
                       A... args) {
    return commserv_detail::compose(msg, layout.text, layout_arg(args)...);
}

template <class... A>
int CommServMsgParse(CommServMsg* msg, layout_parse_string<std::type_identity_t<A>...> layout,
                     A... args) {
    return commserv_detail::parse(msg, layout.text, layout_arg(args)...);
}

template <class... A>
int CommServMsgPartialCompose(CommServMsg* msg,
                              layout_compose_string<std::type_identity_t<A>...> layout, A... args) {
    return commserv_detail::compose(msg, layout.text, layout_arg(args)...);
}

template <class... A>
int CommServMsgPartialParse(CommServMsg* msg, uint32_t* state,
                            layout_parse_string<std::type_identity_t<A>...> layout, A... args) {
    return commserv_detail::partial_parse(msg, state, layout.text, layout_arg(args)...);
}
