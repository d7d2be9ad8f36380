// Interface marshalling within the process: a proxy stands for an object of another apartment
// and runs each call in that apartment (com_apartment_call), so the object is only ever called
// on its own thread. Proxies of an interface are made by its proxy factory: generated ones for
// described interfaces, the layer's own for IUnknown and IDispatch. A proxy holds one reference
// to its object, released in the object's apartment. Interface arguments passed through a proxy
// are themselves wrapped for the apartment they come from.
#pragma once

#include <atomic>
#include <functional>

#include "platform/com/apartment.h"
#include "platform/com/dispatch.h"

using ProxyFactory = HRESULT (*)(const ApartmentPtr& home, IUnknown* target, void** out);

// Registers (or, with null, removes) the proxy factory of an interface. A module registers its
// factories while loaded and removes them before it is unloaded.
void com_register_proxy(const IID& iid, ProxyFactory factory);

// An interface of object for use in the calling apartment, when the object lives in home (its
// own pointer, AddRef'd, when no proxy is needed). E_NOINTERFACE when the object lacks iid or
// no proxy is known for it.
HRESULT com_marshal(const ApartmentPtr& home, IUnknown* object, const IID& iid, void** out);

// A proxy of object (which lives in home) for iid, whatever the calling apartment; when called
// in home it calls the object directly. E_NOINTERFACE as com_marshal.
HRESULT com_make_proxy(const ApartmentPtr& home, IUnknown* object, const IID& iid, void** out);
// An interface argument that a call through a proxy hands to another apartment: a proxy of it
// for the calling STA (the pointer itself outside an STA). Null for null.
ComPtr<IUnknown> com_marshal_argument(IUnknown* p, const IID& iid);
// Releases a reference in the object's apartment (directly when that has ended).
void com_release_in(const ApartmentPtr& home, IUnknown* object);

// The base of every proxy: the reference count, the object and its apartment, forwarding of
// calls and QueryInterface for the proxy's other interfaces.
class ComProxyRoot {
  public:
    ComProxyRoot(const ApartmentPtr& home, IUnknown* target, const IID& iid);
    virtual ~ComProxyRoot();
    ComProxyRoot(const ComProxyRoot&) = delete;
    ComProxyRoot& operator=(const ComProxyRoot&) = delete;

  protected:
    HRESULT proxy_query(const IID& iid, void** out, IUnknown* self, bool dual);
    uint32_t proxy_add_ref() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t proxy_release();
    // Runs call in the object's apartment; interface results should then go through
    // marshal_result.
    HRESULT forward(const std::function<HRESULT()>& call) const { return com_apartment_call(home_, call); }
    // IDispatch::Invoke through the proxy (of IDispatch or of a dual interface): object arguments travel as proxies for the calling
    // apartment, an object result comes back as a proxy.
    HRESULT forward_invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excep, uint32_t* arg_err) const;
    // Wraps an interface the object handed out so that the caller can use it.
    void marshal_result(IUnknown** p, const IID& iid) const;
    template <class I>
    I* target() const {
        return static_cast<I*>(target_);
    }
    const ApartmentPtr& home() const { return home_; }

  private:
    ApartmentPtr home_;
    IUnknown* target_;  // the object's interface of the proxy's IID, one reference
    IID iid_;
    std::atomic<uint32_t> refs_{1};
};

#define COM_PROXY_UNKNOWN(dual)                                                  \
    HRESULT QueryInterface(const IID& iid, void** out) override {                \
        return proxy_query(iid, out, this, dual);                                \
    }                                                                            \
    uint32_t AddRef() override { return proxy_add_ref(); }                       \
    uint32_t Release() override { return proxy_release(); }
