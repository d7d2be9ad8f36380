#include "com/ovelink/online_map.h"

#include <map>
#include <mutex>

#include "platform/com/proxy.h"

namespace {

std::mutex map_lock;
std::map<uint32_t, OnlineRef>& entries() {
    static std::map<uint32_t, OnlineRef> map;
    return map;
}

}  // namespace

OnlineRef::OnlineRef(IOnline* online, ApartmentPtr home) : online_(online), home_(std::move(home)) {
    if (online_) online_->AddRef();
}

OnlineRef& OnlineRef::operator=(const OnlineRef& other) {
    if (this != &other) {
        OnlineRef copy(other);
        reset();
        std::swap(online_, copy.online_);
        std::swap(home_, copy.home_);
    }
    return *this;
}

OnlineRef::~OnlineRef() { reset(); }

void OnlineRef::reset() {
    if (online_) com_release_in(home_, std::exchange(online_, nullptr));
    home_.reset();
}

HRESULT OnlineRef::call(const std::function<HRESULT(IOnline*)>& call) const {
    if (!online_) return E_POINTER;
    IOnline* online = online_;
    return com_apartment_call(home_, [&] { return call(online); });
}

void online_map_insert(uint32_t handle, IOnline* online, ApartmentPtr home) {
    OnlineRef entry(online, std::move(home));
    OnlineRef old;
    std::lock_guard guard(map_lock);
    OnlineRef& slot = entries()[handle];
    old = slot;
    slot = entry;
}

void online_map_erase(uint32_t handle) {
    OnlineRef old;  // released after the lock
    std::lock_guard guard(map_lock);
    auto it = entries().find(handle);
    if (it == entries().end()) return;
    old = it->second;
    entries().erase(it);
}

bool online_map_find(uint32_t handle, OnlineRef* out) {
    std::lock_guard guard(map_lock);
    auto it = entries().find(handle);
    if (it == entries().end()) return false;
    *out = it->second;
    return true;
}

bool online_map_first(uint32_t* handle, OnlineRef* out) {
    std::lock_guard guard(map_lock);
    if (entries().empty()) return false;
    *handle = entries().begin()->first;
    *out = entries().begin()->second;
    return true;
}
