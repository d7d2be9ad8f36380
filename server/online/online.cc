/*
 * Keeps the list of live connections and fans events out to them. A connection joins g_connections
 * when constructed and leaves when destroyed, while each TableEntry holds its own list through
 * Attach and Detach. Neither list owns its connections.
 */
#include "server/online/online.h"

#include <algorithm>

#include "common/ini.h"

namespace {

std::vector<OnlineConnection*> g_connections;
int g_send_txn_events = 0;

}  // namespace

OnlineConnection::OnlineConnection() {
    g_connections.push_back(this);
}

OnlineConnection::~OnlineConnection() {
    std::erase(g_connections, this);
}

void OnlineConnection::RefreshAllConnection() {
    // Refresh must not create or delete a connection, since that would change the list during the
    // loop.
    for (OnlineConnection* c : g_connections)
        c->Refresh();
}

const std::vector<OnlineConnection*>& OnlineConnection::All() {
    return g_connections;
}

void TableEntry::Attach(OnlineConnection* c) {
    connections_.push_back(c);
}

void TableEntry::Detach(OnlineConnection* c) {
    // Removes every occurrence of c, and does nothing when c is not attached.
    std::erase(connections_, c);
}

void TableEntry::OnAdd(const void* rec) {
    for (OnlineConnection* c : connections_)
        c->OnAdd(rec);
}

void TableEntry::OnUpdate(const void* old_rec, const void* new_rec) {
    for (OnlineConnection* c : connections_)
        c->OnUpdate(old_rec, new_rec);
}

void TableEntry::OnDelete(const void* rec) {
    for (OnlineConnection* c : connections_)
        c->OnDelete(rec);
}

void TableEntry::OnReplBegin() {
    for (OnlineConnection* c : connections_)
        c->OnReplBegin();
}

void TableEntry::OnReplEnd() {
    for (OnlineConnection* c : connections_)
        c->OnReplEnd();
}

void online_read_options() {
    g_send_txn_events = 0;
    (void)ini_get_int(&g_send_txn_events, "online", "send_txn_events", 0);
}

void online_send_txn_event(uint16_t code) {
    // Off by default, so transaction events reach nobody until the setting is non-zero.
    if (!g_send_txn_events) return;
    for (OnlineConnection* c : g_connections)
        c->OnTxnEvent(code);
}
