/*
 * Keeps the sinks advised on an object's outgoing interface and calls them when events fire.
 * Advise() stores a referenced pointer in a slot, and Unadvise() or clear() takes it out again.
 * lock_ covers only the slot table, never a call into a sink. Firing works on the copy made by
 * sinks(), so a sink may advise or unadvise while it handles an event.
 */
#include "platform/com/connpoint.h"

ConnectionPoint::~ConnectionPoint() {
    clear();
}

HRESULT ConnectionPoint::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        AddRef();
        *out = static_cast<IConnectionPoint*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
    if (!out) return E_POINTER;
    container_->AddRef();
    *out = container_;
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie) {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    IUnknown* held = nullptr;
    // Asked before the lock is taken, as this runs the sink's code. The pointer kept is the
    // outgoing interface itself, which the casts in the firing functions rely on.
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&held)))) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard guard(lock_);
    // The lowest free slot is taken: with cookies 1, 2 and 3 given out, Unadvise(2) makes the next
    // Advise return 2. A cookie must therefore not be used again after its Unadvise.
    size_t slot = 0;
    while (slot < slots_.size() && slots_[slot]) ++slot;
    if (slot == slots_.size()) slots_.push_back(nullptr);
    slots_[slot] = held;
    *cookie = static_cast<uint32_t>(slot + 1);
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(uint32_t cookie) {
    IUnknown* sink = nullptr;
    {
        std::lock_guard guard(lock_);
        if (cookie == 0 || cookie > slots_.size() || !slots_[cookie - 1]) return CONNECT_E_NOCONNECTION;
        sink = std::exchange(slots_[cookie - 1], nullptr);
    }
    // Released outside the lock, because a sink destroyed here may call back into this point and
    // lock_ is not recursive.
    sink->Release();
    return S_OK;
}

// The references in the copy keep each sink alive until firing is over, even one unadvised
// meanwhile.
std::vector<ComPtr<IUnknown>> ConnectionPoint::sinks() const {
    std::lock_guard guard(lock_);
    std::vector<ComPtr<IUnknown>> out;
    for (IUnknown* s : slots_)
        if (s) out.emplace_back(s);
    return out;
}

void ConnectionPoint::clear() {
    std::vector<IUnknown*> left;
    {
        std::lock_guard guard(lock_);
        // Leaves the table empty, so old cookies then get CONNECT_E_NOCONNECTION and a second
        // clear() does nothing.
        left.swap(slots_);
    }
    for (IUnknown* s : left)
        if (s) s->Release();
}

HRESULT com_find_connection_point(std::span<ConnectionPoint* const> points, const IID& iid,
                                  IConnectionPoint** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (ConnectionPoint* p : points)
        if (p->outgoing() == iid) {
            // Counted on the container, so the caller's pointer keeps the whole object alive.
            p->AddRef();
            *out = p;
            return S_OK;
        }
    return CONNECT_E_NOCONNECTION;
}

void com_fire_event(const ConnectionPoint& point, DISPID id, std::span<const VARIANT> args) {
    // DISPPARAMS wants the last argument first: (a, b) is passed as b, a. These are flat copies
    // sharing the caller's strings and objects, so they are not cleared here.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    for (const ComPtr<IUnknown>& sink : point.sinks()) {
        // Holds only for a point whose outgoing interface derives from IDispatch.
        auto* dispatch = static_cast<IDispatch*>(sink.get());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<uint32_t>(reversed.size()), 0};
        dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    }
}

void com_fire_property_changed(const ConnectionPoint& point, DISPID id) {
    // The point must have been made for IPropertyNotifySink, as the cast is not checked.
    for (const ComPtr<IUnknown>& sink : point.sinks()) static_cast<IPropertyNotifySink*>(sink.get())->OnChanged(id);
}
