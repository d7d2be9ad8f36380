// The X11 back end: one connection per process, one X window per top-level window, drawn by the
// window's owner thread from the same painting that writes PNG files; a thread of its own turns
// exposures, clicks and the window manager's close request into the layer's messages.
#pragma once

#include <memory>

#include "platform/window/window_detail.h"

// The back end on the display named (null: $DISPLAY), or null when it cannot be opened.
std::unique_ptr<WinBackend> win_x11_open(const char* name);
