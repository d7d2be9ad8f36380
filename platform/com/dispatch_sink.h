// The client side of a connection point: a sink for one outgoing dispatch interface named at run
// time. It answers IDispatch and that interface (as IDispatch); a derived class handles the events
// in Invoke. The type-information members are not offered. Set the interface before advising.
#pragma once

#include "platform/com/dispatch.h"

class DispatchSink : public IDispatch, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return outer_add_ref(); }
    uint32_t Release() override { return outer_release(); }

    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }

  protected:
    void set_outgoing(const IID& outgoing) { outgoing_ = outgoing; }
    std::span<const InterfaceEntry> interface_table() override;

  private:
    IID outgoing_{};
};
