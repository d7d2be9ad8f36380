// The process's connection registry: the map from wire connection ids to connections, the list
// walked for due open requests, the table of live handles, and the dispatch of every incoming
// subscription message. One instance per process (vesk_registry()). The registry lock is
// re-entrant and held while incoming messages raise their events; the handle table has a lock
// of its own that is never held while anything else is called. Lock order: the registry lock
// before the channel watch's lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/vesk/connection.h"
#include "common/channel/critsec.h"

class ConnectionRegistry {
  public:
    ConnectionRegistry();

    CritSec& lock() { return lock_; }

    // A new closed connection bound to the current callback, entered in the handle table.
    std::shared_ptr<OnlineDS> Create();
    // The live connection of a handle, or null.
    std::shared_ptr<OnlineDS> Find(VESK_HANDLE handle);
    // Removes the handle from the table and returns its connection (null for an unknown handle).
    std::shared_ptr<OnlineDS> Take(VESK_HANDLE handle);

    // Registry operations. REQUIRES: the lock.
    // The next connection id: never 0 nor one in use. The ids of a process follow on from a
    // random start, as do its handles (an id too, when opened with its own handle), so that the
    // processes of one address, whose connections the data server tells apart by id alone, do
    // not meet.
    uint32_t NextId();
    bool Holds(uint32_t id) const { return by_id_.count(id) != 0; }
    std::shared_ptr<DSDataSource> Lookup(uint32_t id) const;
    // Enters c under id, moving it when it is registered under another id.
    void Register(const std::shared_ptr<DSDataSource>& c, uint32_t id);
    // Removes c from the map and the list; reports an id the map does not hold for c.
    void Unregister(DSDataSource* c);

    // The dispatcher's step: raises the closing events of connections whose data server was lost,
    // sends every due open request, then handles a subscription message
    // (codes 0x860A to 0x8618). msg may be null.
    void Dispatch(CommServMsg* msg);
    // The data server answers the library's probe again: connections waiting after a loss ask at
    // once. Takes the lock.
    void ServerAnswers();

  private:
    void OnBegin(CommServMsg* msg);
    void OnRow(CommServMsg* msg);
    // SYNCHRONIZED, REPLBEGIN, REPLEND ("4") and ERROR ("4c").
    void OnNotice(CommServMsg* msg);
    // The connection that takes messages for id from msg's sender, or null (a message from
    // another sender is printed and dropped).
    std::shared_ptr<DSDataSource> Receiver(CommServMsg* msg, uint32_t id);

    CritSec lock_;
    uint32_t counter_;
    std::map<uint32_t, std::shared_ptr<DSDataSource>> by_id_;
    std::vector<std::shared_ptr<DSDataSource>> list_;

    std::mutex handles_lock_;
    uint32_t next_handle_;
    std::map<VESK_HANDLE, std::shared_ptr<OnlineDS>> handles_;
};

ConnectionRegistry& vesk_registry();
