#include "com/ovelink/online_map.h"

#include <map>
#include <mutex>

#include "platform/com/proxy.h"

namespace {

std::mutex map_lock;
// Set under the lock when the map is destroyed at the process's exit. The client library's
// callback thread may still route an event then (a program that ends without closing its
// connection): the map is then empty for good instead of freed under it.
bool map_ended = false;

struct Entries {
    std::map<uint32_t, OnlineRef> map;
    ~Entries() {
        std::map<uint32_t, OnlineRef> last;  // released after the lock
        std::lock_guard guard(map_lock);
        map_ended = true;
        last.swap(map);
    }
};

// The map, or null once it has ended; the caller holds the lock.
std::map<uint32_t, OnlineRef>* entries() {
    static Entries entries;
    return map_ended ? nullptr : &entries.map;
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
    auto* map = entries();
    if (!map) return;
    OnlineRef& slot = (*map)[handle];
    old = slot;
    slot = entry;
}

void online_map_erase(uint32_t handle) {
    OnlineRef old;  // released after the lock
    std::lock_guard guard(map_lock);
    auto* map = entries();
    if (!map) return;
    auto it = map->find(handle);
    if (it == map->end()) return;
    old = it->second;
    map->erase(it);
}

bool online_map_find(uint32_t handle, OnlineRef* out) {
    std::lock_guard guard(map_lock);
    auto* map = entries();
    if (!map) return false;
    auto it = map->find(handle);
    if (it == map->end()) return false;
    *out = it->second;
    return true;
}

bool online_map_first(uint32_t* handle, OnlineRef* out) {
    std::lock_guard guard(map_lock);
    auto* map = entries();
    if (!map || map->empty()) return false;
    *handle = map->begin()->first;
    *out = map->begin()->second;
    return true;
}
