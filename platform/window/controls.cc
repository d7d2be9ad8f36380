/*
 * Finds the window procedure for a control class and holds the helpers those procedures share.
 * Painting goes through the given drawing context in coordinates relative to the control, while
 * the line height is measured off-screen and so needs no context. Changes reach the parent as
 * WM_COMMAND messages.
 */
#include "platform/window/controls.h"

#include <strings.h>

#include "platform/window/cairo_dc.h"
#include "platform/window/control_look.h"

// These are defined beside their controls and declared in no header, so a changed parameter list
// must be changed here too or the program fails to link.
intptr_t win_static_proc(win_handle, uint32_t, uintptr_t, intptr_t);
intptr_t win_edit_proc(win_handle, uint32_t, uintptr_t, intptr_t);
intptr_t win_listbox_proc(win_handle, uint32_t, uintptr_t, intptr_t);
intptr_t win_combobox_proc(win_handle, uint32_t, uintptr_t, intptr_t);
intptr_t win_button_proc(win_handle, uint32_t, uintptr_t, intptr_t);

win_proc win_control_proc(const std::string& class_name) {
    static const struct {
        const char* name;
        win_proc proc;
    } kClasses[] = {{"static", win_static_proc},     {"edit", win_edit_proc},
                    {"listbox", win_listbox_proc},   {"combobox", win_combobox_proc},
                    {"button", win_button_proc}};
    for (const auto& c : kClasses) {
        if (strcasecmp(c.name, class_name.c_str()) == 0) return c.proc;
    }
    return nullptr;
}

void win_notify_parent(win_handle control, uint32_t notification) {
    const win_handle parent = win_parent(control);
    if (parent == 0) return;
    // The parent's handler may destroy the control before this returns, so callers should notify
    // last and not touch the control's state afterwards.
    win_send(parent, WM_COMMAND, win_command_word(win_id(control), notification),
             intptr_t(control));
}

win_rect win_draw_field(win_dc& dc, win_handle control, bool read_only) {
    const win_rect r = win_get_rect(control);
    const win_rect all{0, 0, r.width, r.height};
    dc.fill(all, read_only ? WIN_COLOR_FACE : WIN_COLOR_WINDOW);
    if (win_style(control) & WS_BORDER) {
        dc.frame(all, WIN_COLOR_SHADOW);
        // The border takes one pixel on each side: a control of 100 x 20 leaves 98 x 18 at 1, 1.
        return win_rect{1, 1, r.width - 2, r.height - 2};
    }
    return all;
}

void win_draw_label(win_dc& dc, int x, int y, const std::string& text, win_align align,
                    win_color color, int wrap) {
    std::string shown;
    size_t marked = std::string::npos;  // the byte in shown of the underlined character
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone "&" at the very end marks nothing and is kept as text.
        if (text[i] == '&' && i + 1 < text.size()) {
            ++i;
            // "Save &As" becomes "Save As" with marked at 5. Later single ampersands are dropped
            // too, but the first mark keeps the underline.
            if (text[i] != '&' && marked == std::string::npos) marked = shown.size();
        }
        shown += text[i];
    }
    dc.text(x, y, shown, align, color, wrap);
    if (marked == std::string::npos) return;
    const win_size whole = dc.measure(shown);
    // Once the text breaks into more lines, offsets measured on one line no longer tell where the
    // marked character stands.
    if (wrap > 0 && dc.measure(shown, wrap).height > whole.height) return;
    // The marked character with the rest of its UTF-8 sequence.
    size_t end = marked + 1;
    while (end < shown.size() && (uint8_t(shown[end]) & 0xC0) == 0x80)
        ++end;
    const int before = dc.measure(shown.substr(0, marked)).width;
    const int width = dc.measure(shown.substr(marked, end - marked)).width;
    // Repeats the placement done by text, from the unwrapped width, so that the underline falls
    // below its character.
    const int left = align == win_align::left     ? x
                     : align == win_align::center ? x - whole.width / 2
                                                  : x - whole.width;
    dc.fill(win_rect{left + before, y + whole.height - 1, width, 1}, color);
}

void win_draw_button(win_dc& dc, const win_rect& rect, const std::string& text, bool is_default) {
    dc.rectangle(rect, is_default ? WIN_COLOR_TEXT : WIN_COLOR_SHADOW, WIN_COLOR_FACE);
    if (is_default) dc.frame(win_rect{rect.x + 1, rect.y + 1, rect.width - 2, rect.height - 2}, WIN_COLOR_TEXT);
    // An empty label is measured as "X" to get the height of a line.
    const int height = dc.measure(text.empty() ? "X" : text).height;
    win_draw_label(dc, rect.x + rect.width / 2, rect.y + (rect.height - height) / 2, text,
                   win_align::center, WIN_COLOR_TEXT);
}

int win_line_height(win_handle control) {
    int points = 8;
    const std::string font = win_font(control, &points);
    // "Xg" reaches both above and below the baseline, so the height does not depend on an item's
    // own letters.
    return win_measure_text(font, points, "Xg").height + 1;
}
