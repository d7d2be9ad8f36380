/*
 * Stands between an inner object and the control's own sinks. advise() keeps the connection point
 * and cookie that unadvise() needs, and Invoke converts every argument into local copies before
 * firing, so a failed conversion fires nothing.
 */
#include "platform/com/control/event_relay.h"

HRESULT EventRelay::advise(IUnknown* source) {
    if (!source) return E_POINTER;
    // Drops the earlier source first; if the new advise then fails, the relay listens to nothing.
    unadvise();
    ComPtr<IConnectionPointContainer> container;
    HRESULT h = source->QueryInterface(IID_IConnectionPointContainer, container.out_void());
    ComPtr<IConnectionPoint> point;
    if (SUCCEEDED(h)) h = container->FindConnectionPoint(outgoing_, point.out());
    if (SUCCEEDED(h)) h = point->Advise(static_cast<IDispatch*>(this), &cookie_);
    if (SUCCEEDED(h)) source_point_ = point;
    return h;
}

void EventRelay::unadvise() {
    if (!source_point_) return;
    source_point_->Unadvise(cookie_);
    source_point_.reset();
    cookie_ = 0;
}

HRESULT EventRelay::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == outgoing_) {
        *out = static_cast<IDispatch*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT EventRelay::Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                           uint32_t*) {
    const RelayHandler* handler = nullptr;
    for (const RelayHandler& h : handlers_)
        if (h.id == id) handler = &h;
    if (!handler) return S_OK;
    // Surplus arguments are tolerated: with 3 given and a count of 2, rgvarg[2] and rgvarg[1] are
    // used and rgvarg[0], the last declared, is ignored.
    if (!params || params->cArgs < handler->count) return DISP_E_BADPARAMCOUNT;
    Variant args[3];
    for (uint8_t i = 0; i < handler->count; ++i) {
        // Arguments arrive last first.
        const VARIANT& given = params->rgvarg[params->cArgs - 1 - i];
        const VARTYPE vt = handler->types[i];
        HRESULT h = vt == VT_VARIANT ? VariantCopyInd(&args[i], &given) : VariantChangeType(&args[i], &given, 0, vt);
        if (FAILED(h)) return h;
    }
    std::span<const VARIANT> fired(static_cast<const VARIANT*>(args), handler->count);
    com_fire_event(target_, id, fired);
    // Runs after the sinks, on the same converted arguments, which live only until Invoke returns.
    if (after_) after_(id, fired);
    return S_OK;
}
