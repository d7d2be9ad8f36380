// Events: eventfd descriptors that are either set or not, in two flavours: a manual-reset event
// stays set until os_event_reset; an auto-reset event is reset by the one wait that it releases
// (see wait.h). Safe from any thread; the creator owns the handle (os_close_handle).
#pragma once

#include "platform/os/handle.h"

enum class os_event_reset_mode { manual, automatic };
enum class os_inheritance { none, inheritable };

// Creates an event, set when `initially_set`. An inheritable event keeps its descriptor across
// exec in children started with inherited handles (process.h) and is named to them by its number
// in hexadecimal ("KVXExitEvent=%X"); any other event is closed on exec. Returns the handle, or
// OS_INVALID_HANDLE with errno set.
os_handle os_event_create(os_event_reset_mode mode, bool initially_set, os_inheritance inheritance);

// Sets the event (waiters wake; a set event stays set). False (errno EBADF) when h is not an event
// of ours.
bool os_event_set(os_handle h);

// Resets the event. False (errno EBADF) when h is not an event of ours.
bool os_event_reset(os_handle h);

// True when the event is set at this moment (an auto-reset event is not consumed by looking).
bool os_event_is_set(os_handle h);
