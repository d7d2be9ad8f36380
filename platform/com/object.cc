/*
 * Counts references, answers interface queries and creates objects through factories. A new object
 * holds one reference while it is set up; when inner_release takes the count to zero it deletes
 * the object, whose destructor unlocks the module. A lookup adds its reference through the
 * interface it found, so a delegating interface of an aggregated object counts on the outer one.
 */
#include "platform/com/object.h"

ComModule& com_layer_module() {
    static ComModule module;
    return module;
}

ComObjectRoot::~ComObjectRoot() {
    if (module_) module_->unlock();
}

HRESULT ComObjectRoot::inner_query_interface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::span<const InterfaceEntry> table = interface_table();
    IUnknown* found = nullptr;
    if (iid == IID_IUnknown) {
        // An aggregated object must give inner_ here: its table entries delegate to the outer
        // object, which would answer for itself. Otherwise the first entry is the identity, so its
        // place in the table matters.
        found = outer_ || table.empty() ? &inner_ : table.front().cast(this);
    } else {
        for (const InterfaceEntry& entry : table) {
            if (*entry.iid == iid) {
                found = entry.cast(this);
                break;
            }
        }
    }
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    *out = found;
    return S_OK;
}

uint32_t ComObjectRoot::inner_add_ref() {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool ComObjectRoot::inner_try_add_ref() {
    uint32_t count = refs_.load(std::memory_order_relaxed);
    // Zero and the kDestroying bit both refuse, which covers the gap in inner_release between the
    // last decrement and the store. A lost exchange reloads count, so each retry tests the fresh
    // value.
    while (count != 0 && (count & kDestroying) == 0) {
        if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

uint32_t ComObjectRoot::inner_release() {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // A count that cannot reach zero again while the destructor releases what it holds, and
        // that inner_try_add_ref recognises.
        refs_.store(kDestroying, std::memory_order_relaxed);
        delete this;
    }
    return left;
}

ClassFactory::~ClassFactory() {
    if (singleton_) singleton_->Release();
}

HRESULT ClassFactory::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (kind_ == Kind::ordinary) return create_(module_, outer, iid, out);
    if (outer) return CLASS_E_NOAGGREGATION;
    // Held across the test and the creation, so two first callers cannot each make an object.
    std::lock_guard guard(lock_);
    if (!singleton_) {
        HRESULT h = create_(module_, nullptr, IID_IUnknown, reinterpret_cast<void**>(&singleton_));
        if (FAILED(h)) return h;
    }
    return singleton_->QueryInterface(iid, out);
}

HRESULT ClassFactory::LockServer(int32_t lock) {
    if (lock)
        module_.lock();
    else
        module_.unlock();
    return S_OK;
}
