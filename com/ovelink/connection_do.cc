/*
 * Puts the process's one Connection behind a form control. Each control fetches the Connection
 * from the class factory in final_construct, hooks an event relay to it and only then adds itself
 * to g_holders, the count the controls share; the destructor undoes these steps, and the control
 * that brings the count to 0 closes the Connection. Most members are plain calls through
 * connection_, which they use unchecked, so they need a final_construct that succeeded. The
 * signing members go through IDispatch::Invoke by dispid instead.
 */
#include "com/ovelink/connection_do.h"

#include <atomic>
#include <vector>

#include "com/ovelink/module.h"

namespace {

const ControlClass kClass{&CLSID_ConnectionDO, &IID__IConnectionDOEvents, &dabrix_typelib, &dabrix_module,
                          132497};

// The events of the Connection that the control re-fires, with their parameter types.
constexpr RelayHandler kHandlers[] = {
    {100, 1, {VT_I4}}, {101, 1, {VT_I4}}, {102, 1, {VT_I4}}, {103, 1, {VT_I4}},
    {104, 1, {VT_I4}}, {108, 2, {VT_I4, VT_BSTR}}, {109, 1, {VT_I4}}, {110, 1, {VT_I4}},
    {111, 1, {VT_I4}}, {112, 1, {VT_I4}}, {113, 1, {VT_I4}}, {114, 1, {VT_I4}},
    {115, 1, {VT_I4}}, {116, 1, {VT_I4}}, {117, 1, {VT_I4}}, {118, 1, {VT_I4}},
    {119, 1, {VT_I4}}, {120, 1, {VT_I4}}, {121, 1, {VT_I4}},
};

// The controls of the process that hold the Connection: the last one to go closes it, so that
// destroying one control does not close the connection under the others.
std::atomic<int> g_holders{0};

}  // namespace

HRESULT CConnectionDO_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CConnectionDO>(module, outer, iid, out);
}

CConnectionDO::CConnectionDO() : ComControl(kClass), events_(this, IID__IConnectionDOEvents) {}

// The three groups are joined once, on the first call; the table is static, so the returned span
// stays valid afterwards.
std::span<const InterfaceEntry> CConnectionDO::interface_table() {
    using C = CConnectionDO;
    static const InterfaceEntry head[] = {com_entry<C, IDispatch, IConnectionDO>(), com_entry<C, IConnectionDO>(),
                                          com_entry<C, ISupportErrorInfo>(), com_entry<C, IConnectionPointContainer>()};
    static const auto control = control_interface_entries<C>();
    static const InterfaceEntry tail[] = {com_entry<C, IProvideClassInfo, IProvideClassInfo2>(),
                                          com_entry<C, IProvideClassInfo2>()};
    static const std::vector<InterfaceEntry> table = control_interface_table({head, control, tail});
    return table;
}

// The dispids must stay equal to the ids the puts give to fire_on_changed (0 IniFile, 1 Username,
// 2 Password), or a container would be told of a change in the wrong property.
std::span<const PropertyEntry> CConnectionDO::property_map() {
    static const PropertyEntry map[] = {
        {u"_cx_cy", PropertyEntry::Kind::extent, 0},
        {u"IniFile", PropertyEntry::Kind::dispid, 0},
        {u"Username", PropertyEntry::Kind::dispid, 1},
        {u"Password", PropertyEntry::Kind::dispid, 2, true /*secret*/},
    };
    return map;
}

// Each failure returns at once and leaves the later members unset; the destructor copes with that
// through its checks of sink_ and counted_.
HRESULT CConnectionDO::final_construct() {
    // The Connection's class object hands out the process's one Connection.
    ComPtr<IClassFactory> factory;
    HRESULT h = ovelink_server().get_class_object(CLSID_Connection, IID_IClassFactory, factory.out_void());
    if (SUCCEEDED(h)) h = factory->CreateInstance(nullptr, IID_IConnection, connection_.out_void());
    if (FAILED(h)) return h;
    sink_ = std::make_unique<EventRelay>(IID__IConnectionEvents, kHandlers, events_);
    h = sink_->advise(connection_.get());
    if (FAILED(h)) return h;
    // Counted once it is made: a control that failed to be made closes nothing as it goes.
    ++g_holders;
    counted_ = true;
    return S_OK;
}

// The order matters. The relay is unhooked first, so events raised by the Close below no longer
// reach this control, and connection_ is released only after Close has used it. With two controls
// the count goes from 2 to 1 and nothing is closed, then from 1 to 0 and the second one closes.
// The decrement and the test are one atomic step, so only one control can see the 0. Close's
// result is dropped, as a destructor has nobody to report it to.
CConnectionDO::~CConnectionDO() {
    if (sink_) sink_->unadvise();
    sink_.reset();
    if (counted_ && --g_holders == 0) {
        VARIANT_BOOL closed;
        Close(&closed);
    }
    connection_.reset();
    release_container();
    events_.clear();
}

HRESULT CConnectionDO::InterfaceSupportsErrorInfo(const IID& iid) {
    return iid == IConnectionDO::iid ? S_OK : S_FALSE;
}

void CConnectionDO::draw(win_dc& dc, const win_rect& bounds) {
    dc.rectangle(bounds, WIN_COLOR_TEXT, WIN_COLOR_WINDOW);
    dc.text(bounds.x + bounds.width / 2, bounds.y + 2, "ConnectionDO", win_align::center, WIN_COLOR_TEXT);
}

HRESULT CConnectionDO::get_IniFile(BSTR* pVal) { return connection_->get_IniFile(pVal); }
HRESULT CConnectionDO::get_Username(BSTR* pVal) { return connection_->get_Username(pVal); }
HRESULT CConnectionDO::get_Password(BSTR* pVal) { return connection_->get_Password(pVal); }
HRESULT CConnectionDO::get_ExtraPassword(BSTR* pVal) { return connection_->get_ExtraPassword(pVal); }

// put is a pointer to a virtual member, so the call still reaches the Connection's own override.
// The caller gets the put's result, not that of the notification.
HRESULT CConnectionDO::forward_put(HRESULT (IConnection::*put)(BSTR), BSTR value, DISPID id) {
    HRESULT h = (connection_.get()->*put)(value);
    fire_on_changed(id);
    return h;
}
HRESULT CConnectionDO::put_IniFile(BSTR pVal) { return forward_put(&IConnection::put_IniFile, pVal, 0); }
HRESULT CConnectionDO::put_Username(BSTR pVal) { return forward_put(&IConnection::put_Username, pVal, 1); }
HRESULT CConnectionDO::put_Password(BSTR pVal) { return forward_put(&IConnection::put_Password, pVal, 2); }
HRESULT CConnectionDO::put_ExtraPassword(BSTR pVal) { return forward_put(&IConnection::put_ExtraPassword, pVal, 3); }

HRESULT CConnectionDO::Open(BSTR IniFile, BSTR Username, BSTR Password, BSTR ExtraPassword, VARIANT_BOOL* pVal) {
    return connection_->Open(IniFile, Username, Password, ExtraPassword, pVal);
}
HRESULT CConnectionDO::Close(VARIANT_BOOL* pVal) { return connection_->Close(pVal); }
HRESULT CConnectionDO::GetTimeDelta(int32_t* pRes) { return connection_->GetTimeDelta(pRes); }

// Builds the argument array for Invoke by hand. The elements are plain VARIANTs, which free
// nothing when the vector goes, so the texts stay the caller's. If the call fails, *pVal is left
// as it was.
HRESULT CConnectionDO::call_signing(DISPID id, std::initializer_list<BSTR> texts, int32_t* pCryptoRes,
                                    VARIANT_BOOL* pVal) {
    if (!pCryptoRes || !pVal) return E_POINTER;
    ComPtr<IDispatch> dispatch = connection_.as<IDispatch>();
    if (!dispatch) return E_NOINTERFACE;
    // Arguments go last first: the out long, then the texts from the last.
    std::vector<VARIANT> args(texts.size() + 1);
    args[0].vt = VT_I4 | VT_BYREF;
    // Passed by reference, so the Connection writes its crypto code straight into the caller's
    // variable.
    args[0].plVal = pCryptoRes;
    size_t at = args.size();
    // Fills from the back: for OpenCryptoSystem there are four elements, KeyDir goes to args[3],
    // CertId to args[2] and FromAddress to args[1], which leaves args[0] to the out long.
    for (BSTR text : texts) {
        VARIANT& arg = args[--at];
        arg.vt = VT_BSTR;
        arg.bstrVal = text;
    }
    DISPPARAMS params{args.data(), nullptr, static_cast<uint32_t>(args.size()), 0};
    Variant result;
    HRESULT h = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                                 nullptr);
    // A result of another type than VT_BOOL counts as false, even though the call itself
    // succeeded.
    if (SUCCEEDED(h)) *pVal = result.vt == VT_BOOL ? result.boolVal : VARIANT_FALSE;
    return h;
}

HRESULT CConnectionDO::OpenCryptoSystem(BSTR KeyDir, BSTR CertId, BSTR FromAddress, int32_t* pCryptoRes,
                                        VARIANT_BOOL* pVal) {
    return call_signing(105, {KeyDir, CertId, FromAddress}, pCryptoRes, pVal);
}
HRESULT CConnectionDO::CloseCryptoSystem(int32_t* pCryptoRes, VARIANT_BOOL* pVal) {
    // With no texts the array holds just the out long and the loop does not run.
    return call_signing(106, {}, pCryptoRes, pVal);
}
HRESULT CConnectionDO::OpenCryptoSystemEx(BSTR KeyDir, BSTR CertId, BSTR KeyId, BSTR FromAddress,
                                          int32_t* pCryptoRes, VARIANT_BOOL* pVal) {
    return call_signing(107, {KeyDir, CertId, KeyId, FromAddress}, pCryptoRes, pVal);
}
HRESULT CConnectionDO::SetCryptoSystemSignParamEx(BSTR CertId, BSTR KeyId, BSTR FromAddress, int32_t* pCryptoRes,
                                                  VARIANT_BOOL* pVal) {
    // This 108 is a method's dispid on the Connection's dispatch interface; the 108 in kHandlers
    // is an event's and has nothing to do with it.
    return call_signing(108, {CertId, KeyId, FromAddress}, pCryptoRes, pVal);
}
