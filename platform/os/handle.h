// Handles of the Windows-facility layer: events (eventfd) and processes (pidfd) are descriptors
// that this layer registers when it creates or adopts them. Every function is safe from any
// thread; a handle belongs to whoever created or adopted it until os_close_handle.
#pragma once

#include <cstddef>

// A handle is the descriptor's number; it is printed and handed down in hexadecimal ("%X").
using os_handle = int;
inline constexpr os_handle OS_INVALID_HANDLE = -1;

// What a handle stands for.
enum class os_handle_kind { none, event, process };

// True when the handle is neither 0 nor -1 (the frame's IsValidHandle rule). Descriptors of this
// layer are never 0, 1 or 2.
bool os_handle_valid(os_handle h);

// The kind of a handle registered by this layer; none for any other number.
os_handle_kind os_handle_kind_of(os_handle h);

// Closes a handle of this layer and forgets it. A process handle of a child that still runs is
// closed too; the child goes on and is reaped later, when this process next starts a process or
// closes a process handle. Returns false (errno EBADF) for a number that is not a handle of ours.
bool os_close_handle(os_handle h);

// Result of reading a handle that a parent handed down in the environment.
enum class os_inherit { ok, absent, refused };

// Reads the environment variable `name` (e.g. "KVXExitEvent") as the hexadecimal number of a
// descriptor inherited across exec, checks it and adopts it as a handle of the given kind (event:
// an open eventfd, adopted as a manual-reset event; process: an open pidfd). Returns:
// - ok: *h holds the adopted handle; it stays inheritable, so it can be handed on to children;
// - absent: the variable is not set; *h is OS_INVALID_HANDLE;
// - refused: the value is not a hexadecimal number, or the number is not an open descriptor of
//   that kind that this process does not already hold as a handle; *h is OS_INVALID_HANDLE and
//   `why` (when not null) receives a one-line reason such as
//   "KVXExitEvent=1F: descriptor 31 is not an inherited event".
os_inherit os_inherited_handle(const char* name, os_handle_kind kind, os_handle* h, char* why,
                               size_t why_size);
