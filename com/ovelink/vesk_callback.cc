/*
 * Carries the client library's events to the object concerned, in that object's apartment. The
 * callback takes a counted reference to the current connection under the lock, drops the lock, and
 * then delivers by event number, so a handler may itself ask for the current connection without
 * deadlock.
 */
#include "com/ovelink/vesk_callback.h"

#include <mutex>

#include "client/vesk/vesk.h"
#include "com/ovelink/connection.h"
#include "com/ovelink/online_map.h"
#include "platform/com/proxy.h"
#include "platform/com/token_table.h"

namespace {

std::mutex connection_lock;
CConnection* g_pConnection = nullptr;  // no reference: cleared by the object's destructor

// The current connection with a reference of the caller's, or null (none, or being destroyed).
CConnection* acquire_connection() {
    std::lock_guard guard(connection_lock);
    // The count may already be zero while the destructor waits for this lock to clear the pointer;
    // try_add_ref then fails and the caller gets null.
    return g_pConnection && g_pConnection->try_add_ref() ? g_pConnection : nullptr;
}

bool subscription_event(int32_t event) {
    return event >= VESK_EV_ERROR && event <= VESK_EV_REPL_END;
}

}  // namespace

void vesk_callback_set_connection(CConnection* connection) {
    std::lock_guard guard(connection_lock);
    g_pConnection = connection;
}

void vesk_callback_clear_connection(CConnection* connection) {
    std::lock_guard guard(connection_lock);
    // The comparison keeps an old connection's destructor from wiping out a newer one.
    if (g_pConnection == connection) g_pConnection = nullptr;
}

ConnectionView current_connection() {
    std::lock_guard guard(connection_lock);
    if (!g_pConnection) return {};
    return {g_pConnection->is_open(), g_pConnection->signing()};
}

int32_t OnVeskCallback(int32_t event, const uintptr_t* data) {
    CConnection* connection = acquire_connection();
    if (!connection) return 0;
    const ApartmentPtr home = connection->home();
    const ComTokenScope words(data);
    if (subscription_event(event)) {
        OnlineRef online;
        if (connection->is_open() && data &&
            online_map_find(static_cast<uint32_t>(data[0]), &online)) {
            online.call([&](IOnline* target) {
                return target->OnlineCallback(static_cast<uint32_t>(event), words.token());
            });
        }
    } else {
        com_apartment_call(home, [&] {
            return connection->ConnectionCallback(static_cast<uint32_t>(event), words.token());
        });
    }
    // This may be the last reference, so it is given up in the connection's own apartment, not on
    // the library's thread.
    com_release_in(home, static_cast<IConnection*>(connection));
    return 0;
}
