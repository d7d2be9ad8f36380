// Apartments: a thread joins one with CoInitializeEx. A single-threaded apartment (STA) is one
// thread with a message queue; calls from other apartments reach its objects only as messages on
// that queue, served while the thread dispatches (in its message loop, or while it waits for a
// call of its own to another apartment, which makes re-entrant calls possible). The
// multithreaded apartment (MTA) is every thread that joined it; its objects are called directly.
// Everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/com/hresult.h"

inline constexpr uint32_t COINIT_MULTITHREADED = 0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 2;

// Joins the calling thread to an apartment: S_OK the first time, S_FALSE again (counted; each
// success is matched by CoUninitialize), RPC_E_CHANGED_MODE for the other kind.
HRESULT CoInitializeEx(void* reserved, uint32_t coinit);
// A single-threaded apartment.
HRESULT CoInitialize(void* reserved);
// Leaves the apartment after as many calls as CoInitialize(Ex) succeeded. When an STA ends,
// messages still queued for it are refused (their calls fail with RPC_E_DISCONNECTED). When the
// last apartment of the process ends, modules nobody uses are unloaded.
void CoUninitialize();

class Apartment;
using ApartmentPtr = std::shared_ptr<Apartment>;

// The calling thread's apartment; null when it joined none.
ApartmentPtr com_current_apartment();
bool com_is_sta(const Apartment& apartment);

// Runs call in apartment target and returns its HRESULT; the error information the call left on
// the target's thread is moved to the calling thread. In the same apartment, or in the MTA, the
// call runs directly. Otherwise it is posted to the target's queue and the caller waits; an STA
// caller keeps dispatching its own queue while it waits. RPC_E_DISCONNECTED when the target has
// ended or ends before serving the call.
HRESULT com_apartment_call(const ApartmentPtr& target, const std::function<HRESULT()>& call);

// Queues message for the apartment's thread (an STA). false when the apartment has ended.
bool com_apartment_post(const ApartmentPtr& target, std::function<void()> message);
// Dispatches every message queued for the calling thread's STA; the number dispatched.
size_t com_pump_messages();
// Runs body on a worker thread created for it and waits for its end, dispatching the calling
// STA's messages while waiting (a plain wait outside an STA); body's result.
uint32_t com_pumped_worker_call(const std::function<uint32_t()>& body);
// Runs a message loop on the calling STA until stop() is true (checked after every message and
// whenever com_apartment_wake is called for this apartment).
void com_message_loop(const std::function<bool()>& stop);
void com_apartment_wake(const ApartmentPtr& target);

// The host apartment: an STA thread of the layer's own, started on first use, where objects of
// apartment-threaded classes created from the MTA live. Ends with the last apartment.
ApartmentPtr com_host_apartment();

// Called when the last apartment of the process ends (activation unloads unused modules).
void com_set_last_apartment_hook(void (*hook)());
