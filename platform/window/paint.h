// Drawing a whole window: the frame and caption bar that the layer draws itself for a top-level
// window with a caption, the background, then the window's and its visible children's WM_PAINT
// in creation order. The same drawing goes to the display, to a PNG file and to a test's
// recording context.
#pragma once

#include <string>

#include "platform/window/draw.h"
#include "platform/window/window.h"

// Draws the top-level window (of any window given) into the context, at the context's origin.
// Owner thread only: the procedures run for it.
void win_paint(win_handle window, win_dc& dc);

// Writes the top-level window holding the window, as it would show, to a PNG file; from any
// thread (another thread waits while the owner draws it). Hidden windows are drawn too. Returns
// false when the window does not exist or the file cannot be written.
bool win_write_png(win_handle window, const std::string& path);

// The close box of a top-level window's caption bar, in the window's coordinates (empty when it
// has none).
win_rect win_close_box(win_handle window);

// The size that the frame adds to the client area of a top-level window of the style.
win_size win_frame_size(uint32_t style);
