// Waiting on several handles at once (events and processes), with a time-out, in the manner of
// WaitForMultipleObjects with "any one". Safe from any thread; the handles stay the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/handle.h"

// Results (the Windows values).
inline constexpr uint32_t OS_WAIT_OBJECT_0 = 0;
inline constexpr uint32_t OS_WAIT_TIMEOUT = 0x102;
inline constexpr uint32_t OS_WAIT_FAILED = 0xFFFFFFFF;
// A time-out that never ends.
inline constexpr uint32_t OS_INFINITE = 0xFFFFFFFF;
// At most this many handles in one wait.
inline constexpr size_t OS_MAXIMUM_WAIT_OBJECTS = 64;

// Waits until one of the handles is signalled (an event is set; a process has ended) or
// timeout_ms milliseconds have passed (OS_INFINITE: no limit; 0: only looks). Returns
// OS_WAIT_OBJECT_0 + i for the lowest index i that is signalled, OS_WAIT_TIMEOUT, or
// OS_WAIT_FAILED (errno EINVAL for no handles or more than OS_MAXIMUM_WAIT_OBJECTS, EBADF for a
// number that is not a handle of ours). An auto-reset event is reset by the wait that returns its
// index, and by no other; a manual-reset event and a process stay signalled.
uint32_t os_wait_any(const os_handle* handles, size_t count, uint32_t timeout_ms);

// The same for one handle.
uint32_t os_wait_one(os_handle h, uint32_t timeout_ms);
