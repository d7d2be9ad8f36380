// What the controls share: the sunken field of edits, lists and combo boxes, the raised face of
// buttons, the height of one line of text, and typing. Owner thread.
#pragma once

#include "platform/window/draw.h"

// A sunken white (or, read-only, face-coloured) field over the whole control; answers the inner
// rectangle.
win_rect win_draw_field(win_dc& dc, win_handle control, bool read_only);
// A label with a mnemonic as the platform's dialogs draw it: "&" marks the next character, which
// is drawn underlined without the "&"; "&&" is a plain "&". x, y, align, color and wrap as
// win_dc::text; a wrapped label is drawn without the underline.
void win_draw_label(win_dc& dc, int x, int y, const std::string& text, win_align align,
                    win_color color, int wrap = 0);
// A raised button face with its text centred (a mnemonic drawn by win_draw_label); a default
// button gets a darker outline.
void win_draw_button(win_dc& dc, const win_rect& rect, const std::string& text, bool is_default);
// The height of an item line in the control's font.
int win_line_height(win_handle control);

// Applies a typed character to the control's text: appended, or with 8 the last character
// removed.
void win_type_char(win_handle control, uintptr_t character);
