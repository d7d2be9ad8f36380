// The event sink a control advises on its inner object to re-fire the inner object's events as
// its own: a dispatch object for one outgoing interface whose Invoke looks the event's dispid up
// in a handler table, changes the arguments to the table's fixed parameter types (texts and
// VARIANTs as new copies) and fires the same dispid with them to every sink of the control's
// point, synchronously. A dispid the table does not hold is accepted and ignored. Its reference
// count is not kept (AddRef and Release answer 1): it lives exactly as long as its owner's advise,
// and the owner destroys it after unadvise(). Runs on the owner's apartment thread.
#pragma once

#include <array>
#include <functional>
#include <span>

#include "platform/com/connpoint.h"

struct RelayHandler {
    DISPID id;
    uint8_t count;                 // number of parameters
    std::array<VARTYPE, 3> types;  // their types in declaration order (VT_VARIANT: as given)
};

class EventRelay final : public IDispatch {
  public:
    // After each re-fired event: the dispid and the arguments as fired (declaration order).
    using AfterFire = std::function<void(DISPID id, std::span<const VARIANT> args)>;

    EventRelay(const IID& outgoing, std::span<const RelayHandler> handlers, const ConnectionPoint& target,
               AfterFire after = {})
        : outgoing_(outgoing), handlers_(handlers), target_(target), after_(std::move(after)) {}
    ~EventRelay() { unadvise(); }
    EventRelay(const EventRelay&) = delete;
    EventRelay& operator=(const EventRelay&) = delete;

    // Advises the relay on source's connection point for the outgoing interface.
    HRESULT advise(IUnknown* source);
    // Removes the advise (nothing when there is none).
    void unadvise();

    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, uint32_t* arg_err) override;

  private:
    IID outgoing_;
    std::span<const RelayHandler> handlers_;
    const ConnectionPoint& target_;
    AfterFire after_;
    ComPtr<IConnectionPoint> source_point_;
    uint32_t cookie_ = 0;
};
