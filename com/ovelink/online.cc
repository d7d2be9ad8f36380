/*
 * Subscribes to one table through the vesk library and turns the library's callbacks into COM
 * events, keeping a recordset in step with the rows. Open stores its arguments as properties,
 * checks them against the scheme, takes a handle, enters the object in the online map and opens
 * the connection on a worker thread. Callbacks arrive at OnlineCallback, which updates the
 * recordset before it fires the matching event. Close undoes Open's steps; a nonzero handle_ marks
 * the object as open between the two.
 */
#include "com/ovelink/online.h"

#include <cstring>

#include "client/vesk/connection.h"
#include "client/vesk/vesk.h"
#include "com/ovelink/online_map.h"
#include "com/ovelink/row_array.h"
#include "platform/com/token_table.h"

namespace {

constexpr int32_t kKeepStored = -1;  // VESK_CTYPE_EMPTY, VESK_SORT_EMPTY

// SysStringLen gives 0 for null, so a null text and a zero-length one both count as empty.
bool empty(BSTR text) { return SysStringLen(text) == 0; }

// A BSTR field as 8-bit text for the library; null stays null.
struct AnsiText {
    explicit AnsiText(const Bstr& text) : null(text.get() == nullptr), value(bstr_to_ansi(text.get())) {}
    const char* c_str() const { return null ? nullptr : value.c_str(); }
    bool null;
    std::string value;
};

// A scheme record's fixed-size name as text.
std::string_view record_name(const char* name, size_t size) {
    // strnlen stops at the field's end, so a name that fills the field without a terminator is
    // read whole.
    return std::string_view(name, strnlen(name, size));
}

// The scheme read by the library, handed back when the holder goes.
struct SchemeHolder {
    ~SchemeHolder() {
        if (scheme) veskCloseScheme(scheme);
    }
    TableScheme* scheme = nullptr;
};

}  // namespace

HRESULT COnline_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<COnline>(module, outer, iid, out);
}

std::span<const InterfaceEntry> COnline::interface_table() {
    static const InterfaceEntry table[] = {
        com_entry<COnline, IOnline>(), com_entry<COnline, IDispatch, IOnline>(),
        com_entry<COnline, ISupportErrorInfo>(), com_entry<COnline, IConnectionPointContainer>()};
    return table;
}

HRESULT COnline::final_construct() {
    // An object inside an aggregate is reached by nobody's callback: its events are dropped.
    if (!outer()) home_ = com_current_apartment();
    return S_OK;
}

COnline::~COnline() {
    // The timer's callback holds a plain this pointer, so the timer stops before anything else is
    // taken down. The event sinks go last, because Close can still raise events.
    timer_.stop();
    VARIANT_BOOL closed;
    Close(0, &closed);
    main_.reset();
    filter_.reset();
    events_.clear();
}

HRESULT COnline::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
    ConnectionPoint* points[] = {&events_};
    return com_find_connection_point(points, iid, out);
}

HRESULT COnline::InterfaceSupportsErrorInfo(const IID& iid) {
    return iid == IOnline::iid ? S_OK : S_FALSE;
}

void COnline::property_changed(const char16_t* name) {
    Bstr text{std::u16string_view(name)};
    fire__IOnlineEvents_PropertyChanged(events_, text.get());
}

void COnline::fire_error(int32_t id, std::u16string_view text) {
    Bstr description(text);
    fire__IOnlineEvents_Error(events_, id, description.get());
}

HRESULT COnline::put_text(Bstr& field, BSTR value, const char16_t* name) {
    // A null value is stored as null, not as an empty text, and AnsiText later passes that null on
    // to the library. The event fires even when the value has not changed.
    field = value ? Bstr(bstr_view(value)) : Bstr();
    property_changed(name);
    return S_OK;
}

// Properties ---------------------------------------------------------------------------------

#define ONLINE_NUMBER_PROPERTY(Name, field)                   \
    HRESULT COnline::get_##Name(int32_t* pVal) {              \
        if (!pVal) return E_POINTER;                          \
        *pVal = field;                                        \
        return S_OK;                                          \
    }                                                         \
    HRESULT COnline::put_##Name(int32_t pVal) {               \
        field = pVal;                                         \
        property_changed(u## #Name);                          \
        return S_OK;                                          \
    }
// The getter returns a copy that the caller frees. The u## #Name part turns the property's name
// into a UTF-16 literal, so TableName is announced as u"TableName".
#define ONLINE_TEXT_PROPERTY(Name, field)                     \
    HRESULT COnline::get_##Name(BSTR* pVal) {                 \
        if (!pVal) return E_POINTER;                          \
        *pVal = SysCopyString(field.get());                               \
        return S_OK;                                          \
    }                                                         \
    HRESULT COnline::put_##Name(BSTR pVal) { return put_text(field, pVal, u## #Name); }

ONLINE_NUMBER_PROPERTY(ConnectionType, connection_type_)
ONLINE_NUMBER_PROPERTY(Sort, sort_)
ONLINE_NUMBER_PROPERTY(MaxRecords, max_records_)
ONLINE_TEXT_PROPERTY(TableName, table_name_)
ONLINE_TEXT_PROPERTY(FieldNames, field_names_)
ONLINE_TEXT_PROPERTY(KeyField, key_field_)
ONLINE_TEXT_PROPERTY(FilterMin, filter_min_)
ONLINE_TEXT_PROPERTY(FilterMax, filter_max_)
ONLINE_TEXT_PROPERTY(SortClause, sort_clause_)
ONLINE_TEXT_PROPERTY(FilterClause, filter_clause_)

HRESULT COnline::get_Interval(int32_t* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = timer_.interval();
    return S_OK;
}

HRESULT COnline::put_Interval(int32_t pVal) {
    // Ticks are tied to the apartment of the caller that sets the interval, not to home_. The
    // lambda does not keep the object alive, so the destructor has to stop the timer.
    timer_.set(pVal, com_current_apartment(), [this] { OnTimer(); });
    property_changed(u"Interval");
    return S_OK;
}

HRESULT COnline::get_OnlineDO(IOnlineDO** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = online_do_;
    // The caller receives its own reference and must release it.
    if (online_do_) online_do_->AddRef();
    return S_OK;
}

HRESULT COnline::put_OnlineDO(IOnlineDO* pVal) {
    online_do_ = pVal;
    return S_OK;
}

HRESULT COnline::OnTimer() {
    fire__IOnlineEvents_OnTimer(events_);
    return S_OK;
}

// Open and Close -----------------------------------------------------------------------------

HRESULT COnline::Open(int32_t ConnectionType, BSTR TableName, BSTR FieldNames, BSTR KeyField,
                      BSTR FilterMin, BSTR FilterMax, int32_t Sort, int32_t* pRes) {
    if (!pRes) return E_POINTER;
    *pRes = 0;
    // A second Open changes no property and returns S_OK with *pRes still 0; Close has to come
    // first.
    if (handle_ != 0) return S_OK;
    HRESULT h = S_OK;
    // An argument of -1 or an empty text keeps the stored property. Other arguments go through the
    // put methods, so each raises PropertyChanged, and they stay stored even if Open fails further
    // down.
    if (ConnectionType != kKeepStored) h = put_ConnectionType(ConnectionType);
    if (SUCCEEDED(h) && !empty(TableName)) h = put_TableName(TableName);
    if (SUCCEEDED(h) && !empty(FieldNames)) h = put_FieldNames(FieldNames);
    if (SUCCEEDED(h) && !empty(KeyField)) h = put_KeyField(KeyField);
    if (SUCCEEDED(h) && !empty(FilterMin)) h = put_FilterMin(FilterMin);
    if (SUCCEEDED(h) && !empty(FilterMax)) h = put_FilterMax(FilterMax);
    if (SUCCEEDED(h) && Sort != kKeepStored) h = put_Sort(Sort);
    if (FAILED(h)) return h;
    if (empty(table_name_.get()) || empty(field_names_.get()) || empty(key_field_.get())) {
        std::u16string source = u"Online", description = u"Unknown Error";
        com_load_string(dabrix_strings, 102, &source);
        com_load_string(dabrix_strings, 1002, &description);
        return com_report_error(source, IOnline::iid, description, E_FAIL, {u"Dabrix.hlp", 1});
    }
    // The check above guarantees at least one character. The first one decides alone, so "*,A"
    // also selects all columns.
    const bool all = field_names_.view()[0] == u'*';

    SchemeHolder scheme;
    com_pumped_worker_call([&] {
        scheme.scheme = veskOpenScheme();
        return 0u;
    });
    // No handle has been taken yet, so this and the next two early returns have no connection to
    // undo; SchemeHolder closes a scheme that was read.
    if (!scheme.scheme) return S_FALSE;
    const std::string table_name = bstr_to_ansi(table_name_.get());
    DSTable* table = nullptr;
    for (uint32_t i = 0; !table && i < scheme.scheme->tablesCount; ++i) {
        DSTable* t = veskGetTable(scheme.scheme, static_cast<int32_t>(i));
        if (t && record_name(t->name, sizeof t->name) == table_name) table = t;
    }
    if (!table) return S_FALSE;
    h = build_column_texts(all, table);
    if (h != S_OK) return h;

    handle_ = static_cast<uint32_t>(veskGetNextConnectionID());
    if (handle_ == 0) return S_OK;
    // The object enters the map before the connection opens, so callbacks that arrive during the
    // opening call can already find it.
    online_map_insert(handle_, this, home_);
    // The texts are converted before the worker starts, so a put method dispatched during the wait
    // cannot change the strings the worker is reading.
    const AnsiText table_text(table_name_), fields(field_names_), key(key_field_), min(filter_min_),
        max(filter_max_);
    const uint32_t handle = handle_;
    const uint32_t opened = com_pumped_worker_call([&] {
        return veskOpenConnectionEx(connection_type_, table_text.c_str(), fields.c_str(), key.c_str(),
                                    min.c_str(), max.c_str(), sort_, handle) != 0
                   ? 1u
                   : 0u;
    });
    // Close takes the object out of the map again and sets handle_ to 0, so a failed open reports
    // *pRes as 0 with S_OK.
    if (!opened) {
        VARIANT_BOOL closed;
        Close(0, &closed);
    }
    *pRes = static_cast<int32_t>(handle_);
    return S_OK;
}

// The column names (with "*") and the column format text of the subscription from the scheme's
// table. S_FALSE when a field names no column of the table: its values would be read by the next
// column's type.
HRESULT COnline::build_column_texts(bool all, void* table_record) {
    auto* table = static_cast<DSTable*>(table_record);
    std::string names, format;
    if (all) {
        for (uint32_t j = 0; j < table->columnsCount; ++j) {
            DSColumnDef* column = veskTableGetColumn(table, static_cast<int32_t>(j));
            if (!column) continue;
            names += record_name(column->name, sizeof column->name);
            format += record_name(column->type, sizeof column->type);
            // The comma goes between columns: A, B and C give "A,B,C", with their types in the
            // same order in format.
            if (j + 1 < table->columnsCount) {
                names += ',';
                format += ',';
            }
        }
        // This replaces the stored "*" with the full list, so the library receives explicit names,
        // and a later Open that keeps the stored fields takes the named branch below.
        HRESULT h = put_FieldNames(Bstr(bstr_from_ansi(names)).get());
        if (FAILED(h)) return h;
    } else {
        const std::string fields = bstr_to_ansi(field_names_.get());
        size_t start = 0;
        while (start < fields.size()) {
            // Without a further separator find_first_of returns npos, which min turns into the
            // text's end. For "ID, NAME" the tokens are "ID" (0 to 2), an empty one at 3, which is
            // skipped, and "NAME" (4 to 8).
            const size_t end = std::min(fields.find_first_of(" ,", start), fields.size());
            const std::string_view token(fields.data() + start, end - start);
            start = end + 1;
            if (token.empty()) continue;
            bool found = false;
            for (uint32_t j = 0; j < table->columnsCount; ++j) {
                DSColumnDef* column = veskTableGetColumn(table, static_cast<int32_t>(j));
                if (!column || record_name(column->name, sizeof column->name) != token) continue;
                format += record_name(column->type, sizeof column->type);
                // Types follow the order in which the fields were asked for, not the table's,
                // because row values are paired with them by position.
                format += ',';
                found = true;
            }
            if (!found) return S_FALSE;
        }
    }
    column_format_ = Bstr(bstr_from_ansi(format));
    return S_OK;
}

// The first argument is ignored. Closing an object that is not open succeeds with *pRes false.
HRESULT COnline::Close(int32_t, VARIANT_BOOL* pRes) {
    if (!pRes) return E_POINTER;
    *pRes = VARIANT_FALSE;
    if (handle_ == 0) return S_OK;
    // handle_ itself keeps its value during the wait, so an Open dispatched meanwhile returns
    // without starting a second subscription.
    const uintptr_t handle = handle_;
    // The worker waits for a delivering thread to let go, so that the Disconnected event arrives
    // while this call still dispatches events, before the object leaves the map.
    com_pumped_worker_call([handle] { return static_cast<uint32_t>(vesk_close_connection_waiting(handle)); });
    // Keeps the object alive to the end of this call when the map held its last reference.
    ComPtr<IOnline> self(static_cast<IOnline*>(this));
    online_map_erase(handle_);
    CloseRecordset();
    handle_ = 0;
    *pRes = VARIANT_TRUE;
    return S_OK;
}

// Events ------------------------------------------------------------------------------------

HRESULT COnline::OnlineCallback(uint32_t type, int32_t params) {
    // params is a token because a 32-bit integer cannot hold a 64-bit pointer. It stands for an
    // array that starts with the connection's id; what follows depends on the type: a text for an
    // error, a column count and format text for a format, a record number and the column values
    // for an added or updated row.
    const auto* data = static_cast<const uintptr_t*>(com_token_value(params));
    if (!data) return E_INVALIDARG;
    const int32_t id = static_cast<int32_t>(data[0]);
    switch (type) {
        case VESK_EV_ERROR: {
            Bstr text(bstr_from_ansi(data[1] ? reinterpret_cast<const char*>(data[1]) : ""));
            fire__IOnlineEvents_Error(events_, id, text.get());
            break;
        }
        case VESK_EV_BEGIN:
            // A recordset failure becomes an Error event and does not stop the event that follows;
            // the row and format cases work the same way.
            if (FAILED(AlterRecordset())) fire_error(id, u"Internal Error [AlterRecordset]");
            fire__IOnlineEvents_Clear(events_, id);
            break;
        case VESK_EV_FORMAT: {
            const std::string format = data[2] ? reinterpret_cast<const char*>(data[2]) : "";
            // The count is stored and the recordset rebuilt before Format fires, so a handler that
            // reads them sees the new layout. on_row uses this count for later rows.
            column_count_ = static_cast<int64_t>(data[1]);
            if (FAILED(FormatRecordset(format))) fire_error(id, u"Internal Error [FormatRecordset]");
            if (FAILED(OpenRecordset())) fire_error(id, u"Internal Error [OpenRecordset]");
            Bstr text(bstr_from_ansi(format));
            fire__IOnlineEvents_Format(events_, id, static_cast<int32_t>(data[1]), text.get());
            Bstr member{std::u16string_view(u"Online")};
            fire__IOnlineEvents_DataMemberChanged(events_, id, member.get());
            break;
        }
        case VESK_EV_ADD_ROW:
        case VESK_EV_UPDATE_ROW:
        case VESK_EV_DELETE_ROW: on_row(type, data); break;
        case VESK_EV_SYNCHRONIZED: fire__IOnlineEvents_Synchronized(events_, id); break;
        case VESK_EV_CONNECTED: fire__IOnlineEvents_Connected(events_, id); break;
        case VESK_EV_DISCONNECTED: fire__IOnlineEvents_Disconnected(events_, id); break;
        case VESK_EV_REPL_BEGIN: fire__IOnlineEvents_ReplBegin(events_, id); break;
        case VESK_EV_REPL_END: fire__IOnlineEvents_ReplEnd(events_, id); break;
        // An unknown type is reported to the event sinks, while the caller still gets S_OK.
        default: fire_error(id, u"Unknown Message Type"); break;
    }
    return S_OK;
}

// A row event: the recordset follows first, its failures as Error events, then the row's event.
void COnline::on_row(uint32_t type, const uintptr_t* data) {
    const int32_t id = static_cast<int32_t>(data[0]);
    const uint32_t record = static_cast<uint32_t>(data[1]);
    // A deletion carries no column values to convert, so it is finished before the row array is
    // built.
    if (type == VESK_EV_DELETE_ROW) {
        if (FAILED(DeleteRecordset(record))) fire_error(id, u"Internal Error [DeleteRecordset]");
        fire__IOnlineEvents_DeleteRow(events_, id, static_cast<int32_t>(record));
        return;
    }
    Variant row;
    const std::string format = bstr_to_ansi(column_format_.get());
    // A negative column_count_ means there is no usable count, so the items of the format text are
    // counted instead. With a count of 3 the values are data[2] to data[4], after the id and the
    // record number.
    const size_t count = column_count_ >= 0 ? static_cast<size_t>(column_count_) : online_list_items(format).size();
    online_row_array(data + 2, count, format, &row);
    // An update is a deletion followed by an insertion under the same record number. The new row
    // is added even if the deletion failed.
    if (type == VESK_EV_UPDATE_ROW && FAILED(DeleteRecordset(record)))
        fire_error(id, u"Internal Error [DeleteRecordset]");
    if (FAILED(AddRecordset(record, row))) fire_error(id, u"Internal Error [AddRecordset]");
    if (type == VESK_EV_ADD_ROW) {
        fire__IOnlineEvents_AddRow(events_, id, static_cast<int32_t>(record), row);
    } else {
        fire__IOnlineEvents_UpdateRow(events_, id, static_cast<int32_t>(record), row);
    }
}
