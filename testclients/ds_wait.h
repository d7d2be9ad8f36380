// The console test clients' wait for their data server: the Connection reports it
// (DSConnected) within a bounded time, or the client gives up and says why.
#pragma once

#include <cstdint>

#include "platform/os/handle.h"

// How long a client waits for its data server to be reported.
inline constexpr uint32_t kDsWaitMs = 10000;

// Waits at most kDsWaitMs for the event connected (set when the data server is reported); a
// single-threaded client goes on dispatching its apartment's messages meanwhile, as its events
// arrive that way. True when it was set; otherwise prints "Can't connect to DS: timeout
// expired\n", or "Error in WaitForSingleObject\n" for a wait that failed, says the same on
// standard error after the program's name ("quillon: Can't connect to DS: timeout expired"), as
// the clients' other failures are said, and gives false.
bool client_wait_for_ds(os_handle connected, const char* program);
