// The module's subscription map: from a subscription handle to the Online object that holds it
// and the apartment it lives in. An entry exists while the object's subscription is open; it
// holds a reference to the object, so that a routing or a close that found the entry can call the
// object after the map's lock is released. References leave the map and its copies in the
// object's apartment. Safe from any thread: every access holds the map's lock, and no call out of
// the map is made while it is held.
#pragma once

#include <cstdint>

#include "com/ovelink/dabrix.h"
#include "platform/com/apartment.h"

// One entry as handed out: a counted reference of its own, released in the object's apartment.
class OnlineRef {
  public:
    OnlineRef() = default;
    OnlineRef(IOnline* online, ApartmentPtr home);
    OnlineRef(const OnlineRef& other) : OnlineRef(other.online_, other.home_) {}
    OnlineRef& operator=(const OnlineRef& other);
    ~OnlineRef();

    IOnline* online() const { return online_; }
    const ApartmentPtr& home() const { return home_; }
    // Runs call with the object in its apartment (the caller waits; an STA caller dispatches).
    HRESULT call(const std::function<HRESULT(IOnline*)>& call) const;

  private:
    void reset();
    IOnline* online_ = nullptr;
    ApartmentPtr home_;
};

// Inserts (or replaces) the entry of handle.
void online_map_insert(uint32_t handle, IOnline* online, ApartmentPtr home);
// Erases the entry of handle, if any. The reference it held is released in the object's apartment.
void online_map_erase(uint32_t handle);
// The entry of handle into *out; false when there is none.
bool online_map_find(uint32_t handle, OnlineRef* out);
// The entry with the lowest handle into *handle and *out; false when the map is empty.
bool online_map_first(uint32_t* handle, OnlineRef* out);
