// The recordset mirror of an Online: the main recordset holds one row per subscribed row that
// passed the filter and the row limit; the filter recordset, laid out alike and kept empty,
// tests one row at a time against the filter clause. Field 0 "_id_" holds the record id (an
// unsigned 32-bit number); field k + 1 the row's k-th column, converted from its text.
#include <string>

#include "com/ovelink/online.h"
#include "com/ovelink/row_array.h"
#include "platform/com/activation.h"
#include "platform/com/recordset_object.h"
#include "platform/com/safearray.h"

namespace {

constexpr int32_t kIdAttributes = adFldKeyColumn | adFldRowID;

// The COM form of an omitted optional argument: ADO then uses its own default for that parameter.
Variant missing() {
    Variant v;
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// Unsigned on purpose: an id such as 3000000000 would turn negative in a VT_I4.
Variant record_value(uint32_t record) {
    Variant v;
    v.vt = VT_UI4;
    v.ulVal = record;
    return v;
}

// The ADO type and defined size of a column's type text.
void field_type(std::string_view type, int32_t* ado, int32_t* size) {
    const char letter = type.empty() ? '\0' : type[0];
    switch (letter) {
        case 'a': *ado = adChar, *size = 1; return;
        case 'c':
        // The digits after the letter are the size, so "c7" gives adChar of 7. The copy into a
        // std::string supplies the terminator that strtol needs and a string_view lacks.
        case 'w': *ado = adChar, *size = static_cast<int32_t>(std::strtol(std::string(type.substr(1)).c_str(), nullptr, 10)); return;
        case 'd': *ado = adDouble, *size = 0; return;
        case 't': *ado = adChar, *size = 60; return;
        case 'u': *ado = adUnsignedBigInt, *size = 0; return;
        // Also reached by an empty type text, whose letter is '\0' here, and by the letter 'o'.
        default: *ado = adChar, *size = 255; return;
    }
}

// An empty pointer comes with the failure in *h, so callers test the pointer and return that code.
ComPtr<IFields> fields_of(IRecordset* set, HRESULT* h) {
    ComPtr<IDispatch> fields;
    *h = set->get_Fields(fields.out());
    if (FAILED(*h)) return {};
    return fields.as<IFields>(h);
}

HRESULT append(IRecordset* set, std::u16string_view name, int32_t type, int32_t size, int32_t attributes) {
    HRESULT h;
    ComPtr<IFields> fields = fields_of(set, &h);
    if (!fields) return h;
    Bstr text(name);
    return fields->Append(text.get(), type, Variant(size), Variant(attributes));
}

HRESULT create_recordset(ComPtr<IRecordset>* out) {
    return CoCreateInstance(CLSID_Recordset, nullptr, CLSCTX_INPROC_SERVER, IRecordset::iid, out->out_void());
}

}  // namespace

// Close is called on open sets only, because ADO refuses it on a closed one; sets created but
// never opened are just released. The row count restarts with the main set's rows.
HRESULT COnline::CloseRecordset() {
    HRESULT h = S_OK;
    int32_t state = adStateClosed;
    if (main_ && SUCCEEDED(h = main_->get_State(&state)) && state == adStateOpen) {
        h = main_->Close();
        row_count_ = 0;
    }
    if (filter_ && SUCCEEDED(h = filter_->get_State(&state)) && state == adStateOpen) h = filter_->Close();
    if (SUCCEEDED(h)) {
        main_.reset();
        filter_.reset();
    }
    return h;
}

// New column layouts need new objects, since ADO appends fields only to a closed recordset that
// has no rows yet. The order is AlterRecordset, FormatRecordset, OpenRecordset; if the second
// creation fails, FormatRecordset answers E_POINTER.
HRESULT COnline::AlterRecordset() {
    HRESULT h = CloseRecordset();
    if (SUCCEEDED(h)) h = create_recordset(&main_);
    if (SUCCEEDED(h)) h = create_recordset(&filter_);
    return h;
}

HRESULT COnline::FormatRecordset(std::string_view format) {
    if (!main_ || !filter_) return E_POINTER;
    HRESULT h = S_OK;
    for (IRecordset* set : {main_.get(), filter_.get()}) {
        h = append(set, u"_id_", adUnsignedBigInt, 0, kIdAttributes);
        if (FAILED(h)) return h;
    }
    // An empty format keeps the one from an earlier call.
    if (!format.empty()) column_format_ = Bstr(bstr_from_ansi(format));
    // The item lists are views into names and types, so both strings must live until the loop
    // ends.
    const std::string names = bstr_to_ansi(field_names_.get());
    const std::string types = bstr_to_ansi(column_format_.get());
    const std::vector<std::string_view> name_items = online_list_items(names);
    const std::vector<std::string_view> type_items = online_list_items(types);
    // The shorter list decides: names "a,b" with types "u4,c7,d12.2" give the fields _id_, a and
    // b. Both sets get the same fields in the same order, because set_row addresses them by index.
    for (size_t k = 0; k < name_items.size() && k < type_items.size(); ++k) {
        int32_t type = adChar, size = 0;
        field_type(type_items[k], &type, &size);
        Bstr name(bstr_from_ansi(name_items[k]));
        for (IRecordset* set : {main_.get(), filter_.get()}) {
            h = append(set, name.view(), type, size, adFldUnspecified);
            if (FAILED(h)) return h;
        }
    }
    return S_OK;
}

// Without a source and a connection ADO builds each set in memory from its appended fields, so
// FormatRecordset must run first. With neither set created the answer stays E_POINTER.
HRESULT COnline::OpenRecordset() {
    HRESULT h = E_POINTER;
    for (IRecordset* set : {main_.get(), filter_.get()}) {
        if (set) h = set->Open(missing(), missing(), Variant(adOpenStatic), Variant(adLockOptimistic), Variant(0));
    }
    return h;
}

// Writes the row being added: the record id and the array's elements.
HRESULT COnline::set_row(IRecordset* set, uint32_t record, const VARIANT& row) {
    HRESULT h;
    ComPtr<IFields> fields = fields_of(set, &h);
    if (!fields) return h;
    ComPtr<IDispatch> item;
    ComPtr<IField> field;
    // Stores its result in the outer h as well as returning it, which the loop below relies on.
    auto put = [&](int32_t index, const VARIANT& value) {
        h = fields->get_Item(Variant(index), item.out());
        if (SUCCEEDED(h)) field = item.as<IField>(&h);
        if (SUCCEEDED(h)) h = field->put_Value(value);
        return h;
    };
    if (FAILED(put(0, record_value(record)))) return h;
    // A row that online_row_array could not build arrives as VT_ERROR and passes its own code on.
    // The id is already written by then, so the caller has to cancel the added row.
    if (row.vt != (VT_ARRAY | VT_VARIANT)) return row.vt == VT_ERROR ? row.scode : DISP_E_TYPEMISMATCH;
    // These starting bounds make the loop run zero times for an array without elements.
    int32_t low = 0, high = -1;
    SafeArrayGetLBound(row.parray, 1, &low);
    SafeArrayGetUBound(row.parray, 1, &high);
    for (int32_t k = low; k <= high; ++k) {
        Variant element;
        h = SafeArrayGetElement(row.parray, &k, static_cast<VARIANT*>(&element));
        // Field 0 is the id, so bounds 0 to 2 fill fields 1 to 3, whatever the array's lower bound
        // is.
        if (SUCCEEDED(h)) put(k - low + 1, element);
        if (FAILED(h)) return h;
    }
    return S_OK;
}

// Lets ADO itself evaluate the clause: the row is added to the otherwise empty filter_, the clause
// is set as its filter, and the visible rows are counted. The count is 1 for a row that passes and
// 0 for one that does not.
HRESULT COnline::filter_passes(uint32_t record, const VARIANT& row, bool* passes) {
    *passes = false;
    // Without a clause the scratch set is not touched, so this path works even when filter_ is
    // null.
    if (empty_filter()) {
        *passes = true;
        return S_OK;
    }
    if (!filter_) return E_POINTER;
    HRESULT h = filter_->AddNew();
    if (SUCCEEDED(h)) h = set_row(filter_.get(), record, row);
    if (SUCCEEDED(h)) h = filter_->Update();
    Variant clause(filter_clause_.view());
    if (SUCCEEDED(h)) h = filter_->put_Filter(clause);
    int32_t count = 0;
    if (SUCCEEDED(h)) h = filter_->get_RecordCount(&count);
    if (SUCCEEDED(h)) *passes = count != 0;
    // The scratch row goes whatever happened, so that the next test starts from an empty set.
    filter_->CancelUpdate();
    // The clause has to go before the deletion, or a row it rejected would stay hidden and remain
    // in the set for the next test.
    filter_->put_Filter(Variant(std::u16string_view()));
    VARIANT_BOOL at_end = VARIANT_FALSE;
    filter_->MoveFirst();
    // ADO keeps a deleted row current until the cursor moves, hence the MoveFirst after each
    // Delete. A failing call ends the loop.
    while (SUCCEEDED(filter_->get_EOF(&at_end)) && !at_end && SUCCEEDED(filter_->Delete(Variant(adAffectCurrent))))
        filter_->MoveFirst();
    if (FAILED(h)) *passes = false;
    return h;
}

HRESULT COnline::AddRecordset(uint32_t record, const VARIANT& row) {
    if (!main_) return E_POINTER;
    bool passes = false;
    HRESULT h = filter_passes(record, row, &passes);
    if (FAILED(h)) return h;
    // A row that is filtered out or over the limit is dropped with S_OK, not reported. With
    // max_records_ 2 and row_count_ 2 a third row is not added; a limit of 0 or less means no
    // limit.
    if (!passes || (max_records_ > 0 && row_count_ >= max_records_)) return S_OK;
    h = main_->AddNew();
    if (SUCCEEDED(h)) h = set_row(main_.get(), record, row);
    if (SUCCEEDED(h)) h = main_->Update();
    if (FAILED(h)) {
        main_->CancelUpdate();  // no half-added row stays behind
        return h;
    }
    if (max_records_ > 0) ++row_count_;
    return S_OK;
}

HRESULT COnline::DeleteRecordset(uint32_t record) {
    if (!main_) return E_POINTER;
    // Find searches from the current row onwards, so the cursor must go back to the start or
    // earlier rows would be missed.
    HRESULT h = main_->MoveFirst();
    if (FAILED(h)) return h;
    Bstr criterion{std::u16string_view(utf8_to_utf16("_id_ = " + std::to_string(record)))};
    h = main_->Find(criterion.get(), Variant(0), Variant(adSearchForward), missing());
    if (FAILED(h)) return h;
    VARIANT_BOOL at_end = VARIANT_TRUE;
    h = main_->get_EOF(&at_end);
    // An id that is not found is no error: the filter or the limit may have kept that row out in
    // AddRecordset.
    if (FAILED(h) || at_end) return h;
    h = main_->Delete(Variant(adAffectCurrent));
    // Frees a place under the limit for the next row added; rows dropped earlier do not come back.
    if (SUCCEEDED(h) && max_records_ > 0) --row_count_;
    return h;
}

// Before the set is open the caller gets VT_NULL with S_OK. Afterwards it gets a clone, which
// shares the rows but has its own cursor and sort order, so a consumer moving through it does not
// disturb the position that AddRecordset and DeleteRecordset work with.
HRESULT COnline::GetDataMember(BSTR, VARIANT* ppRs) {
    if (!ppRs) return E_POINTER;
    VariantInit(ppRs);
    int32_t state = adStateClosed;
    if (!main_ || FAILED(main_->get_State(&state)) || state != adStateOpen) {
        ppRs->vt = VT_NULL;
        return S_OK;
    }
    ppRs->vt = VT_DISPATCH;
    ppRs->pdispVal = nullptr;
    ComPtr<IDispatch> clone;
    HRESULT h = main_->Clone(Variant(adLockOptimistic), clone.out());
    ComPtr<IRecordset> sorted;
    if (SUCCEEDED(h)) sorted = clone.as<IRecordset>(&h);
    if (SUCCEEDED(h)) h = sorted->put_Sort(sort_clause_.get());
    // Only a fully sorted clone is handed over, and its reference passes to the caller; after a
    // failure the variant holds a null VT_DISPATCH.
    if (SUCCEEDED(h)) ppRs->pdispVal = clone.detach();
    return h;
}

namespace {

// A member of the main recordset's construction interface: its row set or its row position.
HRESULT construction_member(IRecordset* main, HRESULT (ADORecordsetConstruction::*member)(IUnknown**),
                            IUnknown** out) {
    // The result is cleared before main is checked, so a caller without a recordset gets null
    // along with E_POINTER.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!main) return E_POINTER;
    ComPtr<ADORecordsetConstruction> construction;
    HRESULT h = main->QueryInterface(ADORecordsetConstruction::iid, construction.out_void());
    if (SUCCEEDED(h)) h = (construction.get()->*member)(out);
    return h;
}

}  // namespace

// Unlike GetDataMember, this and GetRowPosition work on main_ itself, so no clone is made and the
// sort clause is not applied.
HRESULT COnline::GetRowset(IUnknown** ppRowset) {
    return construction_member(main_.get(), &ADORecordsetConstruction::get_Rowset, ppRowset);
}

HRESULT COnline::GetRowPosition(IUnknown** ppRowPos) {
    return construction_member(main_.get(), &ADORecordsetConstruction::get_RowPosition, ppRowPos);
}
