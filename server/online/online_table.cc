// The data side of the online service: tables and columns offered online, the index and bounds
// of a connection, its snapshot, the change filters and the scheme.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bcd.h"
#include "common/byteorder.h"
#include "common/dt.h"
#include "common/layout.h"
#include "common/log.h"
#include "common/text.h"
#include "common/trace.h"
#include "server/cache/ctbl_ops.h"
#include "server/online/online.h"
#include "server/online/online_detail.h"
#include "server/repl/repl.h"

using online_detail::OutRecord;

namespace {

// Entries by table name, not owned: each TableEntry puts itself in when constructed and takes
// itself out when destroyed. The map's order by name is also the order of tables in the scheme
// answer.
std::map<std::string, TableEntry*> g_tables;

}  // namespace

std::vector<std::string> online_detail::split_names(const std::string& text, size_t limit) {
    // Separators in a row count as one, so "a, b;;c" gives a, b and c, and with a limit of 2 just
    // a and b. Names beyond the limit are dropped without notice.
    std::vector<std::string> names;
    constexpr const char* kSeparators = ",; \t";
    size_t at = text.find_first_not_of(kSeparators);
    while (at != std::string::npos && names.size() < limit) {
        const size_t end = text.find_first_of(kSeparators, at);
        // For the last name end is npos, and the huge count that results is cut by substr to the
        // rest of the text.
        names.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? end : text.find_first_not_of(kSeparators, end);
    }
    return names;
}

namespace {

using online_detail::split_names;

// The values of a bound: split at 0x01; two separators in a row give an empty value, a
// separator at the end none.
std::vector<std::string> split_bound(const std::string& text) {
    std::vector<std::string> values;
    size_t at = 0;
    // With S for the separator, "aSSb" gives "a", "" and "b". "aS" gives just "a", since the
    // position after the separator is already the end of the text. An empty text gives no values.
    while (at < text.size()) {
        const size_t end = text.find(ONLINE_BOUND_SEPARATOR, at);
        values.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return values;
}

// Compose and SetFromText both take the precision from here, so the number of bytes sent matches
// the number written into a bound.
bcd_prec prec_of(const field_desc* f) {
    return bcd_make_prec(f->len, f->scale, f->type == FIELD_S);
}

// A millisecond stop-watch for the snapshot's trace.
class OnlineTimer {
  public:
    // The steady clock is not moved by changes of the system time, so the elapsed time cannot turn
    // negative.
    OnlineTimer() : start_(std::chrono::steady_clock::now()) {}
    std::string Text(uint32_t rows) const {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
        const long long ms = elapsed;
        // Less than one millisecond counts as one, which avoids a division by zero: 500 rows in 0
        // ms show 500000 recs/sec, in 250 ms 2000. The LL constant makes the product 64-bit, so
        // large row counts do not overflow.
        const long long per_second = rows * 1000LL / (ms == 0 ? 1 : ms);
        char text[256];
        snprintf(text, sizeof text, "in %lld msec (%lld recs/sec)", ms, per_second);
        return text;
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

// ColumnEntry ------------------------------------------------------------------------------------

std::string ColumnEntry::TypeText() const {
    // These texts go out in BEGIN and in the scheme. The values in a row carry no type of their
    // own, so the bytes Compose writes must agree with the text given here.
    return field_typespec(*field_);
}

namespace {

// Appends the low width bytes of value, little-endian (layout codes "1", "2", "4").
void append_int(std::string* body, uint32_t value, size_t width) {
    // After the conversion the low byte comes first on any host, so the first width bytes are the
    // ones wanted: 0x0102 with width 2 gives 02 01. The width must not exceed 4.
    const uint32_t le = host_to_le32(value);
    body->append(reinterpret_cast<const char*>(&le), width);
}

// Appends the fields of layout with their arguments as the layout writes them.
void append_layout(std::string* body, const char* layout, ...) {
    layout_body field{};
    va_list args;
    va_start(args, layout);
    // If composing fails, nothing is appended. The layout body is freed in either case.
    if (layout_vcompose(&field, layout, args) == CORE_OK)
        body->append(reinterpret_cast<const char*>(field.data), field.length);
    va_end(args);
    layout_free(&field);
}

}  // namespace

void ColumnEntry::Compose(const void* rec, std::string* body) const {
    // Appends one value to the row, with no separator or length before it. The receiver finds the
    // next value only by knowing the type of this one, so changing the size of a case here shifts
    // everything after it.
    const uint8_t* at = static_cast<const uint8_t*>(rec) + field_->offset;
    switch (field_->type) {
        case FIELD_A:
            append_int(body, at[0], 1);
            break;
        case FIELD_C:
        case FIELD_W:  // the text and its terminator ("c")
            body->append(reinterpret_cast<const char*>(at),
                         strlen(reinterpret_cast<const char*>(at)) + 1);
            break;
        case FIELD_I:
        case FIELD_U:
            if (field_->len == 1 || field_->len == 2 || field_->len == 4) {
                uint32_t value = 0;
                // The bytes are copied rather than read through a cast, so the field's offset need
                // not be aligned for an integer.
                memcpy(&value, at, field_->len);
                append_int(body, value, field_->len);
            }
            break;
        case FIELD_D:
        case FIELD_S:
            // The packed digits go out unchanged, without conversion to text. Their count follows
            // from the field's precision alone and not from the value.
            body->append(reinterpret_cast<const char*>(at), bcd_size(prec_of(field_)));
            break;
        case FIELD_T: {  // "2111111"
            DATETIME dt;
            memcpy(&dt, at, sizeof dt);
            // Written part by part, so the 8 bytes sent, two for the year and one for each other
            // part, do not depend on how DATETIME is laid out in memory.
            append_int(body, dt.year, 2);
            for (uint32_t part : {dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.hundredths})
                append_int(body, part, 1);
            break;
        }
        case FIELD_O:
            append_layout(body, "o", reinterpret_cast<const char16_t*>(at));
            break;
        default:
            break;
    }
}

void ColumnEntry::SetFromText(void* rec, const char* text) const {
    // Fills one field of a bound's record from text. There is no result to test: text that does
    // not convert falls back to a default value, so ParseBound does not reject a bound for it.
    uint8_t* at = static_cast<uint8_t*>(rec) + field_->offset;
    switch (field_->type) {
        case FIELD_A:
            at[0] = static_cast<uint8_t>(text[0]);
            break;
        case FIELD_C:
        case FIELD_W:
            text_ncopy(reinterpret_cast<char*>(at), text, field_->size);
            break;
        case FIELD_I:
        case FIELD_U: {
            // atoi gives 0 for text that is not a number. The cast to unsigned keeps the bit
            // pattern of a negative value, so "-1" in a 2-byte field is stored as 0xFFFF.
            const uint32_t value = static_cast<uint32_t>(atoi(text));
            if (field_->len == 1) {
                at[0] = static_cast<uint8_t>(value);
            } else if (field_->len == 2) {
                const uint16_t v16 = static_cast<uint16_t>(value);
                memcpy(at, &v16, sizeof v16);
            } else if (field_->len == 4) {
                memcpy(at, &value, sizeof value);
            }
            break;
        }
        case FIELD_D:
        case FIELD_S:
            // Unreadable digits become zero instead of leaving whatever the failed conversion may
            // have written.
            if (bcd_from_text(at, prec_of(field_), text) != CORE_OK) bcd_zero(at, prec_of(field_));
            break;
        case FIELD_T: {
            DATETIME dt;
            // As with decimals, a text that is no date gives a cleared value, not an error.
            if (dt_from_text(&dt, text) != CORE_OK) dt_clear(&dt);
            memcpy(at, &dt, sizeof dt);
            break;
        }
        case FIELD_O:
            // The field is left as it was, which in a bound built by ParseBound means zero bytes.
            log_printf("DS error: Unicode fields aren't supported in filters\n");
            break;
        default:
            break;
    }
}

// TableEntry -------------------------------------------------------------------------------------

TableEntry::TableEntry(REPLTBL* table) : table_(table) {
    Register();
    // The field array ends at an entry with a null name.
    for (const field_desc* f = table->desc->fields; f->name != nullptr; ++f) {
        // The position is taken before the column is appended, so it is the index of the column
        // added next. Positions stay right while columns_ grows, where pointers might not. Only
        // this constructor adds columns, so the pointers FindColumn hands out later remain usable
        // for the life of the entry.
        by_name_.emplace(f->name, columns_.size());
        columns_.emplace_back(f);
    }
}

TableEntry::~TableEntry() {
    Unregister();
}

const table_desc* TableEntry::desc() const {
    return table_->desc;
}

void TableEntry::Register() {
    // A second entry for the same name replaces the first.
    g_tables[table_->desc->name] = this;
}

void TableEntry::Unregister() {
    auto it = g_tables.find(table_->desc->name);
    // An entry that was replaced under its name must not remove its successor, so the pointer is
    // checked too.
    if (it != g_tables.end() && it->second == this) g_tables.erase(it);
}

const ColumnEntry* TableEntry::FindColumn(const std::string& name) const {
    auto it = by_name_.find(name);
    return it != by_name_.end() ? &columns_[it->second] : nullptr;
}

void TableEntry::Attach(OnlineConnection* c) {
    connections_.push_back(c);
}

void TableEntry::Detach(OnlineConnection* c) {
    // Erasing a connection that was never attached does nothing. The destructor relies on this
    // when Open fails after the table was found.
    std::erase(connections_, c);
}

// The fan-outs walk a copy: nothing a filter does may change the list, but a copy keeps even
// that safe.
void TableEntry::OnAdd(const void* rec) {
    for (OnlineConnection* c : std::vector(connections_))
        c->OnAdd(rec);
}

void TableEntry::OnUpdate(const void* old_rec, const void* new_rec) {
    for (OnlineConnection* c : std::vector(connections_))
        c->OnUpdate(old_rec, new_rec);
}

void TableEntry::OnDelete(const void* rec) {
    for (OnlineConnection* c : std::vector(connections_))
        c->OnDelete(rec);
}

void TableEntry::OnReplBegin() {
    // The begin and end of replication go to each attached connection without a range test, since
    // they concern the table and not a row.
    for (OnlineConnection* c : std::vector(connections_))
        c->SendReplBegin();
}

void TableEntry::OnReplEnd() {
    for (OnlineConnection* c : std::vector(connections_))
        c->SendReplEnd();
}

TableEntry* online_find_table(const char* name) {
    // A null name is looked up as an empty text, because a std::string must not be built from a
    // null pointer.
    auto it = g_tables.find(name != nullptr ? name : "");
    return it != g_tables.end() ? it->second : nullptr;
}

bool online_for_each_table(bool (*fn)(TableEntry* entry, void* context), void* context) {
    // Visits tables in name order and stops at the first false, which is also the result. The
    // callback must not destroy the entry it is given: that would erase the map element the loop
    // stands on.
    for (auto& [name, entry] : g_tables) {
        if (!fn(entry, context)) return false;
    }
    return true;
}

// OnlineConnection: index, bounds, range ---------------------------------------------------------

bool OnlineConnection::SelectIndex() {
    const std::vector<std::string> names = split_names(index_fields_, INDEX_MAX_COLUMNS);
    if (names.empty()) return false;
    const table_desc* desc = entry_->desc();
    // The index must have exactly the listed fields in the listed order. For an index on (a, b),
    // "a,b" matches. "a" fails at the second column, "b,a" at the first, and "a,b,c" at the final
    // count. If several indexes fit, the first one is taken.
    for (int32_t i = 0; desc->indexes[i].name != nullptr; ++i) {
        const index_desc& index = desc->indexes[i];
        size_t n = 0;
        bool match = true;
        // A negative field number ends an index that has fewer than INDEX_MAX_COLUMNS columns, and
        // a full one has no end mark, so both tests are needed.
        for (; n < INDEX_MAX_COLUMNS && index.fields[n] >= 0; ++n) {
            if (n >= names.size() || names[n] != desc->fields[index.fields[n]].name) {
                match = false;
                break;
            }
        }
        if (match && n == names.size()) {
            index_number_ = i;
            index_ = &index;
            return true;
        }
    }
    return false;
}

bool OnlineConnection::ParseBound(const std::string& text, std::unique_ptr<uint8_t[]>* key) {
    key->reset();
    // An empty text leaves the key null, which InRange and the snapshot treat as an open end.
    if (text.empty()) return true;
    const table_desc* desc = entry_->desc();
    // The bound is a whole record, not a packed key, because key_compare is also given table
    // records and both sides must have the same layout. Fields outside the index stay zero.
    auto rec = std::make_unique<uint8_t[]>(desc->rec_size);  // zero-filled
    const std::vector<std::string> values = split_bound(text);
    size_t n = 0;
    for (; n < INDEX_MAX_COLUMNS && index_->fields[n] >= 0; ++n) {
        // Each index column needs a value: for a two-column index one value fails, and a third is
        // ignored. The key is stored only at the end, so after a failure it stays null.
        if (n >= values.size()) return false;
        const ColumnEntry* column = entry_->FindColumn(desc->fields[index_->fields[n]].name);
        column->SetFromText(rec.get(), values[n].c_str());
    }
    *key = std::move(rec);
    return true;
}

bool OnlineConnection::InRange(const void* rec) const {
    // Both ends are inclusive: with bounds 10 and 20, the keys 10 and 20 are in, 9 and 21 are out.
    // Without bounds each record is in range.
    if (lower_key_ && index_->key_compare(lower_key_.get(), rec) > 0) return false;
    if (upper_key_ && index_->key_compare(rec, upper_key_.get()) > 0) return false;
    return true;
}

// OnlineConnection: messages ---------------------------------------------------------------------

void OnlineConnection::SendBegin() {
    OutRecord out(sender_.c_str(), LIBMSG_ONLINESRV_BEGIN, ONLINE_PRIORITY);
    (void)CommServMsgCompose(out.msg(), "44c", id_, column_count_, format_.c_str());
    out.post();
}

void OnlineConnection::PostEmpty(uint16_t code) {
    OutRecord out(sender_.c_str(), code, ONLINE_PRIORITY);
    (void)CommServMsgCompose(out.msg(), "4", id_);
    out.post();
}

void OnlineConnection::SendSynchronized() {
    PostEmpty(LIBMSG_ONLINESRV_SYNCHRONIZED);
    // A client that connects after the table's replication input was completed has missed the
    // REPLEND sent at that time, so it gets one now, after SYNCHRONIZED.
    const REPLINPUT* input = repl_table_->input.get();
    if (input != nullptr && input->state == REPLINPUT_COMPLETE) SendReplEnd();
}

void OnlineConnection::SendError(const char* text) {
    OutRecord out(sender_.c_str(), LIBMSG_ONLINESRV_ERROR, ONLINE_PRIORITY);
    (void)CommServMsgCompose(out.msg(), "4c", id_, text);
    out.post();
}

void OnlineConnection::SendReplBegin() {
    PostEmpty(LIBMSG_ONLINESRV_REPLBEGIN);
}

void OnlineConnection::SendReplEnd() {
    PostEmpty(LIBMSG_ONLINESRV_REPLEND);
}

void OnlineConnection::ComposeRow(const void* rec, CommServMsg* msg) {
    uint32_t rec_id;
    // A record starts with its 4-byte id, which is how a client can match an update or delete to a
    // row it already has.
    memcpy(&rec_id, rec, sizeof rec_id);
    // The buffer is reused from row to row. Without the clear each row would also carry all
    // earlier ones.
    row_.clear();
    append_int(&row_, id_, 4);  // "44": the connection id and the record id
    append_int(&row_, rec_id, 4);
    for (const ColumnEntry* column : columns_)
        column->Compose(rec, &row_);
    (void)CommServSetMsgBody(msg, row_.data(), static_cast<uint32_t>(row_.size()));
}

void OnlineConnection::SendRow(uint16_t code, const void* rec) {
    uint32_t id_rev[2];
    // The first 8 bytes of the record are read, but the second number goes only into the trace;
    // the client receives just the first.
    memcpy(id_rev, rec, sizeof id_rev);
    const char* what = code == LIBMSG_ONLINESRV_ADDROW       ? "added"
                       : code == LIBMSG_ONLINESRV_UPDATEROW ? "updated"
                                                            : "deleted";
    XTRACE("online(%s): send %s(%d, %d)", key_.c_str(), what, id_rev[0], id_rev[1]);
    OutRecord out(sender_.c_str(), code, ONLINE_PRIORITY);
    ComposeRow(rec, out.msg());
    out.post();
}

int OnlineConnection::PostSnapshotRow(int32_t, const void* rec, void* connection) {
    // Called for each record of the enumeration. It relies on snapshot_out_, which is set only
    // while SendSnapshot runs. The result of posting is dropped, so an unreachable client does not
    // make the snapshot fail.
    auto* c = static_cast<OnlineConnection*>(connection);
    c->ComposeRow(rec, c->snapshot_out_);
    (void)CommServPostMsg(c->snapshot_out_);
    ++c->snapshot_rows_;
    return 1;
}

bool OnlineConnection::SendSnapshot() {
    OnlineTimer timer;
    // BEGIN precedes the rows because it carries the column types needed to read them. On a
    // refresh it is sent again, followed by the full set of rows.
    SendBegin();
    // One record carries every row: only its body changes from row to row.
    OutRecord out(sender_.c_str(), LIBMSG_ONLINESRV_ADDROW, ONLINE_PRIORITY);
    snapshot_out_ = out.msg();
    // A snapshot inside a running table transaction joins it and leaves its end to whoever began
    // it. Otherwise it opens its own, and only then may it commit or roll back below.
    const bool own = !repl_in_tbl_trans();
    if (own) repl_begintrans(REPL_TBL_QUEUE);
    snapshot_rows_ = 0;
    const uint32_t order = (options_ & ONLINE_OPTION_DESCENDING) ? CTBL_DESCENDING : 0;
    // The rows come in the order of the selected index, with the same bounds that InRange later
    // applies to changes, so the snapshot and the updates cover the same range.
    const core_result rc = ctbl_enum_recs(repl_table_->table, index_number_, lower_key_.get(),
                                          upper_key_.get(), order, PostSnapshotRow, this);
    // The record is a local of this method, so the pointer must not outlive the call.
    snapshot_out_ = nullptr;
    if (rc == CORE_OK) {
        XTRACE("online(%s): %d records posted in %s", key_.c_str(), snapshot_rows_,
               timer.Text(snapshot_rows_).c_str());
        if (own) repl_commit(REPL_TBL_QUEUE);
    } else {
        log_error(rc, "online(%s): cannot post records", key_.c_str());
        // BEGIN and some rows may already be with the client at this point. The false result makes
        // both callers send ERROR and drop the connection.
        if (own) repl_rollback(REPL_TBL_QUEUE);
    }
    return rc == CORE_OK;
}

// OnlineConnection: change filters ---------------------------------------------------------------

void OnlineConnection::OnAdd(const void* rec) {
    if (InRange(rec)) SendRow(LIBMSG_ONLINESRV_ADDROW, rec);
}

void OnlineConnection::OnDelete(const void* rec) {
    if (InRange(rec)) SendRow(LIBMSG_ONLINESRV_DELETEROW, rec);
}

void OnlineConnection::OnUpdate(const void* old_rec, const void* new_rec) {
    // A change may move a record across the bounds, so the client is told what happened to its own
    // view. With bounds 10 and 20, a key going from 12 to 15 is an update, from 15 to 25 a delete,
    // from 25 to 15 an add, and from 25 to 30 nothing.
    const bool was_in = InRange(old_rec);
    const bool is_in = InRange(new_rec);
    if (was_in && is_in) {
        SendRow(LIBMSG_ONLINESRV_UPDATEROW, new_rec);
    } else if (was_in) {
        // The old record is sent because it is the one the client holds; the new values lie
        // outside its range.
        SendRow(LIBMSG_ONLINESRV_DELETEROW, old_rec);
    } else if (is_in) {
        SendRow(LIBMSG_ONLINESRV_ADDROW, new_rec);
    }
}

// The scheme -------------------------------------------------------------------------------------

void online_on_scheme(CommServMsg*, CommServMsg* reply) {
    // The scheme travels only in the reply, so without one there is nothing to do.
    if (reply == nullptr) return;
    (void)CommServMsgBeginPartialCompose(reply);
    (void)CommServMsgPartialCompose(reply, "44", repl_cur_ver(),
                                    static_cast<uint32_t>(g_tables.size()));
    (void)online_for_each_table(
        [](TableEntry* entry, void* context) {
            auto* msg = static_cast<CommServMsg*>(context);
            (void)CommServMsgPartialCompose(msg, "c4", entry->desc()->name,
                                            static_cast<uint32_t>(entry->columns().size()));
            // The number of name and type pairs written here must equal the column count sent just
            // before, since the body has no other mark for where the next table starts.
            for (const ColumnEntry& column : entry->columns())
                (void)CommServMsgPartialCompose(msg, "cc", column.name(),
                                                column.TypeText().c_str());
            // Always continue: the table count has already been written, and stopping early would
            // leave the body with fewer tables than announced.
            return true;
        },
        reply);
    (void)CommServMsgEndPartialCompose(reply);
}

