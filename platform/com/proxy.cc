/*
 * Keeps a locked table of proxy factories by IID and uses it to wrap objects of one apartment for
 * callers in another. com_make_proxy queries the object at home and hands that reference to the
 * factory; the proxy keeps it until its destructor gives it back through com_release_in. Calls go
 * through forward, while Invoke also swaps object arguments and an object result for proxies. The
 * built-in factories register during static initialisation, so proxies for IUnknown and IDispatch
 * cannot be made before that.
 */
#include "platform/com/proxy.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct IidLess {
    bool operator()(const IID& a, const IID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};

std::mutex factories_lock;
std::map<IID, ProxyFactory, IidLess>& factories() {
    // Never deleted, so a module that removes its factories during process shutdown still finds a
    // live map; building it on first use likewise serves registrations from other static
    // initialisers.
    static auto* map = new std::map<IID, ProxyFactory, IidLess>;
    return *map;
}

ProxyFactory find_factory(const IID& iid) {
    std::lock_guard guard(factories_lock);
    auto it = factories().find(iid);
    return it == factories().end() ? nullptr : it->second;
}

class UnknownProxy final : public IUnknown, public ComProxyRoot {
  public:
    using ComProxyRoot::ComProxyRoot;
    COM_PROXY_UNKNOWN(false)
};

class DispatchProxy final : public IDispatch, public ComProxyRoot {
  public:
    using ComProxyRoot::ComProxyRoot;
    COM_PROXY_UNKNOWN(false)

    HRESULT GetTypeInfoCount(uint32_t* count) override {
        return forward([&] { return target<IDispatch>()->GetTypeInfoCount(count); });
    }
    HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) override {
        // Type information is constant data, usable from any thread.
        return forward([&] { return target<IDispatch>()->GetTypeInfo(index, lcid, info); });
    }
    HRESULT GetIDsOfNames(const IID& iid, char16_t** names, uint32_t count, LCID lcid, DISPID* ids) override {
        return forward([&] { return target<IDispatch>()->GetIDsOfNames(iid, names, count, lcid, ids); });
    }
    HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, uint32_t* arg_err) override {
        return forward_invoke(id, iid, lcid, flags, params, result, excep, arg_err);
    }
};

struct Builtins {
    Builtins() {
        com_register_proxy(IID_IUnknown, [](const ApartmentPtr& home, IUnknown* target, void** out) {
            *out = static_cast<IUnknown*>(new UnknownProxy(home, target, IID_IUnknown));
            return S_OK;
        });
        com_register_proxy(IID_IDispatch, [](const ApartmentPtr& home, IUnknown* target, void** out) {
            *out = static_cast<IDispatch*>(new DispatchProxy(home, target, IID_IDispatch));
            return S_OK;
        });
    }
} builtins;

}  // namespace

void com_register_proxy(const IID& iid, ProxyFactory factory) {
    std::lock_guard guard(factories_lock);
    if (factory)
        factories()[iid] = factory;
    else
        factories().erase(iid);
}

HRESULT com_make_proxy(const ApartmentPtr& home, IUnknown* object, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!object) return E_POINTER;
    ProxyFactory factory = find_factory(iid);
    if (!factory) return E_NOINTERFACE;
    IUnknown* target = nullptr;
    // The query runs in home because object may be called only there. The reference it adds to
    // target passes to the proxy, which is why nothing is released here on success.
    HRESULT h = com_apartment_call(home, [&] {
        return object->QueryInterface(iid, reinterpret_cast<void**>(&target));
    });
    if (FAILED(h)) return h;
    return factory(home, target, out);
}

HRESULT com_marshal(const ApartmentPtr& home, IUnknown* object, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!object) return E_POINTER;
    // Only an STA's object seen from elsewhere needs a proxy. With no home, in home itself, or for
    // a home that is not an STA, the plain pointer is given.
    if (!home || home == com_current_apartment() || !com_is_sta(*home))
        return object->QueryInterface(iid, out);
    return com_make_proxy(home, object, iid, out);
}

ComPtr<IUnknown> com_marshal_argument(IUnknown* p, const IID& iid) {
    ApartmentPtr from = com_current_apartment();
    if (!p || !from || !com_is_sta(*from)) return ComPtr<IUnknown>(p);
    IUnknown* proxy = nullptr;
    if (FAILED(com_make_proxy(from, p, iid, reinterpret_cast<void**>(&proxy)))) return ComPtr<IUnknown>(p);
    return ComPtr<IUnknown>::adopt(proxy);
}

void com_release_in(const ApartmentPtr& home, IUnknown* object) {
    if (!object) return;
    HRESULT h = com_apartment_call(home, [object] {
        object->Release();
        return S_OK;
    });
    // The lambda returns S_OK whatever Release gives, so this code can come only from the
    // apartment call itself. Without the direct release the reference would leak.
    if (h == RPC_E_DISCONNECTED) object->Release();
}
ComProxyRoot::ComProxyRoot(const ApartmentPtr& home, IUnknown* target, const IID& iid)
    : home_(home), target_(target), iid_(iid) {}

ComProxyRoot::~ComProxyRoot() {
    com_release_in(home_, target_);
}

uint32_t ComProxyRoot::proxy_release() {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT ComProxyRoot::proxy_query(const IID& iid, void** out, IUnknown* self, bool dual) {
    if (!out) return E_POINTER;
    // The proxy answers its own interfaces with itself. Anything else becomes a separate proxy
    // with its own count, or the plain pointer when com_marshal needs no proxy.
    if (iid == iid_ || iid == IID_IUnknown || (dual && iid == IID_IDispatch)) {
        self->AddRef();
        *out = self;
        return S_OK;
    }
    return com_marshal(home_, target_, iid, out);
}

HRESULT ComProxyRoot::forward_invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                     uint32_t* arg_err) const {
    // Object arguments travel as proxies for this apartment; the rest as they are (by-ref outs
    // keep pointing at the caller's memory, which outlives the call).
    DISPPARAMS copy{};
    std::vector<VARIANT> args;
    std::vector<ComPtr<IUnknown>> keep;
    if (params) {
        copy = *params;
        // A shallow copy, so that elements can be swapped below without touching the caller's
        // array. Of two arguments, VT_I4 and VT_DISPATCH, the first stays as it is and the second
        // gets a new punkVal.
        args.assign(params->rgvarg, params->rgvarg + params->cArgs);
        for (VARIANT& a : args) {
            if (a.vt != VT_DISPATCH && a.vt != VT_UNKNOWN) continue;
            // keep owns the references until the call has returned, because args holds bare
            // pointers. A VT_BYREF argument fails the exact type test above and passes unchanged.
            keep.push_back(com_marshal_argument(a.punkVal, a.vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown));
            a.punkVal = keep.back().get();
        }
        copy.rgvarg = args.data();
    }
    // target_ is the IDispatch itself or a dual interface, whose first members are IDispatch's.
    auto* dispatch = static_cast<IDispatch*>(target_);
    HRESULT h = forward([&] {
        return dispatch->Invoke(id, iid, lcid, flags, params ? &copy : nullptr, result, excep, arg_err);
    });
    if (result && (result->vt == VT_DISPATCH || result->vt == VT_UNKNOWN))
        marshal_result(&result->punkVal, result->vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown);
    return h;
}

void ComProxyRoot::marshal_result(IUnknown** p, const IID& iid) const {
    if (!*p) return;
    IUnknown* object = *p;
    IUnknown* proxy = nullptr;
    // The object's reference was made in its apartment; the proxy takes a reference of its own.
    if (SUCCEEDED(com_marshal(home_, object, iid, reinterpret_cast<void**>(&proxy)))) {
        *p = proxy;
        // Released only after com_marshal has succeeded, since until then this may be the object's
        // last reference.
        com_release_in(home_, object);
    }
}
