// The display of the process's top-level windows: real windows on an X11 server, or none, when
// windows are drawn only off-screen (into PNG files). Off-screen until a display is opened.
#pragma once

#include "platform/window/draw.h"

// Opens the X11 display named (null: $DISPLAY) for the windows made from now on; false, and the
// layer stays off-screen, when there is none or it cannot be opened. A program calls it once at
// its start, before its first window.
bool win_open_display(const char* name);

// Closes the display: later windows are off-screen again. REQUIRES: no top-level window exists.
void win_close_display();

// Whether windows go to a display.
bool win_has_display();

// The size of the screen in pixels (1024 x 768 off-screen).
win_size win_screen_size();
