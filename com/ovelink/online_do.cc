/*
 * Wraps one inner Online as a form control. Property access, Open and Close go down to the Online,
 * which holds the settings, while its events come up through the EventRelay and leave at the
 * control's own connection point. A relayed DataMemberChanged is also passed to the data-source
 * listeners, which can then fetch the data through getDataMember. final_construct builds the chain
 * in the order Online, back pointer, relay, and the destructor takes it down in reverse, so the
 * forwarding members need a successful final_construct first.
 */
#include "com/ovelink/online_do.h"

#include <vector>

#include "com/ovelink/module.h"
#include "platform/com/control/event_relay.h"
#include "platform/com/row_position.h"

namespace {

const ControlClass kOnlineDOClass{&CLSID_OnlineDO, &IID__IOnlineDOEvents, &dabrix_typelib, &dabrix_module, 132497};

// The system's standard colour page, for FillColor.
constexpr CLSID CLSID_StockColorPage = make_guid("7EBDAAE1-8120-11CF-899F-00AA00688B10");

// The Online's events the control re-fires, with the types each argument is taken as. OnTimer is
// not among them: the control never fires it.
constexpr RelayHandler kHandlers[] = {
    {0, 1, {VT_BSTR}},                        // PropertyChanged
    {100, 2, {VT_I4, VT_BSTR}},               // DataMemberChanged
    {105, 1, {VT_I4}},                        // Connected
    {106, 1, {VT_I4}},                        // Disconnected
    {107, 1, {VT_I4}},                        // Synchronized
    {108, 2, {VT_I4, VT_BSTR}},               // Error
    {109, 1, {VT_I4}},                        // Clear
    {110, 3, {VT_I4, VT_I4, VT_BSTR}},        // Format
    {111, 3, {VT_I4, VT_I4, VT_VARIANT}},     // AddRow
    {112, 3, {VT_I4, VT_I4, VT_VARIANT}},     // UpdateRow
    {113, 2, {VT_I4, VT_I4}},                 // DeleteRow
    {114, 1, {VT_I4}},                        // ReplBegin
    {115, 1, {VT_I4}},                        // ReplEnd
};
// Must equal the DataMemberChanged row of kHandlers, whose second argument is the member name that
// final_construct's callback reads as args[1].
constexpr DISPID kDataMemberChanged = 100;

}  // namespace

HRESULT COnlineDO_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<COnlineDO>(module, outer, iid, out);
}

// The Online is not made here but in final_construct, which can report a failure as an HRESULT.
COnlineDO::COnlineDO() : ComControl(kOnlineDOClass), events_(this, IID__IOnlineDOEvents) {}

HRESULT COnlineDO::final_construct() {
    // The null outer keeps the Online a separate object. Inside an aggregate it would have no home
    // apartment and would drop its events, leaving the relay with nothing to re-fire.
    HRESULT h = COnline_create(dabrix_module(), nullptr, IOnline::iid, online_.out_void());
    // The Online keeps this pointer without a reference. The control already holds the Online, so
    // a counted pointer back would keep both alive for good. The destructor has to clear it for
    // the same reason.
    if (SUCCEEDED(h)) h = online_->put_OnlineDO(this);
    if (FAILED(h)) return h;
    // The event sink (CDbxOnline): after a re-fired DataMemberChanged the listeners are told.
    sink_ = std::make_unique<EventRelay>(IID__IOnlineEvents, kHandlers, events_,
                                         [this](DISPID id, std::span<const VARIANT> args) {
                                             // args[1] is read as a BSTR without a check because
                                             // kHandlers has the relay take that argument as
                                             // VT_BSTR.
                                             if (id == kDataMemberChanged) tell_listeners(args[1].bstrVal);
                                         });
    return sink_->advise(online_.get());
}

COnlineDO::~COnlineDO() {
    // The relay goes first, since its callback uses this object and it fires into events_. It is
    // null when final_construct failed before creating it.
    if (sink_) sink_->unadvise();
    sink_.reset();
    // The Online can outlive the control, held by a caller of GetOnline or by the subscription
    // map, so its uncounted pointer to the control is cleared here.
    if (online_) online_->put_OnlineDO(nullptr);
    listeners_.clear();
    release_container();
    events_.clear();
}

std::span<const InterfaceEntry> COnlineDO::interface_table() {
    using C = COnlineDO;
    static const InterfaceEntry head[] = {com_entry<C, IDispatch, IOnlineDO>(), com_entry<C, IOnlineDO>(),
                                          com_entry<C, ISupportErrorInfo>(), com_entry<C, IConnectionPointContainer>()};
    static const auto control = control_interface_entries<C>();
    static const InterfaceEntry tail[] = {com_entry<C, ISpecifyPropertyPages>(),
                                          com_entry<C, IQuickActivate>(),
                                          com_entry<C, IDataObject>(),
                                          com_entry<C, IProvideClassInfo, IProvideClassInfo2>(),
                                          com_entry<C, IProvideClassInfo2>(),
                                          com_entry<C, DataSource>()};
    // Joined once, on the first call. The table is static because the returned span only points
    // into it.
    static const std::vector<InterfaceEntry> table = control_interface_table({head, control, tail});
    return table;
}

std::span<const PropertyEntry> COnlineDO::property_map() {
    using K = PropertyEntry::Kind;
    // The dispids must agree with those the put members give to forward_put and with the ones the
    // property page in online_pp.cc uses, for example 3 for ConnectionType and 5 for FieldNames.
    static const PropertyEntry map[] = {
        {u"_cx_cy", K::extent, 0},          {u"Caption", K::dispid, DISPID_CAPTION},
        {u"Enabled", K::dispid, DISPID_ENABLED}, {u"TabStop", K::dispid, DISPID_TABSTOP},
        {u"FillColor", K::dispid, DISPID_FILLCOLOR}, {u"ConnectionType", K::dispid, 3},
        {u"TableName", K::dispid, 0},       {u"FieldNames", K::dispid, 5},
        {u"KeyField", K::dispid, 6},        {u"FilterMin", K::dispid, 7},
        {u"FilterMax", K::dispid, 8},       {u"Sort", K::dispid, 9},
        {u"MaxRecords", K::dispid, 10},     {u"SortClause", K::dispid, 11},
        {u"FilterClause", K::dispid, 12},
    };
    return map;
}

std::span<const CLSID> COnlineDO::property_pages() {
    static const CLSID pages[] = {CLSID_StockColorPage, CLSID_OnlinePP};
    return pages;
}

void COnlineDO::draw(win_dc& dc, const win_rect& bounds) {
    dc.rectangle(bounds, WIN_COLOR_TEXT, WIN_COLOR_WINDOW);
    // The caption as the ANSI code page shows it: a character it lacks becomes '?'.
    Bstr shown(bstr_from_ansi(bstr_to_ansi(stock_caption().get())));
    dc.text(bounds.x + bounds.width / 2, bounds.y + 2, "Onl: " + shown.utf8(), win_align::center, WIN_COLOR_TEXT);
}

// ---- Forwarded members ------------------------------------------------------------------------

template <class T>
HRESULT COnlineDO::forward_put(HRESULT (IOnline::*put)(T), T value, DISPID id) {
    // The put comes before the notification, so a sink that reads the property back from inside
    // its call gets what the Online now holds. The caller receives the Online's own result.
    HRESULT h = (online_.get()->*put)(value);
    fire_on_changed(id);
    return h;
}

HRESULT COnlineDO::get_ConnectionType(int32_t* pVal) { return online_->get_ConnectionType(pVal); }
HRESULT COnlineDO::put_ConnectionType(int32_t pVal) { return forward_put(&IOnline::put_ConnectionType, pVal, 3); }
HRESULT COnlineDO::get_TableName(BSTR* pVal) { return online_->get_TableName(pVal); }
// Dispid 0 is DISPID_VALUE, which makes TableName the control's default property for automation
// clients.
HRESULT COnlineDO::put_TableName(BSTR pVal) { return forward_put(&IOnline::put_TableName, pVal, 0); }
HRESULT COnlineDO::get_FieldNames(BSTR* pVal) { return online_->get_FieldNames(pVal); }
HRESULT COnlineDO::put_FieldNames(BSTR pVal) { return forward_put(&IOnline::put_FieldNames, pVal, 5); }
HRESULT COnlineDO::get_KeyField(BSTR* pVal) { return online_->get_KeyField(pVal); }
HRESULT COnlineDO::put_KeyField(BSTR pVal) { return forward_put(&IOnline::put_KeyField, pVal, 6); }
HRESULT COnlineDO::get_FilterMin(BSTR* pVal) { return online_->get_FilterMin(pVal); }
HRESULT COnlineDO::put_FilterMin(BSTR pVal) { return forward_put(&IOnline::put_FilterMin, pVal, 7); }
HRESULT COnlineDO::get_FilterMax(BSTR* pVal) { return online_->get_FilterMax(pVal); }
HRESULT COnlineDO::put_FilterMax(BSTR pVal) { return forward_put(&IOnline::put_FilterMax, pVal, 8); }
HRESULT COnlineDO::get_Sort(int32_t* pVal) { return online_->get_Sort(pVal); }
HRESULT COnlineDO::put_Sort(int32_t pVal) { return forward_put(&IOnline::put_Sort, pVal, 9); }
HRESULT COnlineDO::get_MaxRecords(int32_t* pVal) { return online_->get_MaxRecords(pVal); }
HRESULT COnlineDO::put_MaxRecords(int32_t pVal) { return forward_put(&IOnline::put_MaxRecords, pVal, 10); }
HRESULT COnlineDO::get_SortClause(BSTR* pVal) { return online_->get_SortClause(pVal); }
HRESULT COnlineDO::put_SortClause(BSTR pVal) { return forward_put(&IOnline::put_SortClause, pVal, 11); }
HRESULT COnlineDO::get_FilterClause(BSTR* pVal) { return online_->get_FilterClause(pVal); }
HRESULT COnlineDO::put_FilterClause(BSTR pVal) { return forward_put(&IOnline::put_FilterClause, pVal, 12); }

HRESULT COnlineDO::Open(int32_t ConnectionType, BSTR TableName, BSTR FieldNames, BSTR KeyField, BSTR FilterMin,
                        BSTR FilterMax, int32_t Sort, int32_t* pRes) {
    return online_->Open(ConnectionType, TableName, FieldNames, KeyField, FilterMin, FilterMax, Sort, pRes);
}

// An overload beside ComControl::Close, which the class keeps visible with a using-declaration.
// This one ends the subscription and leaves the control itself open.
HRESULT COnlineDO::Close(int32_t IDVeskConnect, VARIANT_BOOL* pRes) {
    return online_->Close(IDVeskConnect, pRes);
}

HRESULT COnlineDO::GetDataMember(BSTR DataMember, VARIANT* ppRs) {
    return online_->GetDataMember(DataMember, ppRs);
}

// The temporary ComPtr adds a reference and detach hands it over, so the caller must release the
// pointer it gets.
HRESULT COnlineDO::GetOnline(IOnline** ppOnl) {
    if (!ppOnl) return E_POINTER;
    *ppOnl = ComPtr<IOnline>(online_).detach();
    return S_OK;
}

HRESULT COnlineDO::InterfaceSupportsErrorInfo(const IID& iid) {
    return iid == IOnlineDO::iid ? S_OK : S_FALSE;
}

// ---- Events -----------------------------------------------------------------------------------

void COnlineDO::tell_listeners(BSTR member) {
    // A listener may remove itself (or others) while told: the calls go to the listeners of this
    // moment, each kept alive for its call.
    std::vector<ComPtr<DataSourceListener>> now;
    // The copy also protects the loop: erasing the current entry of listeners_ from inside a call
    // would invalidate the map iterator.
    for (const auto& [pointer, listener] : listeners_) now.push_back(listener);
    // A listener removed during this round is still told once more, and one added during it waits
    // for the next change.
    for (const auto& listener : now) listener->dataMemberChanged(member);
}

// ---- Data source ------------------------------------------------------------------------------

HRESULT COnlineDO::getDataMember(DataMember member, const IID& iid, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Row position and row set have their own sources in the Online. When that source fails or
    // gives null, control falls through and the recordset is asked for the same interface.
    if (iid == IID_IRowPosition || iid == IID_IRowset) {
        ComPtr<IUnknown> given;
        HRESULT h = iid == IID_IRowPosition ? online_->GetRowPosition(given.out()) : online_->GetRowset(given.out());
        if (SUCCEEDED(h) && given) return given->QueryInterface(iid, reinterpret_cast<void**>(out));
    }
    // The Variant owns the recordset reference and drops it on return. The caller keeps only the
    // reference that QueryInterface adds.
    Variant recordset;
    HRESULT h = online_->GetDataMember(member, recordset.out());
    if (FAILED(h)) return h;
    // A successful call may still carry no object. Anything but a non-null VT_DISPATCH ends here,
    // before the pointer is used.
    if (recordset.vt != VT_DISPATCH || !recordset.pdispVal) return E_POINTER;
    h = recordset.pdispVal->QueryInterface(iid, reinterpret_cast<void**>(out));
    // Every QueryInterface failure is reported as E_NOINTERFACE, as is a success that left *out
    // null.
    return SUCCEEDED(h) && *out ? S_OK : E_NOINTERFACE;
}

HRESULT COnlineDO::getDataMemberName(int32_t index, DataMember* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    // Indexes start at 0 and getDataMemberCount reports 1, so index 1 already gives E_INVALIDARG
    // with *name null. The string returned for index 0 is the caller's to free.
    if (index != 0) return E_INVALIDARG;
    *name = SysAllocString(u"Online");
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT COnlineDO::getDataMemberCount(int32_t* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT COnlineDO::addDataSourceListener(DataSourceListener* listener) {
    if (!listener) return E_POINTER;
    // try_emplace leaves an existing entry alone, so a listener added twice is held and told once,
    // and a single remove drops it.
    listeners_.try_emplace(listener, ComPtr<DataSourceListener>(listener));
    return S_OK;
}

HRESULT COnlineDO::removeDataSourceListener(DataSourceListener* listener) {
    // Erasing a pointer that was not added, null included, does nothing and still returns S_OK.
    listeners_.erase(listener);
    return S_OK;
}
