// The online service's tables and connections as the input glue reaches them: one TableEntry per
// table offered online, fanning every row change and replication notice out to the connections
// subscribed to that table; the process-wide list of connections for the transaction events and
// the resend after a rollback. Connections are made by the online service; until it makes one the
// lists are empty. Used on the engine's thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "schema/schema.h"

// Transaction events sent to the subscribers when [online] send_txn_events is set.
inline constexpr uint16_t LIBMSG_ONLINESRV_BEGINTRANS = 0x861E;
inline constexpr uint16_t LIBMSG_ONLINESRV_COMMIT = 0x861F;
inline constexpr uint16_t LIBMSG_ONLINESRV_ROLLBACK = 0x8620;

// One subscription. Registered in the process-wide list from construction to destruction.
class OnlineConnection {
  public:
    OnlineConnection();
    virtual ~OnlineConnection();
    OnlineConnection(const OnlineConnection&) = delete;
    OnlineConnection& operator=(const OnlineConnection&) = delete;

    virtual void OnAdd(const void* rec) = 0;
    virtual void OnUpdate(const void* old_rec, const void* new_rec) = 0;
    virtual void OnDelete(const void* rec) = 0;
    virtual void OnReplBegin() = 0;
    virtual void OnReplEnd() = 0;
    // Sends the subscriber its snapshot again (BEGIN, the rows, SYNCHRONIZED).
    virtual void Refresh() = 0;
    // Sends the subscriber a transaction event (one of the three codes above).
    virtual void OnTxnEvent(uint16_t code) = 0;

    // Every connection's Refresh, in the order they were made.
    static void RefreshAllConnection();
    static const std::vector<OnlineConnection*>& All();
};

// A table offered online and the connections subscribed to it (not owned).
class TableEntry {
  public:
    explicit TableEntry(const table_desc* desc) : desc_(desc) {}

    const table_desc* desc() const { return desc_; }
    void Attach(OnlineConnection* c);
    void Detach(OnlineConnection* c);
    size_t connection_count() const { return connections_.size(); }

    void OnAdd(const void* rec);
    void OnUpdate(const void* old_rec, const void* new_rec);
    void OnDelete(const void* rec);
    void OnReplBegin();
    void OnReplEnd();

  private:
    const table_desc* desc_;
    std::vector<OnlineConnection*> connections_;
};

// Reads [online] send_txn_events (default 0).
void online_read_options();
// With send_txn_events set, every connection's OnTxnEvent(code).
void online_send_txn_event(uint16_t code);
