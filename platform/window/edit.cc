// The edit control: one line of text.
#include "platform/window/control_look.h"
#include "platform/window/controls.h"

namespace {

// Removes the last UTF-8 character.
void drop_last(std::string& text) {
    // Continuation bytes (10xxxxxx) are removed up to and including the lead byte: "é" is C3 A9,
    // so A9 goes and the loop stops after C3.
    while (!text.empty()) {
        const unsigned char c = text.back();
        text.pop_back();
        if ((c & 0xC0) != 0x80) break;
    }
}

}  // namespace

void win_type_char(win_handle control, uintptr_t character) {
    std::string text = win_get_text(control);
    if (character == 8) {
        drop_last(text);
    } else {
        text += char(character);
    }
    // Bypasses the control's own procedure: through win_edit_proc the text change would notify
    // EN_CHANGE, and WM_CHAR would then notify it a second time. The combo box also types through
    // here and sends its own notification.
    win_def_proc(control, WM_SETTEXT, 0, reinterpret_cast<intptr_t>(text.c_str()));
}

intptr_t win_edit_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    const bool read_only = (win_style(w) & ES_READONLY) != 0;
    switch (m) {
        case WM_SETTEXT: {
            const intptr_t done = win_def_proc(w, m, wp, lp);
            win_notify_parent(w, EN_CHANGE);
            return done;
        }
        case WM_CHAR: {
            // Read-only stops typing, while WM_SETTEXT still changes the text.
            if (read_only) return 0;
            win_type_char(w, wp);
            win_notify_parent(w, EN_CHANGE);
            return 0;
        }
        case WM_PAINT: {
            auto& dc = *reinterpret_cast<win_dc*>(lp);
            const win_rect inner = win_draw_field(dc, w, read_only);
            const std::string text = win_get_text(w);
            const int height = dc.measure(text.empty() ? "X" : text).height;
            // Moves the origin inside the border and clips long text there; an inner height of 18
            // and a text height of 14 put the text at y 2.
            dc.push_area(inner);
            dc.text(2, (inner.height - height) / 2, text, win_align::left, WIN_COLOR_TEXT);
            dc.pop_area();
            return 0;
        }
        default:
            return win_def_proc(w, m, wp, lp);
    }
}
