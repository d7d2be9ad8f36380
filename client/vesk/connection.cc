/*
 * Keeps one subscription to a data server alive and passes its events to the host. Open registers
 * the connection and sends the request; SendStep sends it again, or probes the server first,
 * whenever the connection is in kToSend and its time has come. Answers come back through
 * on_answer, which finds the connection by id under the registry lock, and Accept moves it to
 * kOpen. A channel watch reports a lost server: OnLost marks the loss and RaiseLost tells the host
 * later. OnlineDS turns the resulting events into callback arrays.
 */
#include "client/vesk/connection.h"

#include <algorithm>
#include <mutex>

#include "client/vesk/dispatcher.h"
#include "client/vesk/library.h"
#include "client/vesk/registry.h"
#include "client/vesk/report.h"
#include "common/channel/channel_watch.h"
#include "platform/carrow/carrow.h"
#include "platform/carrow/record_holder.h"

namespace {

std::mutex login_lock;
std::string own_login;

void* watch_context(VESK_HANDLE handle) {
    return reinterpret_cast<void*>(handle);
}

// The watch on a connection's data server fired: the handle is the watch's context.
void on_server_gone(const char*, void* context) {
    // The watch holds only the handle, not a pointer, so one that fires after its connection has
    // gone finds nothing and does no harm.
    auto c = vesk_registry().Find(reinterpret_cast<VESK_HANDLE>(context));
    if (c != nullptr) c->OnLost();
}

// Carrow's answer to a request of a connection (its open request, or the probe of an unanswered
// one), handed to the connection's handler under the registry lock; the context is the
// connection id.
template <void (DSDataSource::*handle)(const CommServMsg* reply)>
void on_answer(CommServMsg* reply, void* context) {
    // The context carries the id itself, so no memory has to outlive the request. An answer for an
    // id no longer registered is dropped.
    const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    ConnectionRegistry& registry = vesk_registry();
    ScopedLock lock(registry.lock());
    auto c = registry.Lookup(id);
    if (c != nullptr) (c.get()->*handle)(reply);
}

}  // namespace

std::string vesk_own_login() {
    std::lock_guard guard(login_lock);
    return own_login;
}

void vesk_set_own_login(const char* login) {
    std::lock_guard guard(login_lock);
    own_login = login != nullptr ? login : "";
}

std::string vesk_resolve_address(const std::string& address) {
    if (address.empty() || address[0] != '.') return address;
    // An address starting with a point names a service of our own login: ".quotes" with login
    // "ALPHA" becomes "ALPHA.quotes". Other addresses are returned unchanged.
    return vesk_own_login() + address;
}

// DSDataSource ---------------------------------------------------------------------------------------

bool DSDataSource::Open(const char* address, uint32_t mode, const char* table, const char* fields,
                        const char* key, const char* min, const char* max, uint32_t option,
                        uint32_t id, const char* order_by) {
    ConnectionRegistry& registry = vesk_registry();
    address_ = address;
    mode_ = mode;
    table_ = table;
    fields_ = fields;
    key_ = key;
    min_ = min != nullptr ? min : "";
    max_ = max != nullptr ? max : "";
    order_by_ = order_by != nullptr ? order_by : "";
    option_ = option;
    CloseStep();
    // Id 0 asks for a fresh one. An id given by the caller is refused if it is still registered,
    // since answers are matched to connections by id.
    if (id == 0) id = registry.NextId();
    if (registry.Holds(id)) {
        vesk_report("connectionID %d is duplicated in DSDataSource::Open", static_cast<int>(id));
        return false;
    }
    registry.Register(shared_from_this(), id);
    vesk_clear_error();
    // Due at once: SendStep does nothing unless the state is kToSend and this time has been
    // reached, so both are set before the call. Open returns true even if this first send fails,
    // because the connection stays in kToSend for a later step.
    next_send_ = vesk_tick_count();
    unanswered_ = false;
    probing_ = false;
    pace_.reset();
    state_ = kToSend;
    SendStep(next_send_);
    return true;
}

void DSDataSource::SendStep(uint32_t now) {
    if (state_ != kToSend || !tick_reached(now, next_send_)) return;
    void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(id_));
    // The last request ended in an error, which does not tell whether the server received it. A
    // probe goes first, so that a request that did arrive is not simply repeated. One probe at a
    // time; if it cannot be sent, the next try waits for kResendDelay.
    if (unanswered_) {
        if (probing_) return;
        next_send_ = now + kResendDelay;
        probing_ =
            vesk_send_probe(address_.c_str(), on_answer<&DSDataSource::OnProbeAnswer>, context);
        return;
    }
    CarrowRecord request;
    if (!request.made()) return;
    CommServMsg* msg = &request.msg;
    msg->code = LIBMSG_ONLINESRV_OPEN;
    msg->priority = ONLINE_PRIORITY;
    // Leaving here does not move next_send_, so the next step tries again without a pause. Once
    // the message is composed, a failed send does wait for kResendDelay.
    if (!CommServSetMsgToAddress(msg, address_.c_str()) ||
        !CommServMsgCompose(msg, "41ccccc4c", id_, static_cast<uint8_t>(mode_), table_.c_str(),
                            fields_.c_str(), key_.c_str(), min_.c_str(), max_.c_str(), option_,
                            order_by_.c_str())) {
        return;
    }
    vesk_clear_error();
    next_send_ = now + kResendDelay;
    if (CommServAsynchSendMsg(msg, on_answer<&DSDataSource::OnOpenAnswer>, context)) {
        // Should the data server lose the network while it has the request, the subscription
        // it makes is dropped there at once: the watch tells.
        Watch();
        // This request was sent after the loss, so the server's word that it holds the
        // subscription counts again; see OnServerHolds.
        stale_ = false;
        state_ = kSent;
    }
}

void DSDataSource::CloseStep() {
    if (mode_ != 2 && state_ == kClosed) return;
    // Mode 2 sends no close message. For the others it is a best effort: whether or not it can be
    // sent, the watch is removed and the state becomes kClosed.
    if (mode_ != 2) {
        CarrowRecord close;
        if (close.made()) {
            close.msg.code = LIBMSG_ONLINESRV_CLOSE;
            close.msg.priority = ONLINE_PRIORITY;
            if (CommServSetMsgToAddress(&close.msg, address_.c_str()) &&
                CommServMsgCompose(&close.msg, "4", id_)) {
                CommServPostMsg(&close.msg);
            }
        }
    }
    if (state_ != kClosed && !watched_.empty()) {
        // Uses the address as it was resolved when the watch was added. Resolving it again could
        // give another one if the own login has changed since, and the watch would not be found.
        ChannelWatch::Remove(watched_.c_str(), watch_context(handle_));
        watched_.clear();
    }
    state_ = kClosed;
}

void DSDataSource::OnOpenAnswer(const CommServMsg* reply) {
    if (state_ != kSent) return;  // an answer to an earlier request of a reopened connection
    if (const char* error = CommServGetReplyError(reply); error != nullptr) {
        vesk_report("OnOpened: table=%s - error '%s'", table_.c_str(), error);
        // The pause is the longer of the fixed delay and what pace_ makes of the reply. With
        // unanswered_ set, the next SendStep sends a probe and not the request.
        next_send_ = vesk_tick_count() + std::max(kResendDelay, pace_.after(reply));
        unanswered_ = true;
        state_ = kToSend;
        return;
    }
    Accept();
}

void DSDataSource::OnProbeAnswer(const CommServMsg* reply) {
    probing_ = false;
    if (state_ != kToSend || !unanswered_) return;
    const uint32_t now = vesk_tick_count();
    const uint32_t pause = pace_.after(reply);
    if (CommServGetReplyError(reply) != nullptr) {
        next_send_ = now + std::max(kResendDelay, pause);
        return;
    }
    // The data server has dealt with everything sent before the probe: a request that reached
    // it has begun its snapshot by now, so this one is lost and goes again at once.
    unanswered_ = false;
    next_send_ = now;
    SendStep(now);
}

// The server reports that it holds this subscription. While stale_ is set that means the one from
// before the loss, so the answer is false. For a request still under way it stands in for the open
// answer; an answer arriving later finds the state no longer kSent and is ignored.
bool DSDataSource::OnServerHolds() {
    if (stale_) return false;
    if (deleted_ || (state_ != kToSend && state_ != kSent)) return true;
    unanswered_ = false;
    Accept();
    return true;
}

void DSDataSource::Accept() {
    vesk_clear_error();
    pace_.reset();
    Watch();
    state_ = kOpen;
    // Comes last, so the host's callback already sees an open connection with its watch in place.
    OnOpened();
}

void DSDataSource::Watch() {
    // The old watch goes first, since this runs both on sending and on acceptance and the
    // connection should hold just one.
    if (!watched_.empty()) ChannelWatch::Remove(watched_.c_str(), watch_context(handle_));
    watched_ = vesk_resolve_address(address_);
    ChannelWatch::Add(watched_.c_str(), on_server_gone, watch_context(handle_));
}

void DSDataSource::OnLost() {
    if (state_ == kClosed || deleted_) return;
    vesk_clear_error();
    resnapshot_ = true;
    stale_ = true;
    next_send_ = vesk_tick_count();
    // The exchange changes the state and learns in one step whether the subscription was open.
    // lost_ is set after it because RaiseLost takes that flag as the sign that lost_open_ is
    // ready.
    lost_open_ = state_.exchange(kToSend) == kOpen;
    lost_ = true;
}

void DSDataSource::OnServerAnswers(uint32_t now) {
    // Only a connection that lost its server is hurried along; a new one waiting for its first
    // answer keeps its own timing.
    if (state_ != kToSend || !resnapshot_) return;
    // A probe on its way may have gone before the data server was back, and fail: another goes.
    probing_ = false;
    pace_.reset();
    next_send_ = now;
    SendStep(now);
}

void DSDataSource::RaiseLost() {
    // Taking the flag with exchange gives at most one event for each loss. A request that was lost
    // before it opened raises none, as the host was never told of a connection.
    if (!lost_.exchange(false) || deleted_) return;
    // The request goes again once the data server answers a probe.
    unanswered_ = true;
    if (lost_open_) OnClosed();
}

void DSDataSource::Delete() {
    if (deleted_) return;
    // The order matters: the host is told while the connection is still registered, and the close
    // message needs id_ before it is set to 0. deleted_ makes a second call do nothing.
    if (state_ != kClosed) OnClosed();
    CloseStep();
    vesk_registry().Unregister(this);
    id_ = 0;
    deleted_ = true;
}

bool DSDataSource::IsFromServer(const CommServMsg* msg) const {
    if (msg->address == nullptr) return false;
    std::string_view sender(msg->address);
    if (address_.empty() || address_[0] != '.') return sender == address_;
    // ".service": the service of the login the record was delivered to.
    std::string_view to(msg->toAddress != nullptr ? msg->toAddress : "");
    std::string_view login = to.substr(0, to.find('.'));
    // With address ".quotes" and a record sent to "ALPHA.client", only the sender "ALPHA.quotes"
    // matches: 12 characters, 5 of login and 7 of address. The length test rules out anything
    // extra between or after the two parts.
    return !login.empty() && sender.size() == login.size() + address_.size() &&
           sender.substr(0, login.size()) == login && sender.substr(login.size()) == address_;
}

// OnlineDS -----------------------------------------------------------------------------------------

void OnlineDS::Raise(int32_t event) {
    const uintptr_t data[] = {handle(), 0};
    callback_->deliver(event, data);
}

void OnlineDS::OnError(const char* text) {
    const uintptr_t data[] = {handle(), reinterpret_cast<uintptr_t>(text), 0};
    callback_->deliver(VESK_EV_ERROR, data);
}

void OnlineDS::OnBegin() {
    Raise(VESK_EV_BEGIN);
}

void OnlineDS::OnFormat(uint32_t count, const char* format) {
    // The host gets the number of columns kept, which may be smaller than announced, so that it
    // agrees with the texts in each row event.
    count = online_parse_format(columns_, count, format);
    const uintptr_t data[] = {handle(), count, reinterpret_cast<uintptr_t>(format), 0};
    callback_->deliver(VESK_EV_FORMAT, data);
}

void OnlineDS::RaiseRow(int32_t event, RowReader& row) {
    // Room for the handle, the record id, 253 texts and the closing 0. online_parse_format never
    // keeps more columns than that, so the loop needs no check.
    uintptr_t data[kMaxRowColumns + 3];
    size_t n = 0;
    data[n++] = handle();
    // PreParse must have succeeded before this, as it sets the record id and leaves the cursor at
    // the first column.
    data[n++] = row.record_id();
    // Read once for the row, so that all its texts have the same form even if the setting changes
    // meanwhile.
    const bool wide = vesk_library().wide_text.load(std::memory_order_relaxed);
    for (OnlineColumn& column : columns_) {
        // A column without text puts a null here, so the host must go by the count from the format
        // event and not stop at the first null.
        data[n++] = reinterpret_cast<uintptr_t>(column.Read(row, wide));
    }
    data[n] = 0;
    callback_->deliver(event, data);
}

void OnlineDS::OnAddRow(RowReader& row) {
    RaiseRow(VESK_EV_ADD_ROW, row);
}
void OnlineDS::OnUpdateRow(RowReader& row) {
    RaiseRow(VESK_EV_UPDATE_ROW, row);
}
void OnlineDS::OnDeleteRow(RowReader& row) {
    RaiseRow(VESK_EV_DELETE_ROW, row);
}
void OnlineDS::OnSynchronized() {
    Raise(VESK_EV_SYNCHRONIZED);
}
void OnlineDS::OnOpened() {
    Raise(VESK_EV_CONNECTED);
}
void OnlineDS::OnClosed() {
    Raise(VESK_EV_DISCONNECTED);
}
void OnlineDS::OnReplBegin() {
    Raise(VESK_EV_REPL_BEGIN);
}
void OnlineDS::OnReplEnd() {
    Raise(VESK_EV_REPL_END);
}
