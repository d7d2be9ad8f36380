// The connection side of the online service: the requests, the connection map and the addresses
// that opened connections, the firm rule, the alert and the transaction events.
#include <cstdarg>
#include <cstdio>
#include <set>
#include <utility>

#include "common/channel/channel_watch.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/trace.h"
#include "platform/carrow/record_holder.h"
#include "server/online/online.h"
#include "server/online/online_detail.h"
#include "server/repl/repl.h"
#include "server/repl/replc.h"

using online_detail::OutRecord;

// Set only by OpeningScope while online_on_open sends a new connection's snapshot, and read by
// RefreshAllConnection to pass over that connection. It does not own the object.
OnlineConnection* online_detail::g_opening = nullptr;

namespace {

// The connection map: sender address, then connection id.
using ConnectionKey = std::pair<std::string, uint32_t>;
// The map holds plain pointers but is the owner of each connection in it: whoever ends a
// connection deletes it, and the destructor takes the entry out. The same client may hold several
// connections as long as their ids differ.
std::map<ConnectionKey, OnlineConnection*> g_connections;
// Every address that ever registered a connection.
std::set<std::string> g_services;
int g_send_txn_events = 0;

constexpr size_t kTextMax = 255;

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut, because vsnprintf writes at most the buffer size including
// the terminator. Long table or column names therefore shorten an error text or a key, but never
// overrun the buffer.
std::string format_text(const char* format, ...) {
    char text[kTextMax + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The size test must come first: with a tail longer than the text the subtraction would wrap
    // around and compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Marks the connection whose snapshot its open request sends, for the time of that snapshot.
class OpeningScope {
  public:
    explicit OpeningScope(OnlineConnection* c) { online_detail::g_opening = c; }
    ~OpeningScope() { online_detail::g_opening = nullptr; }
    OpeningScope(const OpeningScope&) = delete;
    OpeningScope& operator=(const OpeningScope&) = delete;
};

}  // namespace

// Requests ---------------------------------------------------------------------------------------

bool online_on_record(CommServMsg* msg, CommServMsg* reply) {
    // False tells the caller that the record was not taken. The known codes give true even when
    // the request is then ignored, for example for a foreign firm.
    if (msg->msgClass == COMMSERV_CLASS_COMMAND) return false;
    switch (msg->code) {
        case LIBMSG_ONLINESRV_OPEN:
            online_on_open(msg, reply);
            return true;
        case LIBMSG_ONLINESRV_CLOSE:
            online_on_close(msg);
            return true;
        case LIBMSG_ONLINESRV_SCHEME:
            online_on_scheme(msg, reply);
            return true;
        default:
            return false;
    }
}

bool online_check_firm(const char* sender) {
    if (sender == nullptr || sender[0] == '\0') return false;
    std::string own = replc_get_loggedin_name();
    own = own.substr(0, own.find('@'));
    std::string theirs = std::string(sender).substr(0, kTextMax);
    const size_t at = theirs.find('@');
    theirs = theirs.substr(0, at != std::string::npos ? at : theirs.find('.'));
    // An empty firm is nobody's: a sender without one must not see a firm's rows, even when this
    // data server does not know its own firm yet.
    if (!theirs.empty() && own == theirs) return true;
    log_printf("ds: online request from '%s' ignored - foreign firm\n", sender);
    return false;
}

void online_on_open(CommServMsg* request, CommServMsg* reply) {
    // A foreign sender gets neither an answer nor an error record from here, only the log line
    // written by the check.
    if (!online_check_firm(request->address)) return;
    if (replc_in_long_trans()) {
        XTRACE("online: skipping open while in 'long' transaction");
        if (reply != nullptr) (void)CommServSetReplyError(reply, ONLINE_LONG_TRANS_ERROR);
        return;
    }
    {
        // The empty answer goes out before any work, so the waiting client is released first and
        // then receives BEGIN and the rows. From here on a failure can reach it only as an ERROR
        // record, no longer as a reply error.
        CarrowRecord empty;
        (void)CommServReplyMsg(request, &empty.msg);
    }
    auto c = std::make_unique<OnlineConnection>();
    std::string error = "undefined error";
    bool ok = c->Open(request, &error);
    if (ok) {
        // The scope covers the snapshot alone. It ends before SendSynchronized and before the
        // connection can be deleted, so g_opening never points to a dead object.
        OpeningScope opening(c.get());
        ok = c->SendSnapshot();
    }
    if (ok) {
        c->SendSynchronized();
        // A snapshot-only connection is deleted here, which also detaches it from its table, so it
        // gets no later changes.
        if (c->mode() == ONLINE_MODE_SNAPSHOT_ONLY) c.reset();
        else (void)c.release();  // owned by the connection map from now on
    } else {
        // The connection is still held by the unique_ptr here, so it is destroyed on return, after
        // its error has been sent.
        c->SendError(error.c_str());
    }
}

void online_on_close(CommServMsg* request) {
    if (!online_check_firm(request->address)) return;
    uint32_t id = 0;
    if (!CommServMsgParse(request, "4", &id)) {
        log_printf("online: cannot parse LIBMSG_ONLINESRV_CLOSE message\n");
        return;
    }
    XTRACE("online: close connection %d", id);
    // The address is part of the key, so a client can close only connections opened from its own
    // address. An unknown id does nothing.
    OnlineConnection::Remove(request->address, id);
}

// Connections ------------------------------------------------------------------------------------

bool OnlineConnection::Open(CommServMsg* request, std::string* error) {
    // The steps run from parsing through table, columns and index to the bounds, because the
    // bounds can be read only once the index is known. Each failure leaves its text in error and
    // returns before Register, so a half-built connection never enters the map or the table's
    // list.
    sender_ = request->address != nullptr ? request->address : "";
    uint8_t mode = 0;
    const char *table = nullptr, *fields = nullptr, *index_fields = nullptr;
    const char *lower = nullptr, *upper = nullptr;
    if (!CommServMsgParse(request, "41ccccc4", &id_, &mode, &table, &fields, &index_fields, &lower,
                          &upper, &options_)) {
        *error = "cannot parse message";
        return false;
    }
    mode_ = mode;
    table_ = table;
    fields_ = fields;
    index_fields_ = index_fields;
    lower_text_ = lower;
    upper_text_ = upper;
    XTRACE("online: open(%d|%d|%s|%s|%s|<%s|%s<|%x)", id_, mode_, table, fields, index_fields,
           lower, upper, options_);
    // This text, such as "F1.GUI3;7;orders", serves traces and Keys() only. The map looks
    // connections up by sender and id, without the table.
    key_ = format_text("%s;%d;%s", sender_.c_str(), static_cast<int>(id_), table);

    entry_ = online_find_table(table);
    if (entry_ == nullptr) {
        *error = format_text("unknown table '%s'", table);
        return false;
    }
    repl_table_ = entry_->repl_table();
    // No limit is set on the number of names. A name given twice is sent twice, and an empty list
    // gives rows with just the two ids.
    for (const std::string& name : online_detail::split_names(fields_, SIZE_MAX)) {
        const ColumnEntry* column = entry_->FindColumn(name);
        if (column == nullptr) {
            *error = format_text("table '%s': unknown column '%s'", table, name.c_str());
            return false;
        }
        columns_.push_back(column);
        if (column_count_ > 0) format_ += ",";
        format_ += column->TypeText();
        ++column_count_;
    }
    if (!SelectIndex()) {
        *error = format_text("table '%s': cannot find index for '%s'", table, index_fields);
        return false;
    }
    XTRACE("online(%s): index '%s' was selected for fields '%s'", key_.c_str(), index_->name,
           index_fields);
    if (!ParseBound(lower_text_, &lower_key_)) {
        *error = format_text("table '%s': incorrect recMin '%s'", table, lower);
        return false;
    }
    if (!ParseBound(upper_text_, &upper_key_)) {
        *error = format_text("table '%s': incorrect recMax '%s'", table, upper);
        return false;
    }
    // Register comes first since it may delete an older connection with the same sender and id,
    // which detaches itself from its own table.
    Register(this);
    entry_->Attach(this);
    return true;
}

OnlineConnection::~OnlineConnection() {
    // The entry is null if Open failed before or at the table lookup. After a later failure Detach
    // finds nothing to erase, which does no harm.
    if (entry_ != nullptr) entry_->Detach(this);
    Unregister(this);
}

void OnlineConnection::Register(OnlineConnection* c) {
    const ConnectionKey key{c->sender_, c->id_};
    // A client that opens an id again replaces its old connection, even if that one was for
    // another table. The old one must go before the new pointer is stored, since its destructor
    // erases the entry with this key.
    if (auto it = g_connections.find(key); it != g_connections.end()) {
        XTRACE("online(%s): connection already exists", c->key_.c_str());
        OnlineConnection* old = it->second;
        (void)ChannelWatch::Remove(old->sender_.c_str(), old);
        delete old;
    }
    ChannelWatch::Add(c->sender_.c_str(), RemoveByChannels, c);
    g_connections[key] = c;
    // The alert is raised once per address, so the test has to run before the address is inserted
    // below. "GUI3" itself and addresses ending in ".GUI3" raise none.
    if (c->sender_ != "GUI3" && !g_services.contains(c->sender_) && !ends_with(c->sender_, ".GUI3"))
        online_alert(0, "Service '%s' opened online connection", c->sender_.c_str());
    g_services.insert(c->sender_);
}

void OnlineConnection::Unregister(OnlineConnection* c) {
    (void)ChannelWatch::Remove(c->sender_.c_str(), c);
    auto it = g_connections.find(ConnectionKey{c->sender_, c->id_});
    // The pointer is compared as well as the key: a connection whose Open failed may share its key
    // with a live one, and destroying it must not drop the live entry.
    if (it != g_connections.end() && it->second == c) g_connections.erase(it);
}

void OnlineConnection::Remove(const std::string& sender, uint32_t id) {
    auto it = g_connections.find(ConnectionKey{sender, id});
    if (it != g_connections.end()) delete it->second;
}

void OnlineConnection::RemoveAll() {
    for (auto it = g_connections.begin(); it != g_connections.end();) {
        OnlineConnection* c = it->second;
        XTRACE("online(%s): removing all connections", c->key_.c_str());
        // Step on before the delete: the destructor erases this entry and would invalidate an
        // iterator still standing on it. Other iterators of a std::map stay valid.
        ++it;
        delete c;
    }
}

void OnlineConnection::RemoveByChannels(const char*, void* connection) {
    // The pointer is searched for in the map and not used directly, so one that is no longer
    // registered is ignored. The return right after the delete is needed, because the loop's
    // iterator is then invalid.
    for (auto& [key, c] : g_connections) {
        if (c == connection) {
            XTRACE("online(%s): removing connection by Channels", c->key_.c_str());
            delete c;
            return;
        }
    }
}

void OnlineConnection::RefreshAllConnection() {
    for (auto it = g_connections.begin(); it != g_connections.end();) {
        OnlineConnection* c = it->second;
        // The iterator moves on first because the connection may be deleted below, either after a
        // snapshot-only refresh or after a failure.
        ++it;
        // The connection being opened sends its own snapshot right after this begin, inside the
        // same transaction: refreshing it here would send it two snapshots and, were its mode 2
        // or this snapshot to fail, delete it under its open request.
        if (c == online_detail::g_opening) continue;
        if (c->SendSnapshot()) {
            c->SendSynchronized();
            if (c->mode_ == ONLINE_MODE_SNAPSHOT_ONLY) delete c;
        } else {
            log_printf("online(%s): cannot refresh connection\n", c->key_.c_str());
            c->SendError("undefined error in OnlineConnection::RefreshAllConnection");
            delete c;
        }
    }
}

size_t OnlineConnection::Count() {
    return g_connections.size();
}

std::vector<std::string> OnlineConnection::Keys() {
    std::vector<std::string> keys;
    for (const auto& [key, c] : g_connections)
        keys.push_back(c->key_);
    return keys;
}

// Alert and transaction events -------------------------------------------------------------------

void online_alert(int level, const char* format, ...) {
    char text[kTextMax + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The text is already cut to 255 characters, and only the low byte of level is sent, so 256
    // would arrive as 0.
    OutRecord out("ROOT.master", LIBMSG_ALERT, ONLINE_ALERT_PRIORITY);
    (void)CommServMsgCompose(out.msg(), "c1c", "online", static_cast<uint32_t>(level & 0xFF), text);
    out.post();
}

void online_read_options() {
    // The flag is cleared first, so a repeated read does not keep an earlier setting if the call
    // leaves the variable untouched.
    g_send_txn_events = 0;
    (void)ini_get_int(&g_send_txn_events, "online", "send_txn_events", 0);
}

void online_send_txn_event(uint16_t code) {
    if (g_send_txn_events == 0) return;
    // The loop goes over addresses, not connections: a client with three connections gets one
    // event, and one that has closed them all still gets it. The record has no body, only its
    // code.
    for (const std::string& address : g_services) {
        OutRecord out(address.c_str(), code, ONLINE_PRIORITY);
        out.post();
    }
}

void online_reset_services_for_test() {
    g_services.clear();
}
