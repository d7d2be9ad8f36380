// Table subscriptions ("connections") on the client side: DSDataSource, the connection to the
// data server with its open request, repetition and close, and OnlineDS, which turns the
// connection's messages into the host's events. Objects are shared: the handle table, the
// registry's map and any event being raised hold them, so a host that closes or reopens a
// connection from inside one of its events never leaves freed state behind. Every operation but
// the loss handler runs under the registry's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/vesk/columns.h"
#include "client/vesk/probe_pace.h"
#include "client/vesk/user_callback.h"
#include "client/vesk/vesk.h"
#include "server/online/online_wire.h"

// Delay before an unanswered or refused open request is sent again, in milliseconds. Before it
// goes, the data server must have answered a probe sent after the failure: a request that a
// busy data server still holds in its queue is not repeated behind it (each repetition would
// cost it a whole snapshot more); the probe is tried again after the same delay, or after the
// probes' longer pause while the server lets them time out (probe_pace.h). After a loss the
// probe goes at once, and again whenever the library hears the data server answer.
inline constexpr uint32_t kResendDelay = 10000;

class DSDataSource : public std::enable_shared_from_this<DSDataSource> {
  public:
    enum State : uint32_t { kClosed = 0, kToSend = 1, kSent = 2, kOpen = 3 };

    explicit DSDataSource(VESK_HANDLE handle) : handle_(handle) {}
    virtual ~DSDataSource() = default;
    DSDataSource(const DSDataSource&) = delete;
    DSDataSource& operator=(const DSDataSource&) = delete;

    virtual void OnError(const char*) {}
    virtual void OnBegin() = 0;
    virtual void OnFormat(uint32_t count, const char* format) = 0;
    virtual void OnAddRow(RowReader& row) = 0;
    virtual void OnUpdateRow(RowReader& row) = 0;
    virtual void OnDeleteRow(RowReader& row) = 0;
    virtual void OnSynchronized() = 0;
    virtual void OnOpened() {}
    virtual void OnClosed() {}
    virtual void OnReplBegin() {}
    virtual void OnReplEnd() {}

    // Opens the connection (closing it first when open) under id, or, for id 0, the registry's
    // next id, and sends the request at once. False after reporting a duplicated id: the
    // connection then stays closed with its previous registration. REQUIRES: the registry lock.
    bool Open(const char* address, uint32_t mode, const char* table, const char* fields,
              const char* key, const char* min, const char* max, uint32_t option, uint32_t id,
              const char* order_by);
    // Sends the open request when it is due. REQUIRES: the registry lock.
    void SendStep(uint32_t now);
    // Tells the data server that the connection ends and drops its watch; state 0.
    // REQUIRES: the registry lock.
    void CloseStep();
    // The data server accepted (no reply error) or refused the request, or it went unanswered.
    // REQUIRES: the registry lock.
    void OnOpenAnswer(const CommServMsg* reply);
    // The data server answered the probe sent before the request goes again (no reply error),
    // or did not. REQUIRES: the registry lock.
    void OnProbeAnswer(const CommServMsg* reply);
    // A snapshot of the connection begins to come from its data server. While the request waits
    // for its answer or to go again (the answer came too late), the server holds the connection:
    // it is open from now on and not asked for again. False when the snapshot is of a
    // subscription the data server dropped: it began before a loss after which no request went
    // (a data server that loses the network drops every subscription, and what it posted
    // meanwhile comes after it is back); the snapshot's rows are then dropped too.
    // REQUIRES: the registry lock.
    bool OnServerHolds();
    // The data server's address is gone (the watch, on from the time the request goes, fired):
    // the connection asks again as soon as the data server answers a probe (sent at once, then
    // after each delay), also when its request was still waiting for an answer, since the
    // server may have taken it before its loss. Until the new snapshot begins, what the data
    // server still sends for the old subscription is dropped: the host's table no longer
    // matches the server's, and only a snapshot mends it. Runs inside the channel watch, without
    // the registry lock; the closing event of an open connection follows in RaiseLost, so that
    // a host reopening from inside that event never waits for the registry while the channel
    // watch is held.
    void OnLost();
    // The data server answers the library's probe again: a connection waiting after a loss sends
    // a probe now instead of after the delay, also when one is on its way. REQUIRES: the registry
    // lock.
    void OnServerAnswers(uint32_t now);
    // Raises the closing event of a loss noted by OnLost, once, and lets the request go after a
    // probe. REQUIRES: the registry lock.
    void RaiseLost();
    // Raises the closing event, closes and unregisters; the object raises nothing afterwards.
    // REQUIRES: the registry lock.
    void Delete();

    // Whether msg was sent by this connection's data server.
    bool IsFromServer(const CommServMsg* msg) const;
    // Whether the connection still takes messages for id (not deleted, not reopened meanwhile).
    bool Takes(uint32_t id) const { return !deleted_ && id_ == id; }
    // Whether rows and notices of the subscription reach the host: not between a loss and the
    // beginning of the new snapshot.
    bool Delivers() const { return !resnapshot_.load(); }

    VESK_HANDLE handle() const { return handle_; }
    uint32_t state() const { return state_.load(); }

  private:
    friend class ConnectionRegistry;

    // The data server holds the connection: state open, the opened event.
    void Accept();
    // Watches the data server's address (again), for OnLost.
    void Watch();

    const VESK_HANDLE handle_;
    std::string address_;
    std::string watched_;  // the data server's full address while a watch is on it
    uint32_t mode_ = 1;
    std::string table_, fields_, key_, min_, max_, order_by_;
    uint32_t option_ = 0;
    std::atomic<uint32_t> state_{kClosed};
    uint32_t id_ = 0;
    std::atomic<uint32_t> next_send_{0};
    std::atomic<bool> deleted_{false};
    std::atomic<bool> lost_{false};  // OnLost noted a loss that RaiseLost has still to handle
    std::atomic<bool> lost_open_{false};  // ... of an open connection: its closing event is due
    std::atomic<bool> stale_{false};  // since a loss until the next request: the server's
                                      // snapshots are of the subscription it dropped
    std::atomic<bool> resnapshot_{false};  // since a loss: rows and notices wait for a snapshot
    bool unanswered_ = false;        // the last request failed: a probe must be answered first
    bool probing_ = false;           // a probe is on its way
    ProbePace pace_;                 // of the probes while the data server lets them time out
};

class OnlineDS : public DSDataSource {
  public:
    OnlineDS(VESK_HANDLE handle, std::shared_ptr<UserCallback> callback)
        : DSDataSource(handle), callback_(std::move(callback)) {}

    void OnError(const char* text) override;
    void OnBegin() override;
    void OnFormat(uint32_t count, const char* format) override;
    void OnAddRow(RowReader& row) override;
    void OnUpdateRow(RowReader& row) override;
    void OnDeleteRow(RowReader& row) override;
    void OnSynchronized() override;
    void OnOpened() override;
    void OnClosed() override;
    void OnReplBegin() override;
    void OnReplEnd() override;

  private:
    void Raise(int32_t event);
    void RaiseRow(int32_t event, RowReader& row);

    std::shared_ptr<UserCallback> callback_;
    std::vector<OnlineColumn> columns_;
};

// The full address of a service address: ".service" names the service of the own login.
std::string vesk_resolve_address(const std::string& address);
// The login the library is logged in as ("" before a login), and its replacement.
std::string vesk_own_login();
void vesk_set_own_login(const char* login);

// How long vesk_close_connection_waiting waits for the registry's lock.
inline constexpr int kCloseLockWaitMs = 2000;
// veskCloseConnection for a caller that may wait (a worker thread whose caller goes on dispatching
// events): waits up to kCloseLockWaitMs for the lock that a delivering thread holds, so that the
// delete and its Disconnected event happen before the return.
int vesk_close_connection_waiting(VESK_HANDLE handle);
