// The online service: client applications subscribe to one table each ("online connections"),
// receive a snapshot of a key range and then every row that replication adds, updates or
// deletes in it. OnlineConnection is one subscription, owned by the process-wide connection map
// (sender address, then connection id); TableEntry is one table offered online, made by the input
// glue (server/online/dx.h) with the table's replication input; ColumnEntry one of its columns.
// Everything runs on the engine's thread (the messaging callback thread while the service runs);
// the registries take no locks. The message bodies are written down in server/online/online_wire.h.
//
// Settings: [online] send_txn_events (0), read by online_read_options: non-zero sends every
// address that ever opened a connection the transaction events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/carrow/carrow.h"
#include "schema/schema.h"
#include "server/online/online_wire.h"

struct REPLTBL;
class OnlineConnection;

// One column of a table as the online service sees it.
class ColumnEntry {
  public:
    explicit ColumnEntry(const field_desc* field) : field_(field) {}
    const field_desc* field() const { return field_; }
    const char* name() const { return field_->name; }
    // "%c" (a, t), "%c%d" with the length (c, i, o, u, w, b), "%c%d.%d" with digits and scale
    // (d, s): for example "c30", "u4", "d12.2".
    std::string TypeText() const;
    // Appends the column's value of rec to body by the row value layout of online_wire.h
    // (nothing for a type letter without one): the bytes the layout codes write.
    void Compose(const void* rec, std::string* body) const;
    // Stores the value written as text into rec's column (bad values become zero or null).
    void SetFromText(void* rec, const char* text) const;

  private:
    const field_desc* field_;
};

// One table offered online: registered under its name in online_tables from construction to
// destruction. The connections in its list are not owned.
class TableEntry {
  public:
    explicit TableEntry(REPLTBL* table);
    ~TableEntry();
    TableEntry(const TableEntry&) = delete;
    TableEntry& operator=(const TableEntry&) = delete;

    REPLTBL* repl_table() const { return table_; }
    const table_desc* desc() const;
    const std::vector<ColumnEntry>& columns() const { return columns_; }
    // The column of that exact name, or null.
    const ColumnEntry* FindColumn(const std::string& name) const;

    // The connection list, in the order the connections were opened.
    void Attach(OnlineConnection* c);
    void Detach(OnlineConnection* c);
    size_t connection_count() const { return connections_.size(); }

    // The fan-out of the input glue: the matching operation of every connection, in list order.
    void OnAdd(const void* rec);
    void OnUpdate(const void* old_rec, const void* new_rec);
    void OnDelete(const void* rec);
    void OnReplBegin();
    void OnReplEnd();

  private:
    void Register();
    void Unregister();

    REPLTBL* table_;
    std::vector<OnlineConnection*> connections_;
    std::vector<ColumnEntry> columns_;
    std::map<std::string, size_t> by_name_;  // index into columns_
};

// The entry of the table of that exact name, or null.
TableEntry* online_find_table(const char* name);
// Calls fn with every entry in name order until it returns false; false then, else true.
bool online_for_each_table(bool (*fn)(TableEntry* entry, void* context), void* context);

// One subscription. Made by an open request; registered in the connection map by Open; deleted
// by whoever takes it out of the map (the destructor unregisters it and leaves its table).
class OnlineConnection {
  public:
    OnlineConnection() = default;
    ~OnlineConnection();
    OnlineConnection(const OnlineConnection&) = delete;
    OnlineConnection& operator=(const OnlineConnection&) = delete;

    // Reads the open request, finds the table, columns, index and bounds, and registers the
    // connection. False with the reason in *error (texts of online_wire.h); nothing registered.
    bool Open(CommServMsg* request, std::string* error);
    // Sends BEGIN and every row of the range inside one core transaction (its own when none is
    // open). False when the table could not be read.
    bool SendSnapshot();
    // SYNCHRONIZED, then REPLEND when the table's input has finished replicating.
    void SendSynchronized();
    void SendError(const char* text);
    void SendReplBegin();
    void SendReplEnd();

    // The change filters: the rows that enter, stay in or leave the range.
    void OnAdd(const void* rec);
    void OnUpdate(const void* old_rec, const void* new_rec);
    void OnDelete(const void* rec);

    // Whether rec lies in the range (both bounds inclusive). Requires a chosen index.
    bool InRange(const void* rec) const;

    const std::string& key() const { return key_; }
    const std::string& sender() const { return sender_; }
    uint32_t id() const { return id_; }
    uint32_t mode() const { return mode_; }
    uint32_t snapshot_rows() const { return snapshot_rows_; }

    // Adds the connection to the map (deleting one under the same key first), watches its
    // sender's address, and raises the first-connection alert.
    static void Register(OnlineConnection* c);
    // Stops watching the sender and takes the key out of the map when it maps to c.
    static void Unregister(OnlineConnection* c);
    // Deletes the sender's connection with that id, when there is one.
    static void Remove(const std::string& sender, uint32_t id);
    // Deletes every connection, in map order.
    static void RemoveAll();
    // The ChannelWatch callback: deletes the connection when it is still in the map.
    static void RemoveByChannels(const char* address, void* connection);
    // Sends every connection its snapshot again, in map order, inside the transaction that is
    // beginning; a connection whose snapshot fails gets ERROR and is deleted. The connection whose
    // own snapshot is being opened is passed over: its snapshot follows in the same transaction.
    static void RefreshAllConnection();

    // The number of connections and their keys in map order.
    static size_t Count();
    static std::vector<std::string> Keys();

  private:
    bool SelectIndex();
    bool ParseBound(const std::string& text, std::unique_ptr<uint8_t[]>* key);
    void SendBegin();
    void SendRow(uint16_t code, const void* rec);
    // Makes the row message's body for rec the body of msg (through row_, reused).
    void ComposeRow(const void* rec, CommServMsg* msg);
    void PostEmpty(uint16_t code);
    static int PostSnapshotRow(int32_t sequence, const void* rec, void* connection);

    std::string sender_;
    uint32_t id_ = 0;
    uint32_t mode_ = 0;
    std::string table_;
    std::string fields_;
    std::string index_fields_;
    std::string lower_text_, upper_text_;
    std::unique_ptr<uint8_t[]> lower_key_, upper_key_;
    uint32_t options_ = 0;
    std::string key_ = "uninitialized";
    TableEntry* entry_ = nullptr;
    REPLTBL* repl_table_ = nullptr;
    std::vector<const ColumnEntry*> columns_;
    int32_t index_number_ = -1;
    const index_desc* index_ = nullptr;
    uint32_t snapshot_rows_ = 0;
    uint32_t column_count_ = 0;
    std::string format_;
    std::string row_;  // the body of the row being sent, its buffer kept from row to row
    // The record that carries the snapshot's rows, reused for each (see SendSnapshot).
    CommServMsg* snapshot_out_ = nullptr;
};

// The records of the online protocol that the service consumes: OPEN, CLOSE and SCHEME (true);
// every other record (text commands included) false.
bool online_on_record(CommServMsg* msg, CommServMsg* reply);
void online_on_open(CommServMsg* request, CommServMsg* reply);
void online_on_close(CommServMsg* request);
// The scheme into reply; the request's body is not read, and no firm is checked.
void online_on_scheme(CommServMsg* request, CommServMsg* reply);

// The firm rule: the sender's firm (its address up to the first '@', else up to the first '.')
// must be this data server's (its login up to the first '@'). An empty firm belongs to nobody and
// is refused. A refusal with a sender logs "ds: online request from '%s' ignored - foreign firm".
bool online_check_firm(const char* sender);

// Posts LIBMSG_ALERT to "ROOT.master", priority 14: "online", the level, the text (at most 255).
void online_alert(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads [online] send_txn_events (default 0).
void online_read_options();
// With send_txn_events set, posts an empty record with code to every address that ever opened a
// connection, in address order.
void online_send_txn_event(uint16_t code);
// TEST ONLY: forgets the addresses that opened connections (the service never does).
void online_reset_services_for_test();
