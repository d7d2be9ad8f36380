// The watchdog's shutdown window, fed by the supervision from the main thread. Without a window
// (GUI_MODE 0 or less, or no window could be made) every operation does nothing.
#pragma once

#include <cstdint>

#include "platform/os/handle.h"

// Opens the window with the list text (descriptions each followed by '\\') when gui_mode is above
// 0: hidden until shown (1) or shown at once (2). True when a window exists.
bool shutdown_window_open(const char* list_text, int gui_mode);
// Shows the list text when it differs from the last one.
void shutdown_window_set_list(const char* list_text);
// Sets the status line.
void shutdown_window_set_status(const char* text);
// Enters (or leaves) the shutdown: from now on the window asks the operator, after exit_timeout
// seconds (-1: never), whether to set exit_event, and asks on a close request.
void shutdown_window_set_state(bool shutting_down, int32_t exit_timeout, os_handle exit_event);
void shutdown_window_show(bool visible);
// Closes the window; the window thread ends before this returns.
void shutdown_window_close();
