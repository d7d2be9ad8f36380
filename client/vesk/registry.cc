/*
 * Finds connections for the two sides that name them, the host by handle and the data server by
 * wire id, and hands each incoming subscription message to its connection. Create enters a
 * connection under a handle; Register later puts it into the id map and the list that Dispatch
 * walks. Dispatch first serves lost and due connections, then parses the message, and Receiver
 * matches id and sender before the connection's own handler runs. The id map, the list and the id
 * counter need the registry lock, while the handle table has a separate mutex, so the two lookups
 * do not wait for each other.
 */
#include "client/vesk/registry.h"

#include <sys/random.h>

#include "client/vesk/library.h"
#include "client/vesk/report.h"
#include "platform/carrow/carrow.h"

ConnectionRegistry& vesk_registry() {
    static ConnectionRegistry registry;
    return registry;
}

namespace {

// A start for a counter of wire values that processes of one address must not share: drawn from
// the system's random source, so that processes started together do not meet (a clock would
// give them the same start).
uint32_t random_start() {
    uint32_t value = 0;
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it; the loop
    // then asks again for the bytes still missing. The result may be 0, which Create and NextId
    // skip.
    while (got < sizeof value) {
        const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    return value;
}

}  // namespace

ConnectionRegistry::ConnectionRegistry() : counter_(random_start()), next_handle_(random_start()) {}

std::shared_ptr<OnlineDS> ConnectionRegistry::Create() {
    std::lock_guard guard(handles_lock_);
    // Handles are never 0 and not reused while the 32-bit counter goes round.
    while (next_handle_ == 0 || handles_.count(next_handle_) != 0)
        ++next_handle_;
    // After handle 0xFFFFFFFF the counter wraps to 0, and the loop above moves the next call on to
    // 1, or further if 1 is still live.
    const VESK_HANDLE handle = next_handle_++;
    auto c = std::make_shared<OnlineDS>(handle, vesk_current_callback());
    handles_.emplace(handle, c);
    return c;
}

std::shared_ptr<OnlineDS> ConnectionRegistry::Find(VESK_HANDLE handle) {
    std::lock_guard guard(handles_lock_);
    auto it = handles_.find(handle);
    // The copied pointer keeps the connection alive for the caller even if another thread takes
    // the handle out meanwhile.
    return it != handles_.end() ? it->second : nullptr;
}

std::shared_ptr<OnlineDS> ConnectionRegistry::Take(VESK_HANDLE handle) {
    std::lock_guard guard(handles_lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return nullptr;
    // Moved out before the erase, so the table's reference passes to the caller and a last release
    // happens there, after the mutex is free.
    std::shared_ptr<OnlineDS> c = std::move(it->second);
    handles_.erase(it);
    return c;
}

uint32_t ConnectionRegistry::NextId() {
    // An id in use can lie ahead of the counter, because a connection may be opened under its own
    // handle as id; hence the look into the map and not just the test for 0.
    while (counter_ == 0 || Holds(counter_))
        ++counter_;
    return counter_++;
}

std::shared_ptr<DSDataSource> ConnectionRegistry::Lookup(uint32_t id) const {
    auto it = by_id_.find(id);
    return it != by_id_.end() ? it->second : nullptr;
}

void ConnectionRegistry::Register(const std::shared_ptr<DSDataSource>& c, uint32_t id) {
    auto old = by_id_.find(c->id_);
    // A connection that moves keeps its one list entry and loses only its old map entry:
    // registered under 5 and entered under 9, it leaves 5, gains 9 and is not pushed again.
    // Otherwise Dispatch would serve it twice in a pass. The id given must be free, since the
    // assignment below replaces its holder.
    if (c->id_ != 0 && old != by_id_.end() && old->second == c) {
        by_id_.erase(old);
    } else {
        list_.push_back(c);
    }
    by_id_[id] = c;
    c->id_ = id;
}

void ConnectionRegistry::Unregister(DSDataSource* c) {
    // An id of 0 marks a connection that was never entered, so there is nothing to remove or
    // report.
    if (c->id_ == 0) return;
    auto it = by_id_.find(c->id_);
    if (it == by_id_.end() || it->second.get() != c) {
        vesk_report("can`t unregister DSDataSource ID=%d", static_cast<int>(c->id_));
        return;
    }
    by_id_.erase(it);
    // With the map entry gone, this drops the registry's other reference; a caller that goes on
    // using c needs a reference of its own.
    std::erase_if(list_, [c](const std::shared_ptr<DSDataSource>& e) { return e.get() == c; });
    vesk_clear_error();
}

std::shared_ptr<DSDataSource> ConnectionRegistry::Receiver(CommServMsg* msg, uint32_t id) {
    std::shared_ptr<DSDataSource> c = Lookup(id);
    if (c == nullptr) return nullptr;
    if (!c->IsFromServer(msg)) {
        CommServPrint("online: message 0x%X for connection %u from '%s' ignored - not its data "
                      "server\n",
                      msg->code, id, msg->address != nullptr ? msg->address : "");
        return nullptr;
    }
    return c;
}

void ConnectionRegistry::Dispatch(CommServMsg* msg) {
    ScopedLock lock(lock_);
    const uint32_t now = vesk_tick_count();
    bool due = false;  // a connection has a loss to raise or a request to send
    for (const std::shared_ptr<DSDataSource>& c : list_)
        due = due || c->lost_.load() || c->state() == DSDataSource::kToSend;
    // A copy: the events of lost connections may reach a host that opens or closes connections.
    if (due) {
        for (const std::shared_ptr<DSDataSource>& c : std::vector(list_)) {
            c->RaiseLost();
            // The state is read again here, because the events just raised, for this connection or
            // an earlier one, may have changed it since the first walk.
            if (c->state() == DSDataSource::kToSend) c->SendStep(now);
        }
    }
    // A null message is a plain time step: the pass over lost and due connections above is all it
    // does.
    if (msg == nullptr) return;
    switch (msg->code) {
        case LIBMSG_ONLINESRV_BEGIN: OnBegin(msg); break;
        case LIBMSG_ONLINESRV_ADDROW:
        case LIBMSG_ONLINESRV_UPDATEROW:
        case LIBMSG_ONLINESRV_DELETEROW: OnRow(msg); break;
        case LIBMSG_ONLINESRV_SYNCHRONIZED:
        case LIBMSG_ONLINESRV_ERROR:
        case LIBMSG_ONLINESRV_REPLBEGIN:
        case LIBMSG_ONLINESRV_REPLEND: OnNotice(msg); break;
        default: break;  // 0x8614 and every other code: nothing
    }
}

void ConnectionRegistry::ServerAnswers() {
    ScopedLock lock(lock_);
    const uint32_t now = vesk_tick_count();
    // Walked as a copy, so a change to the list during a call cannot invalidate the iteration, and
    // each connection stays alive until its turn.
    for (const std::shared_ptr<DSDataSource>& c : std::vector(list_))
        c->OnServerAnswers(now);
}

void ConnectionRegistry::OnBegin(CommServMsg* msg) {
    uint32_t id = 0, count = 0;
    const char* format = nullptr;
    if (!CommServMsgParse(msg, "44c", &id, &count, &format)) {
        vesk_report("ProcessBegin: cannot parse");
        return;
    }
    std::shared_ptr<DSDataSource> c = Receiver(msg, id);
    if (c == nullptr) return;
    // The local c keeps the object alive through the events below, even when the host closes the
    // connection inside one of them.
    if (!c->OnServerHolds()) return;
    // The host may have closed or reopened the connection from inside the opened event.
    if (!c->Takes(id)) return;
    c->resnapshot_ = false;
    vesk_clear_error();
    c->OnBegin();
    // The host may have closed or reopened the connection from inside the event.
    if (c->Takes(id)) c->OnFormat(count, format);
}

void ConnectionRegistry::OnRow(CommServMsg* msg) {
    RowReader row(msg);
    uint32_t id = 0;
    // Only the id is read at first, so a row for an unknown connection is dropped before the rest
    // of it is parsed.
    if (!row.ReadConnectionId(&id)) return;
    std::shared_ptr<DSDataSource> c = Lookup(id);
    if (c == nullptr) {
        vesk_clear_error();
        return;
    }
    // The lock is held throughout, so Receiver finds the same connection again; what it adds is
    // the check of the sender.
    if ((c = Receiver(msg, id)) == nullptr || !c->Delivers()) return;
    if (!row.PreParse()) return;
    vesk_clear_error();
    switch (msg->code) {
        case LIBMSG_ONLINESRV_ADDROW: c->OnAddRow(row); break;
        case LIBMSG_ONLINESRV_UPDATEROW: c->OnUpdateRow(row); break;
        default: c->OnDeleteRow(row); break;
    }
}

void ConnectionRegistry::OnNotice(CommServMsg* msg) {
    uint32_t id = 0;
    const char* text = nullptr;
    const bool is_error = msg->code == LIBMSG_ONLINESRV_ERROR;
    // The formats differ because only ERROR carries a text after the id; for the other three codes
    // text stays null and is not used.
    const bool parsed = is_error ? CommServMsgParse(msg, "4c", &id, &text) != 0
                                 : CommServMsgParse(msg, "4", &id) != 0;
    if (!parsed) {
        switch (msg->code) {
            case LIBMSG_ONLINESRV_SYNCHRONIZED: vesk_report("ProcessSychronized: cannot parse"); break;
            case LIBMSG_ONLINESRV_ERROR: vesk_report("ProcessError: cannot parse"); break;
            case LIBMSG_ONLINESRV_REPLBEGIN: vesk_report("ProcessReplBegin: cannot parse"); break;
            default: vesk_report("ProcessReplEnd: cannot parse"); break;
        }
        return;
    }
    std::shared_ptr<DSDataSource> c = Receiver(msg, id);
    // An error answers a request; the others belong to a subscription's flow of changes.
    if (c == nullptr || (!is_error && !c->Delivers())) return;
    switch (msg->code) {
        case LIBMSG_ONLINESRV_SYNCHRONIZED:
            vesk_clear_error();
            c->OnSynchronized();
            break;
        case LIBMSG_ONLINESRV_ERROR:
            vesk_clear_error();
            c->OnError(text);
            break;
        case LIBMSG_ONLINESRV_REPLBEGIN: c->OnReplBegin(); break;
        // Dispatch passes only four codes to this method, so the default is REPLEND.
        default: c->OnReplEnd(); break;
    }
}
