/*
 * Implements the COM object that the layer's tests create and call: a stored name, a peer object,
 * arithmetic, events and a reported error. CSample_create builds it inside a module, and clients
 * then reach it through the interfaces listed in interface_table. Results go out through pointers
 * beside an HRESULT. A change of name and a call of Fire reach listeners through the two
 * connection points that FindConnectionPoint looks up.
 */
#include "platform/com/tests/sample_object.h"

ComModule& sample_module() {
    static ComModule module;
    return module;
}

HRESULT CSample_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CSample>(module, outer, iid, out);
}

std::span<const InterfaceEntry> CSample::interface_table() {
    static const InterfaceEntry table[] = {
        com_entry<CSample, ISample>(), com_entry<CSample, IDispatch, ISample>(),
        com_entry<CSample, ISupportErrorInfo>(), com_entry<CSample, IConnectionPointContainer>()};
    return table;
}

HRESULT CSample::get_Name(BSTR* pVal) {
    *pVal = SysAllocStringLen(name_.get(), SysStringLen(name_.get()));
    return S_OK;
}

HRESULT CSample::put_Name(BSTR pVal) {
    name_ = Bstr(bstr_view(pVal));
    // Sent after the new name is stored, so a listener that reads it back gets the new one.
    com_fire_property_changed(notify_, 1);
    return S_OK;
}

HRESULT CSample::Echo(int64_t word, int64_t* pVal) {
    *pVal = word;
    return S_OK;
}

HRESULT CSample::Scale(int32_t value, int32_t factor, int32_t* pVal) {
    *pVal = value * factor;
    return S_OK;
}

HRESULT CSample::get_Peer(ISample** pVal) {
    *pVal = ComPtr<ISample>(peer_).detach();
    return S_OK;
}

HRESULT CSample::put_Peer(ISample* pVal) {
    peer_ = pVal;
    return S_OK;
}

HRESULT CSample::PeerThread(int32_t* pVal) {
    // Reports the thread on which the peer's call runs, which need not be the caller's.
    return peer_ ? peer_->Thread(pVal) : E_POINTER;
}

HRESULT CSample::Thread(int32_t* pVal) {
    *pVal = thread_number();
    return S_OK;
}

HRESULT CSample::CallBack(IDispatch* peer, int32_t* pVal) {
    if (!peer) return E_POINTER;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant result;
    HRESULT h = peer->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
    // On failure *pVal stays as the caller left it.
    if (SUCCEEDED(h)) *pVal = result.lVal;
    return h;
}

HRESULT CSample::Fail() {
    return com_report_error(u"Meridel.Sample.1", ISample::iid, u"Sample failure", E_FAIL);
}

HRESULT CSample::Fire(int32_t value) {
    Bstr text(std::string_view("fired"));
    fire__ISampleEvents_Fired(events_, value, text.get());
    return S_OK;
}

HRESULT CSample::Add(int32_t a, const VARIANT& b, int32_t* sum, VARIANT* pVal) {
    // Used when b is omitted, which COM marks as VT_ERROR with DISP_E_PARAMNOTFOUND: a = 5 then
    // gives the sum 105 and the text "5+100".
    int32_t second = 100;
    if (!(b.vt == VT_ERROR && b.scode == DISP_E_PARAMNOTFOUND)) {
        Variant n;
        HRESULT h = VariantChangeType(&n, &b, 0, VT_I4);
        // Returns before either output is written.
        if (FAILED(h)) return h;
        second = n.lVal;
    }
    *sum = a + second;
    pVal->vt = VT_BSTR;
    pVal->bstrVal = bstr_from_utf8(std::to_string(a) + "+" + std::to_string(second));
    return S_OK;
}

HRESULT CSample::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
    ConnectionPoint* points[] = {&events_, &notify_};
    return com_find_connection_point(points, iid, out);
}
