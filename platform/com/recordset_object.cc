/*
 * Keeps a table in memory with a cursor over a filtered and sorted view of it. Clones share the
 * rows through a Store; a change raises its version, and refresh rebuilds a recordset's view when
 * that version differs from the one the view was built from. The cursor is held twice: current_ is
 * the row itself, pos_ its place in the view, and refresh brings pos_ back in line. Field objects
 * read and write the row in current_. Fields must be appended before Open, and rows can be added
 * only after it.
 */
#include "platform/com/recordset_object.h"

#include <algorithm>

#include "platform/com/activation.h"
#include "platform/com/recordset_store.h"
#include "platform/com/row_position.h"

ComModule& recordset_module() {
    return com_layer_module();
}

HRESULT CRecordset_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CRecordset>(module, outer, iid, out);
}

namespace {

// Automation clients pass an omitted optional argument as VT_ERROR with DISP_E_PARAMNOTFOUND; an
// empty VARIANT counts as omitted too.
bool is_missing(const VARIANT& v) {
    return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

// The VARIANT type a field keeps its values in; VT_EMPTY for a type that is not offered.
VARTYPE storage_type(int32_t type) {
    switch (type) {
        case adSmallInt: return VT_I2;
        case adInteger: return VT_I4;
        case adSingle: return VT_R4;
        case adDouble: return VT_R8;
        case adCurrency: return VT_CY;
        case adDate: return VT_DATE;
        case adBoolean: return VT_BOOL;
        case adUnsignedInt: return VT_UI4;
        case adBigInt: return VT_I8;
        case adUnsignedBigInt: return VT_UI8;
        case adBSTR: case adChar: case adWChar: case adVarChar: case adVarWChar: return VT_BSTR;
        default: return VT_EMPTY;
    }
}

// The field collection and one field: views of their recordset, which they keep alive.
class CField final : public IFieldDispatch, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    void bind(CRecordset* owner, size_t index) {
        // The counted reference keeps the recordset alive; rs_ is the same object as its class,
        // for the members the interface lacks.
        owner_ = ComPtr<IRecordset>(owner);
        rs_ = owner;
        index_ = index;
    }
    HRESULT get_Value(VARIANT* pVal) override { return rs_->read_value(index_, pVal); }
    HRESULT put_Value(const VARIANT& pVal) override { return rs_->write_value(index_, pVal); }
    HRESULT get_Name(BSTR* pVal) override {
        const std::u16string& name = def().name;
        *pVal = SysAllocStringLen(name.data(), static_cast<uint32_t>(name.size()));
        return *pVal ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_Type(int32_t* pVal) override { return give(def().type, pVal); }
    HRESULT get_DefinedSize(int32_t* pVal) override { return give(def().size, pVal); }
    HRESULT get_Attributes(int32_t* pVal) override { return give(def().attributes, pVal); }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<CField, IField>(), com_entry<CField, IDispatch, IField>()};
        return table;
    }

  private:
    // Looked up afresh at each call, because Close swaps the store and an append can move the
    // vector's elements. The index stays right, as fields keep their order.
    const CRecordset::FieldDef& def() const { return rs_->fields()[index_]; }
    static HRESULT give(int32_t value, int32_t* out) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
    ComPtr<IRecordset> owner_;
    CRecordset* rs_ = nullptr;
    size_t index_ = 0;
};

class CFields final : public IFieldsDispatch, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    void bind(CRecordset* owner) {
        owner_ = ComPtr<IRecordset>(owner);
        rs_ = owner;
    }
    HRESULT get_Count(int32_t* pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = static_cast<int32_t>(rs_->fields().size());
        return S_OK;
    }
    HRESULT get_Item(const VARIANT& Index, IDispatch** pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = nullptr;
        const auto& fields = rs_->fields();
        // The field count stands for "not found": an unknown name or a negative number leaves it
        // there. With 3 fields, 0 to 2 pass the check below.
        size_t found = fields.size();
        Variant number;
        // A text is taken as a name and not converted: "1" looks for a field called 1, while the
        // number 1 gives the second field.
        if (Index.vt == VT_BSTR) {
            for (size_t i = 0; i < fields.size() && found == fields.size(); ++i)
                if (recordset_same_name(bstr_view(Index.bstrVal), fields[i].name)) found = i;
        } else if (SUCCEEDED(VariantChangeType(&number, &Index, 0, VT_I4)) && number.lVal >= 0) {
            found = static_cast<size_t>(number.lVal);
        }
        if (found >= fields.size()) return RS_E_ITEM_NOT_FOUND;
        HRESULT h;
        ComPtr<IDispatch> field = com_make<CField, IDispatch>(&h);
        if (!field) return h;
        // The interface table reaches IDispatch through IField, so the cast goes back the same
        // way. bind must come before the object is handed out, since rs_ is null until then.
        static_cast<CField*>(static_cast<IField*>(field.get()))->bind(rs_, found);
        *pVal = field.detach();
        return S_OK;
    }
    // An omitted argument leaves its Variant without VT_I4, which picks the default:
    // adFldUnspecified, or size 0, which write_value takes as no length limit.
    HRESULT Append(BSTR Name, int32_t Type, const VARIANT& DefinedSize, const VARIANT& Attrib) override {
        Variant size, attributes;
        if (!is_missing(DefinedSize) && FAILED(VariantChangeType(&size, &DefinedSize, 0, VT_I4)))
            return RS_E_INVALID_ARGUMENT;
        if (!is_missing(Attrib) && FAILED(VariantChangeType(&attributes, &Attrib, 0, VT_I4)))
            return RS_E_INVALID_ARGUMENT;
        return rs_->append_field({std::u16string(bstr_view(Name)), Type,
                                  size.vt == VT_I4 ? size.lVal : 0,
                                  attributes.vt == VT_I4 ? attributes.lVal : adFldUnspecified});
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<CFields, IFields>(), com_entry<CFields, IDispatch, IFields>()};
        return table;
    }

  private:
    ComPtr<IRecordset> owner_;
    CRecordset* rs_ = nullptr;
};

// The one static object registers the class while the program's static objects are set up; the
// factory is a function static so that it outlives the constructor call.
struct Registrar {
    Registrar() {
        static ClassFactory factory(com_layer_module(), CRecordset_create, ClassFactory::Kind::ordinary);
        com_register_builtin_class(CLSID_Recordset, nullptr, &factory);
    }
} registrar;

}  // namespace

// The filter starts as the number adFilterNone, so get_Filter gives that until one is set.
CRecordset::CRecordset() : store_(std::make_shared<Store>()) {
    filter_.vt = VT_I4;
    filter_.lVal = adFilterNone;
}

std::span<const InterfaceEntry> CRecordset::interface_table() {
    static const InterfaceEntry table[] = {com_entry<CRecordset, IRecordset>(),
                                           com_entry<CRecordset, IDispatch, IRecordset>(),
                                           com_entry<CRecordset, ADORecordsetConstruction>()};
    return table;
}

const std::vector<CRecordset::FieldDef>& CRecordset::fields() const {
    return store_->fields;
}

// A row is made with one value per field, so a field added beside existing rows would leave them
// short. A closed recordset's store has no rows and is shared with no clone, which is why
// appending is limited to that state.
HRESULT CRecordset::append_field(FieldDef def) {
    if (open_) return RS_E_OBJECT_OPEN;
    if (def.name.empty() || storage_type(def.type) == VT_EMPTY) return RS_E_INVALID_ARGUMENT;
    for (const FieldDef& f : store_->fields)
        if (recordset_same_name(f.name, def.name)) return RS_E_INVALID_ARGUMENT;
    store_->fields.push_back(std::move(def));
    return S_OK;
}

// Takes the rows in the order they were added, keeps those that pass, sorts them and finds the
// cursor's row again. A new filter or sort does not change the store's version, so whoever sets
// one must reset view_version_ first.
void CRecordset::refresh() {
    if (view_version_ == store_->version) return;
    view_.clear();
    for (const auto& row : store_->rows)
        if (!row->deleted && criteria_.matches(row->values)) view_.push_back(row);
    // The first key that differs decides. With "City, Age DESC", two rows of one city aged 30 and
    // 40 compare as c < 0, which descending order turns into "not before", so 40 comes first. Rows
    // equal in all keys keep the order of adding.
    if (!sort_.empty())
        std::stable_sort(view_.begin(), view_.end(), [this](const auto& a, const auto& b) {
            for (auto [field, descending] : sort_) {
                int c = recordset_compare(a->values[field], b->values[field]);
                if (c != 0) return descending ? c > 0 : c < 0;
            }
            return false;
        });
    view_version_ = store_->version;
    long size = static_cast<long>(view_.size());
    // If the row has left the view, pos_ keeps its number, which after a deletion here is the
    // place of the row that followed.
    if (current_) {
        auto it = std::find(view_.begin(), view_.end(), current_);
        if (it != view_.end()) pos_ = static_cast<long>(it - view_.begin());
    }
    // The size itself is a valid value: with 3 rows pos_ runs from -1 to 3. Deletions through a
    // clone may have left it beyond that.
    pos_ = std::clamp(pos_, -1L, size);
}

// current_ keeps a row alive after it has left the store, so the flag must be checked: a clone may
// have deleted the row under this cursor.
CRecordset::Row* CRecordset::current() {
    return current_ && !current_->deleted ? current_.get() : nullptr;
}

HRESULT CRecordset::read_value(size_t field, VARIANT* out) {
    if (!out) return E_POINTER;
    if (!open_) return RS_E_OBJECT_CLOSED;
    Row* row = current();
    if (!row) return RS_E_NO_CURRENT_RECORD;
    // What out held before is overwritten without being freed, so the caller must pass a variable
    // that owns nothing.
    VariantInit(out);
    return VariantCopy(out, &row->values[field]);
}

// Writes straight into the shared row, so clones see the value before Update. The conversion goes
// to a temporary first, so a value that cannot be converted or is too long leaves the old one in
// place.
HRESULT CRecordset::write_value(size_t field, const VARIANT& value) {
    if (!open_) return RS_E_OBJECT_CLOSED;
    Row* row = current();
    if (!row) return RS_E_NO_CURRENT_RECORD;
    const FieldDef& def = store_->fields[field];
    Variant stored;
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        stored.vt = VT_NULL;
    } else {
        HRESULT h = VariantChangeType(&stored, &value, 0, storage_type(def.type));
        if (FAILED(h)) return h;
        if (stored.vt == VT_BSTR && def.size > 0 && SysStringLen(stored.bstrVal) > uint32_t(def.size))
            return DISP_E_OVERFLOW;
    }
    // The old value is freed and the new one moved in as plain bits. Emptying stored afterwards
    // leaves its text with one owner; otherwise its destructor would free what the row now holds.
    VariantClear(&row->values[field]);
    row->values[field] = stored;
    VariantInit(&stored);
    ++store_->version;
    return S_OK;
}

HRESULT CRecordset::get_Fields(IDispatch** pVal) {
    if (!pVal) return E_POINTER;
    HRESULT h;
    ComPtr<IDispatch> fields = com_make<CFields, IDispatch>(&h);
    if (!fields) return h;
    static_cast<CFields*>(static_cast<IFields*>(fields.get()))->bind(this);
    *pVal = fields.detach();
    return S_OK;
}

HRESULT CRecordset::get_State(int32_t* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = open_ ? adStateOpen : adStateClosed;
    return S_OK;
}

HRESULT CRecordset::get_EOF(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    if (!open_) return RS_E_OBJECT_CLOSED;
    refresh();
    *pVal = pos_ >= static_cast<long>(view_.size()) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Right after Open on an empty table pos_ is 0, which get_EOF takes as the end. It is not below 0,
// so emptiness is tested as well and both ends read true.
HRESULT CRecordset::get_BOF(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    if (!open_) return RS_E_OBJECT_CLOSED;
    refresh();
    *pVal = pos_ < 0 || view_.empty() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CRecordset::get_RecordCount(int32_t* pVal) {
    if (!pVal) return E_POINTER;
    if (!open_) return RS_E_OBJECT_CLOSED;
    refresh();
    *pVal = static_cast<int32_t>(view_.size());
    return S_OK;
}

HRESULT CRecordset::get_Filter(VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    VariantInit(pVal);
    return VariantCopy(pVal, &filter_);
}

// Takes criteria text, or a number that must be adFilterNone; an empty text leaves the criteria
// empty just as that number does. Parsing comes before any member changes, so a refused text
// leaves the old filter in force.
HRESULT CRecordset::put_Filter(const VARIANT& pVal) {
    RecordsetCriteria criteria;
    Variant text;
    if (pVal.vt == VT_BSTR) {
        if (SysStringLen(pVal.bstrVal) > 0) {
            std::vector<std::u16string> names;
            for (const FieldDef& f : store_->fields) names.push_back(f.name);
            if (!criteria.parse(bstr_view(pVal.bstrVal), names, nullptr)) return RS_E_INVALID_ARGUMENT;
        }
    } else if (FAILED(VariantChangeType(&text, &pVal, 0, VT_I4)) || text.lVal != adFilterNone) {
        return RS_E_INVALID_ARGUMENT;
    }
    HRESULT h = VariantCopy(&filter_, &pVal);
    if (FAILED(h)) return h;
    criteria_ = criteria;
    // Marks the view as stale: the version counts up from 0 and does not reach this value in
    // practice. The row is dropped too, so that refresh leaves pos_ at 0, the first row that
    // passes.
    view_version_ = ~uint64_t(0);
    current_.reset();
    pos_ = 0;
    refresh();
    if (pos_ < static_cast<long>(view_.size())) current_ = view_[pos_];
    return S_OK;
}

HRESULT CRecordset::get_Sort(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = SysAllocStringLen(sort_text_.get(), SysStringLen(sort_text_.get()));
    return S_OK;
}

// "Name DESC, [Age]" gives Name descending, then Age ascending; an empty text gives no keys and so
// the order of adding. Keys are collected apart and moved in at the end, so a bad item leaves the
// old sort in force.
HRESULT CRecordset::put_Sort(BSTR pVal) {
    std::vector<std::pair<size_t, bool>> keys;
    std::u16string_view text = bstr_view(pVal);
    while (!text.empty()) {
        size_t comma = text.find(u',');
        std::u16string_view item = text.substr(0, comma);
        text = comma == std::u16string_view::npos ? std::u16string_view() : text.substr(comma + 1);
        auto trim = [](std::u16string_view& s) {
            while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
            while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
        };
        trim(item);
        bool descending = false;
        size_t blank = item.rfind(u' ');
        if (blank != std::u16string_view::npos) {
            std::u16string_view order = item.substr(blank + 1);
            if (recordset_same_name(order, u"DESC"))
                descending = true;
            else if (!recordset_same_name(order, u"ASC"))
                return RS_E_INVALID_ARGUMENT;
            item = item.substr(0, blank);
            trim(item);
        }
        if (item.size() > 2 && item.front() == u'[' && item.back() == u']') item = item.substr(1, item.size() - 2);
        size_t field = 0;
        while (field < store_->fields.size() && !recordset_same_name(store_->fields[field].name, item)) ++field;
        if (field == store_->fields.size()) return RS_E_ITEM_NOT_FOUND;
        keys.emplace_back(field, descending);
    }
    sort_ = std::move(keys);
    sort_text_ = Bstr(bstr_view(pVal));
    // Unlike in put_Filter, current_ is kept: refresh finds the same row at its new place and the
    // cursor stays on it.
    view_version_ = ~uint64_t(0);
    refresh();
    return S_OK;
}

// The result counts from 1, so pos_ 0 gives 1; before the first row it is -2 and past the last -3.
HRESULT CRecordset::get_AbsolutePosition(int32_t* pVal) {
    if (!pVal) return E_POINTER;
    if (!open_) return RS_E_OBJECT_CLOSED;
    refresh();
    *pVal = pos_ < 0 ? -2 : pos_ >= static_cast<long>(view_.size()) ? -3 : static_cast<int32_t>(pos_ + 1);
    return S_OK;
}

HRESULT CRecordset::Open(const VARIANT& Source, const VARIANT& ActiveConnection, const VARIANT&,
                         const VARIANT&, const VARIANT&) {
    if (open_) return RS_E_OBJECT_OPEN;
    // Only recordsets made in memory: no source and no connection.
    if (!is_missing(Source) || !is_missing(ActiveConnection)) return RS_E_INVALID_ARGUMENT;
    if (store_->fields.empty()) return RS_E_INVALID_ARGUMENT;
    open_ = true;
    // A closed recordset's store has no rows, so the view comes out empty and there is no current
    // row to choose.
    view_version_ = ~uint64_t(0);
    pos_ = 0;
    current_.reset();
    refresh();
    return S_OK;
}

// Filter and sort outlast the closing; their field indexes still fit, because the fields are
// copied in the same order.
HRESULT CRecordset::Close() {
    if (!open_) return RS_E_OBJECT_CLOSED;
    auto fresh = std::make_shared<Store>();
    fresh->fields = store_->fields;
    store_ = fresh;  // clones keep the rows they share
    open_ = false;
    adding_ = false;
    // Both were made over the old store, so the next opening has to make new ones.
    rowset_.reset();
    row_position_.reset();
    view_.clear();
    current_.reset();
    pos_ = -1;
    view_version_ = ~uint64_t(0);
    return S_OK;
}

// The row enters the shared store at once, filled with NULL. current_ is set before refresh so
// that pos_ moves to the row. If the filter shuts it out, pos_ does not follow, but field writes
// still reach the row through current_.
HRESULT CRecordset::AddNew() {
    if (!open_) return RS_E_OBJECT_CLOSED;
    auto row = std::make_shared<Row>(store_->fields.size());
    row->bookmark = store_->next_bookmark++;
    store_->rows.push_back(row);
    ++store_->version;
    current_ = row;
    adding_ = true;
    refresh();
    return S_OK;
}

// The values are already in the row, so this just ends the state in which CancelUpdate would take
// the row out.
HRESULT CRecordset::Update() {
    if (!open_) return RS_E_OBJECT_CLOSED;
    if (!current()) return RS_E_NO_CURRENT_RECORD;
    adding_ = false;
    return S_OK;
}

HRESULT CRecordset::CancelUpdate() {
    if (!open_) return RS_E_OBJECT_CLOSED;
    if (adding_ && current_) {
        // The flag is for clones whose current_ still holds the row; erasing it from the store
        // would not tell them.
        current_->deleted = true;
        std::erase(store_->rows, current_);
        ++store_->version;
        current_.reset();
    }
    adding_ = false;
    refresh();
    return S_OK;
}

HRESULT CRecordset::Delete(const VARIANT& AffectRecords) {
    if (!open_) return RS_E_OBJECT_CLOSED;
    Variant affect;
    if (!is_missing(AffectRecords) &&
        (FAILED(VariantChangeType(&affect, &AffectRecords, 0, VT_I4)) || affect.lVal != adAffectCurrent))
        return RS_E_INVALID_ARGUMENT;
    // pos_ must be right before the row goes, because the second refresh cannot find the row and
    // leaves pos_ alone. With rows A, B, C and the cursor on B, pos_ is 1; afterwards the view is
    // A, C and 1 names C, where MoveNext then goes.
    refresh();
    if (!current()) return RS_E_NO_CURRENT_RECORD;
    current_->deleted = true;
    std::erase(store_->rows, current_);
    ++store_->version;
    adding_ = false;
    // The cursor stays on the deleted row (no current record) until it moves; the next row then
    // is the one that followed it.
    refresh();
    return S_OK;
}

HRESULT CRecordset::MoveFirst() {
    if (!open_) return RS_E_OBJECT_CLOSED;
    refresh();
    pos_ = 0;
    current_ = view_.empty() ? nullptr : view_[0];
    return S_OK;
}

HRESULT CRecordset::MoveLast() {
    if (!open_) return RS_E_OBJECT_CLOSED;
    refresh();
    pos_ = view_.empty() ? 0 : static_cast<long>(view_.size()) - 1;
    current_ = view_.empty() ? nullptr : view_[pos_];
    return S_OK;
}

// With 3 rows, a move from pos_ 2 succeeds and gives 3, EOF with no current row; the next call
// fails. From BOF, -1, it reaches the first row.
HRESULT CRecordset::MoveNext() {
    if (!open_) return RS_E_OBJECT_CLOSED;
    refresh();
    long size = static_cast<long>(view_.size());
    if (pos_ >= size) return RS_E_NO_CURRENT_RECORD;
    // After a deletion the position already names the following row.
    if (!(current_ && current_->deleted)) ++pos_;
    current_ = pos_ < size ? view_[pos_] : nullptr;
    return S_OK;
}

// Needs no special case after a deletion: pos_ names the following row, so one less is the row
// before the deleted one.
HRESULT CRecordset::MovePrevious() {
    if (!open_) return RS_E_OBJECT_CLOSED;
    refresh();
    if (pos_ < 0) return RS_E_NO_CURRENT_RECORD;
    --pos_;
    current_ = pos_ >= 0 && pos_ < static_cast<long>(view_.size()) ? view_[pos_] : nullptr;
    return S_OK;
}

// The search starts at the cursor's own place: from pos_ 2, a skip of 1 starts at 3, which is how
// a client gets past the present match. Finding nothing is no error: the result is S_OK with the
// cursor at EOF, or at BOF when searching backward.
HRESULT CRecordset::Find(BSTR Criteria, const VARIANT& SkipRecords, const VARIANT& SearchDirection,
                         const VARIANT& Start) {
    if (!open_) return RS_E_OBJECT_CLOSED;
    if (!is_missing(Start)) return RS_E_INVALID_ARGUMENT;  // bookmarks are not offered
    Variant skip, direction;
    if (!is_missing(SkipRecords) && FAILED(VariantChangeType(&skip, &SkipRecords, 0, VT_I4)))
        return RS_E_INVALID_ARGUMENT;
    if (!is_missing(SearchDirection) && FAILED(VariantChangeType(&direction, &SearchDirection, 0, VT_I4)))
        return RS_E_INVALID_ARGUMENT;
    long step = skip.vt == VT_I4 ? skip.lVal : 0;
    bool forward = direction.vt != VT_I4 || direction.lVal != adSearchBackward;
    if (step < 0) return RS_E_INVALID_ARGUMENT;
    std::vector<std::u16string> names;
    for (const FieldDef& f : store_->fields) names.push_back(f.name);
    RecordsetCriteria criteria;
    if (!criteria.parse(bstr_view(Criteria), names, nullptr)) return RS_E_INVALID_ARGUMENT;
    refresh();
    long size = static_cast<long>(view_.size());
    if (forward) {
        for (long i = std::max(pos_, 0L) + step; i < size; ++i)
            if (criteria.matches(view_[i]->values)) {
                pos_ = i;
                current_ = view_[i];
                return S_OK;
            }
        pos_ = size;
    } else {
        // From EOF the search starts at the last row; an empty view gives -1 and the loop does not
        // run.
        for (long i = std::min(pos_, size - 1) - step; i >= 0; --i)
            if (criteria.matches(view_[i]->values)) {
                pos_ = i;
                current_ = view_[i];
                return S_OK;
            }
        pos_ = -1;
    }
    current_.reset();
    return S_OK;
}

// The clone starts at the first row with no filter or sort, whatever this recordset has set. Its
// fresh view_version_ makes refresh build the view.
HRESULT CRecordset::Clone(const VARIANT&, IDispatch** ppvObject) {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (!open_) return RS_E_OBJECT_CLOSED;
    HRESULT h;
    ComPtr<IDispatch> clone = com_make<CRecordset, IDispatch>(&h);
    if (!clone) return h;
    auto* copy = static_cast<CRecordset*>(static_cast<IRecordset*>(clone.get()));
    copy->store_ = store_;
    copy->open_ = true;
    copy->pos_ = 0;
    copy->refresh();
    if (!copy->view_.empty()) copy->current_ = copy->view_[0];
    *ppvObject = clone.detach();
    return S_OK;
}

// The row set is given the store, not the view, so this recordset's filter and sort are not passed
// on to it.
HRESULT CRecordset::get_Rowset(IUnknown** ppRowset) {
    if (!ppRowset) return E_POINTER;
    *ppRowset = nullptr;
    if (!open_) return RS_E_OBJECT_CLOSED;
    if (!rowset_) {
        HRESULT h = com_create_rowset(store_, IID_IUnknown, rowset_.out_void());
        if (FAILED(h)) return h;
    }
    *ppRowset = ComPtr<IUnknown>(rowset_).detach();
    return S_OK;
}

// Goes through get_Rowset so that the position lies over the same row set consumers get. It is
// kept only once Initialize has succeeded, so a failed attempt is not remembered and the next ask
// tries again.
HRESULT CRecordset::get_RowPosition(IUnknown** ppRowPos) {
    if (!ppRowPos) return E_POINTER;
    *ppRowPos = nullptr;
    if (!open_) return RS_E_OBJECT_CLOSED;
    if (!row_position_) {
        ComPtr<IUnknown> rowset;
        HRESULT h = get_Rowset(rowset.out());
        ComPtr<IRowPosition> position;
        if (SUCCEEDED(h)) h = com_create_row_position(IRowPosition::iid, position.out_void());
        if (SUCCEEDED(h)) h = position->Initialize(rowset.get());
        if (FAILED(h)) return h;
        row_position_ = position.as<IUnknown>();
    }
    *ppRowPos = ComPtr<IUnknown>(row_position_).detach();
    return S_OK;
}
