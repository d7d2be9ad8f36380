// The library's exported functions: the edge between the host and the library's modules.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "client/crypto/verba.h"
#include "client/crypto/verba_medium.h"
#include "client/vesk/close_thread.h"
#include "client/vesk/connection.h"
#include "client/vesk/dispatcher.h"
#include "client/vesk/library.h"
#include "client/vesk/registry.h"
#include "client/vesk/report.h"
#include "client/vesk/scheme.h"
#include "client/vesk/user_callback.h"
#include "client/vesk/vesk.h"
#include "common/channel/channel_watch.h"
#include "common/text.h"
#include "platform/carrow/carrow.h"
#include "platform/os/profile.h"

namespace {

// Ping interval of the messaging library while the library is configured, milliseconds.
constexpr unsigned kPingInterval = 500;

// The reply handler of veskOpenSchemeAsynch. Whatever vesk_read_scheme makes of the reply goes to
// the host as the event's first word; nothing here frees it, so the host gives it back through
// veskCloseScheme.
void scheme_answer(CommServMsg* reply, void*) {
    TableScheme* scheme = vesk_read_scheme(reply);
    const uintptr_t data[] = {reinterpret_cast<uintptr_t>(scheme), 0};
    vesk_raise(VESK_EV_SCHEME, data);
}

// Opens c as the open exports do. REQUIRES: table, fields and key are not null.
void open_connection(OnlineDS& c, int32_t type, const char* table, const char* fields,
                     const char* key, const char* min, const char* max, const char* order_by,
                     int32_t sort, uint32_t id) {
    ScopedLock lock(vesk_registry().lock());
    // Type 0 becomes mode 1 and every other value mode 2, so a type of 5 opens in mode 2 as well.
    c.Open(".ds", type != 0 ? 2 : 1, table, fields, key, min, max, static_cast<uint32_t>(sort), id,
           order_by);
}

// Only null is refused: an empty string passes, and min, max and the order are not looked at.
bool names_given(const char* table, const char* fields, const char* key) {
    if (table != nullptr && fields != nullptr && key != nullptr) return true;
    vesk_report("a connection needs a table, fields and a key field");
    return false;
}

// The handle's live connection, or null after reporting an unknown handle.
std::shared_ptr<OnlineDS> live_connection(VESK_HANDLE handle) {
    // The shared pointer keeps the object alive for the caller even when another thread closes the
    // same handle meanwhile.
    std::shared_ptr<OnlineDS> c = vesk_registry().Find(handle);
    if (c == nullptr)
        vesk_report("unknown connection handle %llu", static_cast<unsigned long long>(handle));
    return c;
}

// The names are checked before Create, so a refused call leaves no unused connection in the
// registry. The id 0 passed on lets Open take the registry's next id.
VESK_HANDLE open_new(int32_t type, const char* table, const char* fields, const char* key,
                     const char* min, const char* max, const char* order_by, int32_t sort) {
    if (!names_given(table, fields, key)) return 0;
    std::shared_ptr<OnlineDS> c = vesk_registry().Create();
    open_connection(*c, type, table, fields, key, min, max, order_by, sort, 0);
    return c->handle();
}

// A close ends the library's state with the data server: the next open probes it anew.
void forget_the_data_server() {
    // The order matters: vesk_dispatch probes when opened is set and connected is not, so clearing
    // connected first would let an idle call in between send one more probe.
    vesk_library().opened = false;
    vesk_library().connected = false;
    // Left set, this flag would keep the idle calls after the next veskOpen from probing until the
    // old probe's answer arrived.
    vesk_library().probing = false;
}

}  // namespace

// Start-up and registration --------------------------------------------------------------------

VESK_EXPORT int veskSetIniPathEx(const char* path, uint32_t flags) {
    // A close begun by veskCloseAsynch has to end before the messaging library is configured again
    // below.
    vesk_wait_close_thread();
    VeskLibrary& library = vesk_library();
    const char* ini = path != nullptr ? path : "";
    os_profile_read_string("Online", "ServiceName", "online", library.service_name,
                           sizeof library.service_name, ini);
    // Only the value 1 switches this on; 2 counts as off, like 0.
    library.always_send_time = os_profile_read_int("Online", "ALWAYSSENDTIME", 0, ini) == 1;
    // The crypto kit is loaded only from a configured folder; without one signing takes
    // certificate files.
    char kit_folder[1024] = "";
    os_profile_read_string("Crypto", "KitFolder", "", kit_folder, sizeof kit_folder, ini);
    if (kit_folder[0] != '\0') verba_kit_set_folder(kit_folder);
    // The key media A: and B: are folders of this machine (a key disk mounted there).
    for (const auto& [drive, key] : {std::pair{'A', "MediumA"}, std::pair{'B', "MediumB"}}) {
        // Declared inside the loop so that the folder read for A: cannot carry over to B:. Unlike
        // the kit folder, the result is handed on even when it is empty.
        char medium[1024] = "";
        os_profile_read_string("Crypto", key, "", medium, sizeof medium, ini);
        verba_set_medium_folder(drive, medium);
    }
    CommServOpenPath(ini);
    CommServSetPing(kPingInterval);
    // Only bit 0 of the flags counts, here and in the result: flags 3 selects wide text and
    // returns 1, flags 2 does not and returns 0.
    library.wide_text = (flags & 1) != 0;
    return static_cast<int>(flags & 1);
}

VESK_EXPORT int veskSetIniPath(const char* path) {
    return veskSetIniPathEx(path, 0);
}

VESK_EXPORT int veskIdentify(const char* name, const char* password, const char* extra) {
    if (CommServIdentify(name, password, extra)) {
        // Stored only after success, so a failed attempt leaves the previous login in place. The
        // time message's sender check compares against this login.
        vesk_set_own_login(name);
        return 1;
    }
    // Reported like every other failure of the library: kept for veskGetReplyError and printed
    // as a line of its own.
    const char* error = CommServGetLastError();
    // The error text is passed as an argument, not as the format, so a percent sign in it is
    // printed as it stands. The null check is needed because %s must not receive a null pointer.
    vesk_report("online: %s", error != nullptr ? error : "");
    return 0;
}

// Sends nothing itself: the next idle call in vesk_dispatch sees opened and sends the probe, and
// its answer raises VESK_EV_DS_CONNECTED. The result is that of waiting for an earlier
// asynchronous close.
VESK_EXPORT int veskOpen(void) {
    int result = vesk_wait_close_thread();
    VeskLibrary& library = vesk_library();
    // Reset before opened is set, since from then on an idle call may consult the pace; a pause
    // left from the previous session would hold back the first probe.
    library.probe_pace.reset();
    library.opened = true;
    return result;
}

VESK_EXPORT int veskClose(void) {
    // Done before the messaging library closes, so that idle calls arriving during the close start
    // no new probe.
    forget_the_data_server();
    return CommServClose();
}

// Returns what vesk_start_close_thread gives without waiting for the close; veskOpen and
// veskSetIniPathEx wait for it later.
VESK_EXPORT void* veskCloseAsynch(void) {
    forget_the_data_server();
    return vesk_start_close_thread();
}

VESK_EXPORT int veskRegisterCallback(VESK_CALLBACK callback) {
    // The callback is set before the registration, because records may arrive as soon as the
    // messaging library knows vesk_carrow_callback.
    vesk_set_current_callback(std::make_shared<FunctionCallbackA>(callback));
    return CommServRegisterCallback(vesk_library().service_name, vesk_carrow_callback);
}

// Registers nothing with the messaging library: the host has to pass each record to
// veskManualProcessMsg itself. The returned pointer owns nothing and is valid only while the
// library still holds the callback object.
VESK_EXPORT void* veskManualRegisterCallback(VESK_CALLBACK callback) {
    auto object = std::make_shared<FunctionCallbackA>(callback);
    vesk_set_current_callback(object);
    return object.get();
}

// A host that dispatches by itself must also make idle calls, with a null msg and arg 0, or no
// probe is ever sent. A null msg with another arg returns before the probe and the ping event.
VESK_EXPORT uint32_t veskManualProcessMsg(CommServMsg* msg, uintptr_t arg) {
    return vesk_dispatch(msg, arg);
}

VESK_EXPORT int veskPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = CommServVPrint(format, args);
    va_end(args);
    return n;
}

// Reads day, month, year and optionally the time from fixed-width digits: "05032024143015" gives 5
// March 2024, 14:30:15, and "05032024" the date with a zero time. A null text leaves the result
// untouched, while an empty or rejected one leaves it all zero. The day of the week is not filled
// in.
VESK_EXPORT void veskStringToDateTime(const char* text, SYSTEMTIME* time) {
    if (text == nullptr || time == nullptr) return;
    *time = SYSTEMTIME{};
    if (*text == 0) return;
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    const int n = sscanf(text, "%2d%2d%4d%2d%2d%2d", &day, &month, &year, &hour, &minute, &second);
    // Either the date alone (3 fields) or the full time (6) is accepted. "050320241430" yields 5
    // fields, so nothing is stored, not even its date.
    if (n != 6 && n != 3) return;
    time->wYear = static_cast<uint16_t>(year);
    time->wMonth = static_cast<uint16_t>(month);
    time->wDay = static_cast<uint16_t>(day);
    if (n == 6) {
        time->wHour = static_cast<uint16_t>(hour);
        time->wMinute = static_cast<uint16_t>(minute);
        time->wSecond = static_cast<uint16_t>(second);
    }
}

VESK_EXPORT const char* veskGetReplyError(void) {
    return vesk_error_text();
}

// Table scheme ---------------------------------------------------------------------------------

VESK_EXPORT TableScheme* veskOpenScheme(void) {
    // Blocks the caller for the exchange with the data server, unlike veskOpenSchemeAsynch. Each
    // message that was constructed must be destructed on every way out, hence the separate exit
    // when only the request exists.
    CommServMsg request, reply;
    if (!CommServConstructMsg(&request)) return nullptr;
    if (!CommServConstructMsg(&reply)) {
        CommServDestructMsg(&request);
        return nullptr;
    }
    TableScheme* scheme = nullptr;
    if (vesk_make_scheme_request(&request)) {
        CommServSendMsg(&request, &reply);
        scheme = vesk_read_scheme(&reply);
    }
    CommServDestructMsg(&request);
    // The scheme outlives the reply destructed here, so vesk_read_scheme must not leave pointers
    // into the reply in it.
    CommServDestructMsg(&reply);
    return scheme;
}

// A result of 1 means only that the request went out; the scheme itself comes later with
// VESK_EV_SCHEME, raised by scheme_answer.
VESK_EXPORT int veskOpenSchemeAsynch(void) {
    CommServMsg request;
    if (!CommServConstructMsg(&request)) return 0;
    int sent = vesk_make_scheme_request(&request) &&
               CommServAsynchSendMsg(&request, scheme_answer, nullptr);
    CommServDestructMsg(&request);
    return sent;
}

// Pointers obtained from veskGetTable and veskTableGetColumn lead into the scheme and must not be
// used after this call.
VESK_EXPORT void veskCloseScheme(TableScheme* scheme) {
    vesk_free_scheme(scheme);
}

VESK_EXPORT DSTable* veskGetTable(TableScheme* scheme, int32_t index) {
    // The sign is tested before the cast to unsigned. With a tablesCount of 3, indexes 0 to 2 are
    // valid and 3 gives null.
    if (scheme == nullptr || index < 0 || static_cast<uint32_t>(index) >= scheme->tablesCount) {
        return nullptr;
    }
    return scheme->tables[index];
}

VESK_EXPORT DSColumnDef* veskTableGetColumn(DSTable* table, int32_t index) {
    if (table == nullptr || index < 0 || static_cast<uint32_t>(index) >= table->columnsCount) {
        return nullptr;
    }
    // Columns lie in the table as an array of structures, whereas a scheme holds pointers to its
    // tables; hence the address taken here and not in veskGetTable.
    return &table->columns[index];
}

// Table subscriptions --------------------------------------------------------------------------

VESK_EXPORT VESK_HANDLE veskGetNextConnectionID(void) {
    // Creates the connection at once but leaves it closed, so the host knows the handle before any
    // event of the subscription can arrive. The handle is then meant for one of the Ex opens.
    return vesk_registry().Create()->handle();
}

VESK_EXPORT VESK_HANDLE veskOpenConnection(int32_t type, const char* table, const char* fields,
                                           const char* key, const char* min, const char* max,
                                           int32_t sort) {
    return open_new(type, table, fields, key, min, max, "", sort);
}

VESK_EXPORT VESK_HANDLE veskOpenConnectionWithOrderBy(int32_t type, const char* table,
                                                      const char* fields, const char* key,
                                                      const char* min, const char* max,
                                                      const char* orderBy, int32_t sort) {
    return open_new(type, table, fields, key, min, max, orderBy, sort);
}

VESK_EXPORT VESK_HANDLE veskOpenConnectionEx(int32_t type, const char* table, const char* fields,
                                             const char* key, const char* min, const char* max,
                                             int32_t sort, VESK_HANDLE handle) {
    // Handle 0 is turned down silently, while missing names and an unknown handle are reported.
    if (handle == 0 || !names_given(table, fields, key)) return 0;
    std::shared_ptr<OnlineDS> c = live_connection(handle);
    if (c == nullptr) return 0;
    // An already open connection is closed by Open first and continues under the same handle but,
    // through the id 0, with a new id.
    open_connection(*c, type, table, fields, key, min, max, "", sort, 0);
    return handle;
}

VESK_EXPORT VESK_HANDLE veskOpenConnectionExWithOrderBy(int32_t type, const char* table,
                                                        const char* fields, const char* key,
                                                        const char* min, const char* max,
                                                        const char* orderBy, int32_t sort,
                                                        VESK_HANDLE handle) {
    if (handle == 0 || !names_given(table, fields, key)) return 0;
    std::shared_ptr<OnlineDS> c = live_connection(handle);
    if (c == nullptr) return 0;
    // Here the handle, cut to 32 bits, serves as the id instead of the registry's next one, so
    // Open can meet an id already in use, which it reports and refuses.
    open_connection(*c, type, table, fields, key, min, max, orderBy, sort,
                    static_cast<uint32_t>(handle));
    return handle;
}

namespace {

// Closes the subscription of handle. The delete (and its Disconnected event) happens on the
// calling thread when the registry's lock comes free within wait; otherwise on a thread of its own.
int close_connection(VESK_HANDLE handle, std::chrono::milliseconds wait) {
    // An unknown handle is not reported, and the result is 0 on every path, so it tells the caller
    // nothing about whether a connection was closed.
    std::shared_ptr<OnlineDS> c = vesk_registry().Take(handle);
    if (c == nullptr) return 0;
    // The watch goes first, so that a loss handler running now has finished before the delete.
    ChannelWatch::Remove(vesk_resolve_address(".ds").c_str(), reinterpret_cast<void*>(handle));
    CritSec& lock = vesk_registry().lock();
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The lock is tried before the clock is read, so a wait of 0 still makes one attempt and
        // then goes straight to the separate thread. With 2000 ms the attempt is repeated about
        // every millisecond.
        if (lock.TryEnter()) {
            c->Delete();
            lock.Leave();
            return 0;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Another thread holds the lock (perhaps waiting for this one): delete on a thread of its own.
    std::thread([c] {
        // The lambda holds its own shared pointer, which keeps the connection alive after this
        // function has returned. In this case the Disconnected event comes on the new thread,
        // possibly after the host's close call is over.
        ScopedLock held(vesk_registry().lock());
        c->Delete();
    }).detach();
    return 0;
}

}  // namespace

// Tries the lock once and never sleeps, so it can be called from a thread that the lock's holder
// is itself waiting for.
VESK_EXPORT int veskCloseConnection(VESK_HANDLE handle) {
    return close_connection(handle, std::chrono::milliseconds(0));
}

int vesk_close_connection_waiting(VESK_HANDLE handle) {
    return close_connection(handle, std::chrono::milliseconds(kCloseLockWaitMs));
}
