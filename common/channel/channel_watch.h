// ChannelWatch: the process-wide registry of watches on messaging addresses. A watch is a
// callback and a context on an address; when a Carrow notification reports the address gone, the
// address's callbacks run once and its watches are dropped. Every function may be called from any
// thread and holds the registry's lock while it works; callbacks run with that lock held, on the
// thread that called OnSystemMsg. The registry keeps the address texts; contexts are the caller's.
#pragma once

#include <cstddef>

#include "platform/carrow/carrow.h"

// Called with the watched address (never null) and the watch's context. It may call Add and
// Remove for any address; it must not call OnSystemMsg, wait for a lock that another thread
// holds while it waits for the registry, nor throw.
using ChannelWatchCallback = void (*)(const char* address, void* context);

class ChannelWatch {
  public:
    ChannelWatch() = delete;

    // Appends the watch (callback, context) to the address's list, creating the list when the
    // address has none. A null address counts as "". The same pair may be added more than once
    // and then fires as often.
    static void Add(const char* address, ChannelWatchCallback callback, void* context);

    // Removes every watch of the address with this context, whatever its callback, and returns how
    // many it removed (0 for an address without list).
    static size_t Remove(const char* address, void* context);

    // Whether the address's list holds a watch with this context. False, without looking, while
    // the watches of an address are firing (that is, when called from a callback).
    static bool Contains(const char* address, void* context);

    // Examines one incoming record. Only a system notification (class 0x7F) with code 0xFF14
    // (network integrity lost; body "c" texts: the addresses still present) or 0xFF18 (body "c"
    // texts: the addresses gone) fires watches: with 0xFF18 those of every watched address that a
    // listed name matches, with 0xFF14 those of every watched address that no listed name matches
    // (an address of one's own login, ".service", counts as matched by any name). A listed login
    // name without service matches every address of that login; matching is case-sensitive; the
    // list ends at the first empty name. Addresses fire in strcmp order; each watch is removed
    // before its callback runs, in the order added, and a fired address loses its list.
    // REQUIRES: msg is a constructed record.
    static void OnSystemMsg(CommServMsg* msg);
};
