// What the controls share: the sunken field of edits, lists and combo boxes, the raised face of
// buttons, the height of one line of text, and typing. Owner thread.
#pragma once

#include "platform/window/draw.h"

// A sunken white (or, read-only, face-coloured) field over the whole control; answers the inner
// rectangle.
win_rect win_draw_field(win_dc& dc, win_handle control, bool read_only);
// A raised button face with its text centred; a default button gets a darker outline.
void win_draw_button(win_dc& dc, const win_rect& rect, const std::string& text, bool is_default);
// The height of an item line in the control's font.
int win_line_height(win_handle control);

// Applies a typed character to the control's text: appended, or with 8 the last character
// removed.
void win_type_char(win_handle control, uintptr_t character);
