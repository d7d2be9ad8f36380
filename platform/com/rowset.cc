/*
 * Serves the rows of a shared recordset store through counted row handles and accessors. Fetching
 * by position or by bookmark searches the store's rows, which must be in ascending bookmark order,
 * and passes each row found to hold, which gives out its handle. GetData then joins such a handle
 * with an accessor that CreateAccessor has checked, and put_value converts one column per binding
 * into the consumer's buffer. The store must be bound before the other methods are used, as they
 * read it without a null check.
 */
#include "platform/com/rowset.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/com/recordset_store.h"

namespace {

using Row = CRecordset::Row;
using Store = CRecordset::Store;

// The byte size of a fixed-size value type; 0 for the others.
size_t fixed_size(DBTYPE type) {
    switch (type) {
        case DBTYPE_I2: case DBTYPE_BOOL: return 2;
        case DBTYPE_I4: case DBTYPE_R4: case DBTYPE_UI4: return 4;
        case DBTYPE_R8: case DBTYPE_I8: case DBTYPE_UI8: return 8;
        default: return 0;
    }
}

// Bytes are offered for the bookmark column alone, and that column in turn refuses the text types.
// put_value relies on this: in its bytes branch the value is a 32-bit bookmark.
bool convertible(DBTYPE type, bool bookmark_column) {
    if (bookmark_column) return type == DBTYPE_BYTES || type == DBTYPE_UI4 || type == DBTYPE_VARIANT;
    return fixed_size(type) != 0 || type == DBTYPE_VARIANT || type == DBTYPE_BSTR || type == DBTYPE_WSTR;
}

// S_OK when nothing failed; else whether some or all items failed.
HRESULT errors_result(size_t failed, size_t total) {
    // Zero failures is tested first, so a call with no items (0 of 0) gives S_OK and does not
    // count as all failed.
    if (failed == 0) return S_OK;
    return failed == total ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

// Copies byte by byte because the offset comes from the consumer's binding and need not be aligned
// for T.
template <class T>
void put_at(uint8_t* data, DBBYTEOFFSET offset, const T& value) {
    std::memcpy(data + offset, &value, sizeof value);
}

// Hands out handles and accessors as plain numbers that are looked up in maps, so an unknown or
// already released number gives an error status and is never dereferenced.
class CRowset final : public IRowsetLocate, public IAccessor, public IColumnsInfo, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    ~CRowset() override;
    void bind(std::shared_ptr<Store> store) { store_ = std::move(store); }

    HRESULT AddRefRows(DBCOUNTITEM count, const HROW rows[], DBREFCOUNT refs[], DBROWSTATUS statuses[]) override;
    HRESULT GetData(HROW row, HACCESSOR accessor, void* data) override;
    HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained,
                        HROW** rows) override;
    HRESULT ReleaseRows(DBCOUNTITEM count, const HROW rows[], DBREFCOUNT refs[], DBROWSTATUS statuses[]) override;
    HRESULT RestartPosition(HCHAPTER chapter) override;
    HRESULT GetRowsByBookmark(HCHAPTER chapter, DBCOUNTITEM count, const DBBKMARK sizes[],
                              const uint8_t* bookmarks[], HROW rows[], DBROWSTATUS statuses[]) override;
    HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[], DBLENGTH row_size,
                           HACCESSOR* accessor, DBBINDSTATUS statuses[]) override;
    HRESULT AddRefAccessor(HACCESSOR accessor, DBREFCOUNT* refs) override;
    HRESULT ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refs) override;
    HRESULT GetColumnInfo(DBORDINAL* count, DBCOLUMNINFO** info, char16_t** strings) override;

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<CRowset, IRowset, IRowsetLocate>(),
                                               com_entry<CRowset, IRowsetLocate>(), com_entry<CRowset, IAccessor>(),
                                               com_entry<CRowset, IColumnsInfo>()};
        return table;
    }

  private:
    // The shared pointer keeps the row object alive while a handle exists, even once the store has
    // dropped the row, so GetData can still read its deleted mark.
    struct Held {
        std::shared_ptr<Row> row;
        DBREFCOUNT refs;
    };
    struct Accessor {
        std::vector<DBBINDING> bindings;
        DBREFCOUNT refs;
    };

    // The row's handle with one more reference (a new handle for a row not held yet).
    HROW hold(const std::shared_ptr<Row>& row);
    // Checks a binding against the current fields; the first failing test decides the status.
    DBBINDSTATUS check(const DBBINDING& binding) const;
    // Writes one column of row as binding says; the value's status.
    DBSTATUS put_value(const DBBINDING& binding, const Row& row, uint8_t* data) const;
    // The live rows from the first whose bookmark is at least bookmark.
    std::vector<std::shared_ptr<Row>>::iterator rows_from(uint32_t bookmark);

    // Shared with the recordset, not a copy, so changes to its rows show at the next call.
    std::shared_ptr<Store> store_;
    std::map<HROW, Held> held_;
    // The reverse of held_, from row to handle. Entries are added to and erased from both maps
    // together; the raw pointer stays valid because held_ owns a share of the row.
    std::unordered_map<const Row*, HROW> handles_;
    // Counts up from 1, which keeps 0 free for DB_NULL_HROW and gives a released handle's number
    // to no later row.
    HROW next_handle_ = 1;
    std::map<HACCESSOR, Accessor> accessors_;
    HACCESSOR next_accessor_ = 1;
    uint32_t last_fetched_ = 0;  // bookmark of the last row fetched or skipped; 0 before the first
};

CRowset::~CRowset() = default;

std::vector<std::shared_ptr<Row>>::iterator CRowset::rows_from(uint32_t bookmark) {
    // A binary search, correct only while the rows are sorted by bookmark. With bookmarks 1, 2 and
    // 4, asking for 3 finds the row with 4.
    return std::lower_bound(store_->rows.begin(), store_->rows.end(), bookmark,
                            [](const std::shared_ptr<Row>& row, uint32_t b) { return row->bookmark < b; });
}

HROW CRowset::hold(const std::shared_ptr<Row>& row) {
    // A row that is already held gets its old handle back, so consumers can compare handles to
    // tell whether two rows are the same. Fetching a row twice gives one handle with 2 references,
    // which needs two releases.
    auto found = handles_.find(row.get());
    if (found != handles_.end()) {
        ++held_[found->second].refs;
        return found->second;
    }
    HROW handle = next_handle_++;
    held_.emplace(handle, Held{row, 1});
    handles_.emplace(row.get(), handle);
    return handle;
}

HRESULT CRowset::AddRefRows(DBCOUNTITEM count, const HROW rows[], DBREFCOUNT refs[], DBROWSTATUS statuses[]) {
    if (count && !rows) return E_INVALIDARG;
    size_t failed = 0;
    for (DBCOUNTITEM i = 0; i < count; ++i) {
        auto it = held_.find(rows[i]);
        DBREFCOUNT now = 0;
        if (it == held_.end())
            ++failed;
        else
            now = ++it->second.refs;
        if (refs) refs[i] = now;
        // An unknown handle does not stop the loop: the handles after it still gain their
        // reference, and its own count is reported as 0.
        if (statuses) statuses[i] = it == held_.end() ? DBROWSTATUS_E_INVALID : DBROWSTATUS_S_OK;
    }
    return errors_result(failed, count);
}

HRESULT CRowset::ReleaseRows(DBCOUNTITEM count, const HROW rows[], DBREFCOUNT refs[], DBROWSTATUS statuses[]) {
    if (count && !rows) return E_INVALIDARG;
    size_t failed = 0;
    for (DBCOUNTITEM i = 0; i < count; ++i) {
        auto it = held_.find(rows[i]);
        // Kept in a variable because the iterator may be erased before the status is written.
        const bool known = it != held_.end();
        DBREFCOUNT left = 0;
        if (!known) {
            // A handle listed twice with one reference left is released by the first entry and
            // unknown to the second, so the call gives DB_S_ERRORSOCCURRED.
            ++failed;
        } else if ((left = --it->second.refs) == 0) {
            // The reverse entry goes first, since its key is read from the held entry that the
            // next line destroys.
            handles_.erase(it->second.row.get());
            held_.erase(it);
        }
        if (refs) refs[i] = left;
        if (statuses) statuses[i] = known ? DBROWSTATUS_S_OK : DBROWSTATUS_E_INVALID;
    }
    return errors_result(failed, count);
}

HRESULT CRowset::GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained,
                             HROW** rows) {
    if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
    if (!obtained || !rows) return E_INVALIDARG;
    *obtained = 0;
    if (offset < 0 || count < 0) return DB_E_CANTFETCHBACKWARDS;
    // A count of zero ends here, so the position does not move even when offset is positive.
    if (count == 0) return S_OK;
    if (!*rows) return E_INVALIDARG;
    // The position is a bookmark and not an index, so rows deleted between calls neither shift it
    // nor cause a row to be skipped. After bookmark 2, the search starts at 3 even if row 2 has
    // gone.
    auto it = rows_from(last_fetched_ + 1);
    const auto end = store_->rows.end();
    // Skipping would use up all the rows that remain. With bookmarks 1 to 5 and 1 last fetched,
    // four remain, so an offset of 4 fetches nothing and moves the position to 5. Testing this
    // before the addition also keeps the iterator within the vector.
    if (end - it <= offset) {
        if (it != end) last_fetched_ = store_->rows.back()->bookmark;
        return DB_S_ENDOFROWSET;
    }
    it += offset;
    DBCOUNTITEM n = 0;
    // Stops at whichever comes first, the end or count. With bookmarks 1 to 5, 1 last fetched,
    // offset 2 and count 3, it returns rows 4 and 5 and reports DB_S_ENDOFROWSET with *obtained 2.
    for (; it != end && n < static_cast<DBCOUNTITEM>(count); ++it, ++n) {
        (*rows)[n] = hold(*it);
        last_fetched_ = (*it)->bookmark;
    }
    *obtained = n;
    return n < static_cast<DBCOUNTITEM>(count) ? DB_S_ENDOFROWSET : S_OK;
}

HRESULT CRowset::RestartPosition(HCHAPTER chapter) {
    if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
    // Bookmark 0 comes before the first row, so the next search starts at 1. Handles already given
    // out keep their references.
    last_fetched_ = 0;
    return S_OK;
}

HRESULT CRowset::GetRowsByBookmark(HCHAPTER chapter, DBCOUNTITEM count, const DBBKMARK sizes[],
                                   const uint8_t* bookmarks[], HROW rows[], DBROWSTATUS statuses[]) {
    if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
    if (count && (!sizes || !bookmarks || !rows)) return E_INVALIDARG;
    size_t failed = 0;
    for (DBCOUNTITEM i = 0; i < count; ++i) {
        rows[i] = DB_NULL_HROW;
        DBROWSTATUS status = DBROWSTATUS_E_INVALID;
        uint32_t bookmark = 0;
        // A wrong size or a null pointer leaves bookmark at 0, which the tests below treat as
        // naming no row. The copy avoids reading the caller's bytes as an aligned integer.
        if (sizes[i] == kBookmarkSize && bookmarks[i]) std::memcpy(&bookmark, bookmarks[i], sizeof bookmark);
        auto it = rows_from(bookmark);
        // The search may land on a later row, so the bookmark must match exactly.
        if (bookmark != 0 && it != store_->rows.end() && (*it)->bookmark == bookmark) {
            rows[i] = hold(*it);
            status = DBROWSTATUS_S_OK;
        } else if (bookmark != 0 && bookmark < store_->next_bookmark) {
            // Bookmarks below next_bookmark count as already used, so one that is not found
            // belonged to a deleted row. With rows 1, 2 and 4 and next_bookmark 6, 3 is deleted
            // while 9 is invalid.
            status = DBROWSTATUS_E_DELETED;
        }
        if (status != DBROWSTATUS_S_OK) ++failed;
        if (statuses) statuses[i] = status;
    }
    return errors_result(failed, count);
}

DBBINDSTATUS CRowset::check(const DBBINDING& binding) const {
    // Ordinals run from 0, the bookmark column, to the number of fields inclusive: with three
    // fields, 3 is accepted and 4 is not.
    if (binding.iOrdinal > store_->fields.size()) return DBBINDSTATUS_BADORDINAL;
    const DBPART parts = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
    // At least one part must be asked for and no unknown bit may be set: value with status (5)
    // passes, while 0 and 8 do not.
    if ((binding.dwPart & parts) == 0 || (binding.dwPart & ~parts) != 0) return DBBINDSTATUS_BADBINDINFO;
    if (!convertible(binding.wType, binding.iOrdinal == 0)) return DBBINDSTATUS_UNSUPPORTEDCONVERSION;
    return DBBINDSTATUS_OK;
}

HRESULT CRowset::CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[], DBLENGTH,
                                HACCESSOR* accessor, DBBINDSTATUS statuses[]) {
    if (!accessor) return E_INVALIDARG;
    *accessor = 0;
    if (flags != DBACCESSOR_ROWDATA) return DB_E_BADACCESSORFLAGS;
    if (count && !bindings) return E_INVALIDARG;
    size_t failed = 0;
    // Checks each binding even after a failure, so statuses is complete. A single bad binding
    // means no accessor is created.
    for (DBCOUNTITEM i = 0; i < count; ++i) {
        DBBINDSTATUS status = check(bindings[i]);
        if (status != DBBINDSTATUS_OK) ++failed;
        if (statuses) statuses[i] = status;
    }
    if (failed) return DB_E_ERRORSOCCURRED;
    *accessor = next_accessor_++;
    // The bindings are copied, so the consumer's array need not outlive the call.
    accessors_.emplace(*accessor, Accessor{std::vector<DBBINDING>(bindings, bindings + count), 1});
    return S_OK;
}

HRESULT CRowset::AddRefAccessor(HACCESSOR accessor, DBREFCOUNT* refs) {
    auto it = accessors_.find(accessor);
    if (it == accessors_.end()) return DB_E_BADACCESSORHANDLE;
    ++it->second.refs;
    if (refs) *refs = it->second.refs;
    return S_OK;
}

HRESULT CRowset::ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refs) {
    auto it = accessors_.find(accessor);
    if (it == accessors_.end()) return DB_E_BADACCESSORHANDLE;
    DBREFCOUNT left = --it->second.refs;
    if (left == 0) accessors_.erase(it);
    if (refs) *refs = left;
    return S_OK;
}

// Takes a copy of the column's value, converts it by the bound type and writes the parts asked
// for. The status is returned for GetData to store. When a conversion fails, neither value nor
// length is written.
DBSTATUS CRowset::put_value(const DBBINDING& binding, const Row& row, uint8_t* data) const {
    Variant value;
    if (binding.iOrdinal == 0) {
        value.vt = VT_UI4;
        value.ulVal = row.bookmark;
    } else if (binding.iOrdinal <= row.values.size()) {
        if (FAILED(VariantCopy(&value, &row.values[binding.iOrdinal - 1]))) return DBSTATUS_E_CANTCONVERTVALUE;
    } else {
        return DBSTATUS_E_CANTCONVERTVALUE;
    }
    const bool want_value = binding.dwPart & DBPART_VALUE;
    DBSTATUS status = DBSTATUS_S_OK;
    DBLENGTH length = 0;
    // A null or empty value leaves the consumer's value bytes untouched and reports length 0, so
    // the status is what tells it from an empty text.
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        status = DBSTATUS_S_ISNULL;
    } else if (binding.wType == DBTYPE_VARIANT) {
        length = sizeof(VARIANT);
        if (want_value) put_at<VARIANT>(data, binding.obValue, value);
        VariantInit(&value);  // the consumer owns the copy now
    } else if (binding.wType == DBTYPE_BYTES) {
        // The length is the full size even when fewer bytes fit: with cbMaxLen 2, two bytes are
        // copied, the length is 4 and the status is truncated.
        length = kBookmarkSize;
        if (binding.cbMaxLen < kBookmarkSize) status = DBSTATUS_S_TRUNCATED;
        if (want_value) std::memcpy(data + binding.obValue, &value.ulVal, std::min(binding.cbMaxLen, kBookmarkSize));
    } else if (binding.wType == DBTYPE_BSTR || binding.wType == DBTYPE_WSTR) {
        Variant text;
        if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return DBSTATUS_E_CANTCONVERTVALUE;
        length = DBLENGTH{SysStringLen(text.bstrVal)} * sizeof(char16_t);
        if (binding.wType == DBTYPE_BSTR) {
            // The string itself passes to the consumer; emptying text.bstrVal keeps the local
            // variant from freeing it too.
            if (want_value) put_at<BSTR>(data, binding.obValue, std::exchange(text.bstrVal, nullptr));
        } else {
            // Whole characters that fit with the terminator.
            const DBLENGTH room = binding.cbMaxLen < sizeof(char16_t) ? 0 : binding.cbMaxLen / sizeof(char16_t) - 1;
            const DBLENGTH units = std::min<DBLENGTH>(room, SysStringLen(text.bstrVal));
            // The length still reports the whole text, so the consumer can see how much room it
            // needs. For "Madrid" (12 bytes) and cbMaxLen 10, room is 4: "Madr" and a terminator
            // are written and the status is truncated.
            if (units * sizeof(char16_t) < length) status = DBSTATUS_S_TRUNCATED;
            if (want_value && binding.cbMaxLen >= sizeof(char16_t)) {
                std::memcpy(data + binding.obValue, text.bstrVal, units * sizeof(char16_t));
                put_at<char16_t>(data, binding.obValue + units * sizeof(char16_t), u'\0');
            }
        }
    } else {
        Variant number;
        // The binding's type doubles as the variant type, which works because both use the same
        // numbers.
        if (FAILED(VariantChangeType(&number, &value, 0, binding.wType))) return DBSTATUS_E_CANTCONVERTVALUE;
        length = fixed_size(binding.wType);
        // The number members of a variant share one union, so the first bytes at llVal are the
        // converted value whatever its type.
        if (want_value) std::memcpy(data + binding.obValue, &number.llVal, length);
    }
    if (binding.dwPart & DBPART_LENGTH) put_at<DBLENGTH>(data, binding.obLength, length);
    return status;
}

HRESULT CRowset::GetData(HROW row, HACCESSOR accessor, void* data) {
    auto found = held_.find(row);
    if (found == held_.end()) return DB_E_BADROWHANDLE;
    // A deleted row can still be held, so a valid handle is not enough to read it.
    if (found->second.row->deleted) return DB_E_DELETEDROW;
    auto it = accessors_.find(accessor);
    if (it == accessors_.end()) return DB_E_BADACCESSORHANDLE;
    const std::vector<DBBINDING>& bindings = it->second.bindings;
    if (!data && !bindings.empty()) return E_INVALIDARG;
    auto* bytes = static_cast<uint8_t*>(data);
    size_t failed = 0;
    for (const DBBINDING& binding : bindings) {
        DBSTATUS status = put_value(binding, *found->second.row, bytes);
        // Null and truncated values do not count as failures, and one failed column does not keep
        // the others from being written.
        if (status == DBSTATUS_E_CANTCONVERTVALUE) ++failed;
        if (binding.dwPart & DBPART_STATUS) put_at<DBSTATUS>(bytes, binding.obStatus, status);
    }
    return errors_result(failed, bindings.size());
}

HRESULT CRowset::GetColumnInfo(DBORDINAL* count, DBCOLUMNINFO** info, char16_t** strings) {
    if (!count || !info || !strings) return E_INVALIDARG;
    *count = 0;
    *info = nullptr;
    *strings = nullptr;
    const auto& fields = store_->fields;
    size_t units = 0;
    // Each name takes its length plus a terminator in one shared block: "id" and "name" need 3 + 5
    // = 8 units, and the second starts at unit 3.
    for (const auto& f : fields) units += f.name.size() + 1;
    auto* columns = static_cast<DBCOLUMNINFO*>(CoTaskMemAlloc((fields.size() + 1) * sizeof(DBCOLUMNINFO)));
    auto* names = static_cast<char16_t*>(CoTaskMemAlloc(units * sizeof(char16_t)));
    if (!columns || !names) {
        // Either allocation may be the one that succeeded, so both pointers are freed;
        // CoTaskMemFree accepts null.
        CoTaskMemFree(columns);
        CoTaskMemFree(names);
        return E_OUTOFMEMORY;
    }
    columns[0] = {nullptr, 0, DBCOLUMNFLAGS_ISBOOKMARK | DBCOLUMNFLAGS_ISFIXEDLENGTH, kBookmarkSize, DBTYPE_BYTES};
    char16_t* next = names;
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        std::memcpy(next, f.name.data(), f.name.size() * sizeof(char16_t));
        next[f.name.size()] = u'\0';
        const auto type = static_cast<DBTYPE>(f.type);
        DBCOLUMNFLAGS flags = fixed_size(type) ? DBCOLUMNFLAGS_ISFIXEDLENGTH : 0;
        // The unspecified marker is not a set of attribute bits, so it must not go through the
        // mask. Of real attributes, only row id and key column pass.
        if (f.attributes != adFldUnspecified)
            flags |= static_cast<DBCOLUMNFLAGS>(f.attributes) & (DBCOLUMNFLAGS_ISROWID | DBCOLUMNFLAGS_KEYCOLUMN);
        // A negative field size is reported as 0, since the cast to an unsigned length would turn
        // it into a huge number.
        const DBLENGTH size = fixed_size(type) ? fixed_size(type) : static_cast<DBLENGTH>(std::max(f.size, 0));
        columns[i + 1] = {next, i + 1, flags, size, type};
        next += f.name.size() + 1;
    }
    *count = fields.size() + 1;
    *info = columns;
    *strings = names;
    return S_OK;
}

}  // namespace

HRESULT com_create_rowset(std::shared_ptr<Store> store, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT h;
    ComPtr<IRowset> rowset = com_make<CRowset, IRowset>(&h);
    if (!rowset) return h;
    // The cast goes back down through IRowsetLocate, the base by which CRowset has its IRowset.
    // Binding comes before the final QueryInterface, so the caller never receives a row set
    // without a store pointer assigned.
    static_cast<CRowset*>(static_cast<IRowsetLocate*>(rowset.get()))->bind(std::move(store));
    return rowset->QueryInterface(iid, out);
}
