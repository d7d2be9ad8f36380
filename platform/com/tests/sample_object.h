// The sample class of the layer's tests and an event sink that records what reaches it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/errorinfo.h"
#include "platform/com/tests/sample.h"
#include "testing/com_event_sink.h"
#include "testing/property_notify_sink.h"

// The object is itself the container of its two connection points, which are built with a pointer
// to it and live exactly as long as it does.
class CSample : public ISampleDispatch, public IConnectionPointContainer, public ISupportErrorInfo,
                public ComObjectRoot {
  public:
    // Lets the object be created inside an outer one; its IUnknown methods then have to defer to
    // that outer object.
    static constexpr bool aggregatable = true;
    COM_DELEGATING_UNKNOWN
    CSample() : events_(this, IID__ISampleEvents), notify_(this, IID_IPropertyNotifySink) {}

    HRESULT get_Name(BSTR* pVal) override;
    HRESULT put_Name(BSTR pVal) override;
    HRESULT Thread(int32_t* pVal) override;
    HRESULT CallBack(IDispatch* peer, int32_t* pVal) override;
    HRESULT Fail() override;
    HRESULT Fire(int32_t value) override;
    HRESULT Add(int32_t a, const VARIANT& b, int32_t* sum, VARIANT* pVal) override;
    HRESULT Echo(int64_t word, int64_t* pVal) override;
    HRESULT Scale(int32_t value, int32_t factor, int32_t* pVal) override;
    HRESULT get_Peer(ISample** pVal) override;
    HRESULT put_Peer(ISample* pVal) override;
    HRESULT PeerThread(int32_t* pVal) override;

    // Clients cannot list the connection points and have to ask for one by its interface id.
    HRESULT EnumConnectionPoints(IUnknown**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override;
    // S_FALSE also passes SUCCEEDED, so callers must compare with S_OK.
    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override { return iid == ISample::iid ? S_OK : S_FALSE; }

  protected:
    std::span<const InterfaceEntry> interface_table() override;

  private:
    Bstr name_;
    // Holds a reference, so two objects that are each other's peer stay alive until one is given a
    // null peer.
    ComPtr<ISample> peer_;
    // Carries what Fire sends, while notify_ carries the property changes.
    ConnectionPoint events_;
    ConnectionPoint notify_;
};

// Records the property changes it is told of.
using PropertySink = RecordingNotifySink;

using EventSink = ComEventSink<IID__ISampleEvents>;
