// Connection points: an object's outgoing interfaces. A client advises a sink on a connection
// point and gets a cookie; the object fires events to every advised sink in slot order (a freed
// slot is reused by the next Advise, and empty slots are skipped). Events are fired on the
// object's apartment thread, within the object's own methods or messages. The connection point
// lives inside its object and takes its references through the object.
#pragma once

#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

#include "platform/com/dispatch.h"

struct IConnectionPoint;

struct IConnectionPointContainer : IUnknown {
    static constexpr IID iid = IID_IConnectionPointContainer;
    // Enumeration is not offered: E_NOTIMPL.
    virtual HRESULT EnumConnectionPoints(IUnknown** out) = 0;
    // The connection point of an outgoing interface; CONNECT_E_NOCONNECTION when there is none.
    virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) = 0;
};

struct IConnectionPoint : IUnknown {
    static constexpr IID iid = IID_IConnectionPoint;
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
    // CONNECT_E_CANNOTCONNECT when the sink lacks the outgoing interface.
    virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
    // CONNECT_E_NOCONNECTION for a cookie that names no sink.
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
    // Enumeration is not offered: E_NOTIMPL.
    virtual HRESULT EnumConnections(IUnknown** out) = 0;
};

struct IPropertyNotifySink : IUnknown {
    static constexpr IID iid = IID_IPropertyNotifySink;
    virtual HRESULT OnChanged(DISPID id) = 0;
    virtual HRESULT OnRequestEdit(DISPID id) = 0;
};

class ConnectionPoint final : public IConnectionPoint {
  public:
    // container is the owning object's interface (its references count for the point).
    ConnectionPoint(IConnectionPointContainer* container, const IID& iid) : container_(container), iid_(iid) {}
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return container_->AddRef(); }
    uint32_t Release() override { return container_->Release(); }
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;
    HRESULT EnumConnections(IUnknown**) override { return E_NOTIMPL; }

    const IID& outgoing() const { return iid_; }
    // The advised sinks (each the outgoing interface), in slot order.
    std::vector<ComPtr<IUnknown>> sinks() const;
    // Releases every sink (the object does this as it goes).
    void clear();

  private:
    IConnectionPointContainer* container_;
    IID iid_;
    mutable std::mutex lock_;
    std::vector<IUnknown*> slots_;  // cookie = slot index + 1; null = free
};

// FindConnectionPoint over an object's points.
HRESULT com_find_connection_point(std::span<ConnectionPoint* const> points, const IID& iid,
                                  IConnectionPoint** out);

// Fires a dispatch event: IDispatch::Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD)
// on every sink in slot order, with args (given in declaration order) passed in reverse order.
// The arguments stay the caller's; results and failures of the sinks are ignored.
void com_fire_event(const ConnectionPoint& point, DISPID id, std::span<const VARIANT> args);
// Tells every IPropertyNotifySink that property id changed.
void com_fire_property_changed(const ConnectionPoint& point, DISPID id);
