// Proxies of the connection-point interfaces, so that a client in another apartment can find a
// point and advise its sink there: the calls run in the object's apartment, a point found comes
// back as a proxy, a sink goes over as a proxy of the client's apartment.
#include "platform/com/connpoint.h"
#include "platform/com/proxy.h"

namespace {

class ConnectionPointProxy final : public IConnectionPoint, public ComProxyRoot {
  public:
    using ComProxyRoot::ComProxyRoot;
    COM_PROXY_UNKNOWN(false)

    HRESULT GetConnectionInterface(IID* iid) override {
        return forward([&] { return target<IConnectionPoint>()->GetConnectionInterface(iid); });
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
        HRESULT h = forward([&] { return target<IConnectionPoint>()->GetConnectionPointContainer(out); });
        if (SUCCEEDED(h) && out) marshal_result(reinterpret_cast<IUnknown**>(out), IID_IConnectionPointContainer);
        return h;
    }
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override {
        ComPtr<IUnknown> travelling = com_marshal_argument(sink, IID_IUnknown);
        return forward([&] { return target<IConnectionPoint>()->Advise(travelling.get(), cookie); });
    }
    HRESULT Unadvise(uint32_t cookie) override {
        return forward([&] { return target<IConnectionPoint>()->Unadvise(cookie); });
    }
    HRESULT EnumConnections(IUnknown**) override { return E_NOTIMPL; }
};

class ConnectionPointContainerProxy final : public IConnectionPointContainer, public ComProxyRoot {
  public:
    using ComProxyRoot::ComProxyRoot;
    COM_PROXY_UNKNOWN(false)

    HRESULT EnumConnectionPoints(IUnknown**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override {
        HRESULT h = forward([&] { return target<IConnectionPointContainer>()->FindConnectionPoint(iid, out); });
        if (SUCCEEDED(h) && out) marshal_result(reinterpret_cast<IUnknown**>(out), IID_IConnectionPoint);
        return h;
    }
};

struct Registrar {
    Registrar() {
        com_register_proxy(IID_IConnectionPoint, [](const ApartmentPtr& home, IUnknown* target, void** out) {
            *out = static_cast<IConnectionPoint*>(new ConnectionPointProxy(home, target, IID_IConnectionPoint));
            return S_OK;
        });
        com_register_proxy(IID_IConnectionPointContainer, [](const ApartmentPtr& home, IUnknown* target, void** out) {
            *out = static_cast<IConnectionPointContainer*>(
                new ConnectionPointContainerProxy(home, target, IID_IConnectionPointContainer));
            return S_OK;
        });
    }
} registrar;

}  // namespace
