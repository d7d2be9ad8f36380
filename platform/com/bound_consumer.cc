/*
 * Follows one data member of a source and reads its rows as text. bind() registers the listener
 * and then rebind() walks from row position to row set to column information and creates an
 * accessor; a change notice runs rebind() again. A non-zero accessor_ marks the bound state, which
 * is stored only when every step has succeeded. read() depends on that accessor and on columns_
 * describing the same buffer layout.
 */
#include "platform/com/bound_consumer.h"

#include <cstring>

#include "platform/com/row_position.h"

CBoundConsumer::~CBoundConsumer() {
    unbind();
}

HRESULT CBoundConsumer::create(CBoundConsumer** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT h;
    ComPtr<DataSourceListener> listener = com_make<CBoundConsumer, DataSourceListener>(&h);
    if (listener) *out = static_cast<CBoundConsumer*>(listener.detach());
    return h;
}

std::span<const InterfaceEntry> CBoundConsumer::interface_table() {
    static const InterfaceEntry table[] = {com_entry<CBoundConsumer, DataSourceListener>()};
    return table;
}

HRESULT CBoundConsumer::bind(DataSource* source, std::u16string_view member) {
    if (!source) return E_POINTER;
    // Drops the earlier registration and rows first, so one consumer listens to one source at a
    // time.
    unbind();
    HRESULT h = source->addDataSourceListener(this);
    if (FAILED(h)) return h;
    source_ = ComPtr<DataSource>(source);
    member_ = member;
    return rebind();
}

void CBoundConsumer::unbind() {
    release_rows();
    // source_ is emptied before the call, so a change notice arriving during removal finds no
    // source and does nothing.
    if (source_) std::exchange(source_, {})->removeDataSourceListener(this);
}

void CBoundConsumer::release_rows() {
    if (accessor_) {
        // The accessor belongs to the row set, so it is released while rowset_ is still held.
        ComPtr<IAccessor> accessors = rowset_.as<IAccessor>();
        if (accessors) accessors->ReleaseAccessor(std::exchange(accessor_, 0), nullptr);
    }
    accessor_ = 0;
    columns_.clear();
    rowset_.reset();
    position_.reset();
}

HRESULT CBoundConsumer::rebind() {
    // The old rows go first, so a failure further down leaves the consumer unbound, not reading
    // stale rows.
    release_rows();
    Bstr member{std::u16string_view(member_)};
    ComPtr<IUnknown> position;
    HRESULT h = source_->getDataMember(member.get(), IID_IRowPosition, position.out());
    // From here each step runs only if h is still a success; the first failure falls through to
    // the single check below.
    ComPtr<IRowPosition> rows = SUCCEEDED(h) ? position.as<IRowPosition>(&h) : ComPtr<IRowPosition>();
    ComPtr<IUnknown> rowset;
    if (SUCCEEDED(h)) h = rows->GetRowset(IRowset::iid, rowset.out());
    ComPtr<IColumnsInfo> info = SUCCEEDED(h) ? rowset.as<IColumnsInfo>(&h) : ComPtr<IColumnsInfo>();
    ComPtr<IAccessor> accessors = SUCCEEDED(h) ? rowset.as<IAccessor>(&h) : ComPtr<IAccessor>();
    if (FAILED(h)) return h;

    DBORDINAL count = 0;
    DBCOLUMNINFO* columns = nullptr;
    char16_t* names = nullptr;
    h = info->GetColumnInfo(&count, &columns, &names);
    if (FAILED(h)) return h;
    // Every column but the bookmark, each value a VARIANT with its status.
    std::vector<DBBINDING> bindings;
    std::vector<std::string> column_names;
    for (DBORDINAL i = 0; i < count; ++i) {
        if (columns[i].dwFlags & DBCOLUMNFLAGS_ISBOOKMARK) continue;
        // Offsets count the bindings made, not i, so a skipped bookmark leaves no gap: with the
        // bookmark at i = 0, column i = 1 starts at 0 and column i = 2 one slot later. Each status
        // follows its VARIANT directly, and read() relies on the same layout.
        const DBBYTEOFFSET at = bindings.size() * (sizeof(VARIANT) + sizeof(DBSTATUS));
        bindings.push_back({columns[i].iOrdinal, at, 0, at + sizeof(VARIANT), DBPART_VALUE | DBPART_STATUS, 0,
                            DBTYPE_VARIANT});
        column_names.push_back(utf16_to_utf8(columns[i].pwszName ? columns[i].pwszName : u""));
    }
    // The names were copied as UTF-8 above; the column array and the name buffer are the caller's
    // to free.
    CoTaskMemFree(columns);
    CoTaskMemFree(names);
    HACCESSOR accessor = 0;
    h = accessors->CreateAccessor(DBACCESSOR_ROWDATA, bindings.size(), bindings.data(),
                                  bindings.size() * (sizeof(VARIANT) + sizeof(DBSTATUS)), &accessor, nullptr);
    if (FAILED(h)) return h;
    position_ = position;
    rowset_ = rowset;
    accessor_ = accessor;
    columns_ = std::move(column_names);
    return S_OK;
}

HRESULT CBoundConsumer::read(std::vector<std::string>* columns, std::vector<std::vector<std::string>>* rows) {
    if (!columns || !rows) return E_POINTER;
    columns->clear();
    rows->clear();
    if (!accessor_) return E_UNEXPECTED;
    ComPtr<IRowset> set = rowset_.as<IRowset>();
    // Back to the first row, so repeated reads give the whole set again.
    HRESULT h = set->RestartPosition(DB_NULL_HCHAPTER);
    const size_t slot = sizeof(VARIANT) + sizeof(DBSTATUS);
    std::vector<uint8_t> data(columns_.size() * slot);
    while (SUCCEEDED(h)) {
        HROW handles[16] = {};
        HROW* out = handles;
        DBCOUNTITEM obtained = 0;
        // Fetches up to 16 rows at a time. Forty rows come as 16, 16 and 8; the last fetch
        // succeeds with a code other than S_OK, and the loop ends after its rows are read.
        const HRESULT fetched = set->GetNextRows(DB_NULL_HCHAPTER, 0, std::size(handles), &obtained, &out);
        if (FAILED(fetched)) return fetched;
        for (DBCOUNTITEM i = 0; i < obtained && SUCCEEDED(h); ++i) {
            h = set->GetData(handles[i], accessor_, data.data());
            std::vector<std::string> row;
            for (size_t c = 0; c < columns_.size() && SUCCEEDED(h); ++c) {
                VARIANT value;
                // Copied out because slots are packed and a VARIANT in a later one may be
                // misaligned.
                std::memcpy(&value, data.data() + c * slot, sizeof value);
                DBSTATUS status;
                std::memcpy(&status, data.data() + c * slot + sizeof(VARIANT), sizeof status);
                Variant text;
                // A value that cannot be turned into text becomes "" just like a null, so every
                // row keeps one entry per column.
                if (status == DBSTATUS_S_OK && SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR)))
                    row.push_back(bstr_to_utf8(text.bstrVal));
                else
                    row.emplace_back();
                // GetData handed over what the VARIANT holds, so it is freed here; without an OK
                // status there is no value to clear.
                if (status == DBSTATUS_S_OK) VariantClear(&value);
            }
            rows->push_back(std::move(row));
        }
        // Runs after a failed GetData too, so no row handle of the batch stays held.
        set->ReleaseRows(obtained, handles, nullptr, nullptr);
        if (fetched != S_OK) break;
    }
    if (SUCCEEDED(h))
        *columns = columns_;
    else
        rows->clear();
    return h;
}

HRESULT CBoundConsumer::dataMemberChanged(DataMember) {
    if (!source_) return S_OK;
    // The result is dropped: after a failure bound() is false and the next notice tries again. The
    // member argument is not looked at, so a notice for any member rebinds.
    rebind();
    return S_OK;
}
