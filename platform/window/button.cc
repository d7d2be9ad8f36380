// The push button.
#include "platform/window/control_look.h"
#include "platform/window/controls.h"

intptr_t win_button_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    switch (m) {
        case BM_CLICK:
        case WM_LBUTTONDOWN:
            // A disabled button drops the click and BM_CLICK alike, so its parent hears nothing.
            if (!(win_style(w) & WS_DISABLED)) win_notify_parent(w, BN_CLICKED);
            return 0;
        case WM_PAINT: {
            const win_rect r = win_get_rect(w);
            // The rectangle starts at 0, 0 because painting is relative to the button's own
            // corner; the low four style bits hold the button kind.
            win_draw_button(*reinterpret_cast<win_dc*>(lp), win_rect{0, 0, r.width, r.height},
                            win_get_text(w), (win_style(w) & 0xF) == BS_DEFPUSHBUTTON);
            return 0;
        }
        default:
            return win_def_proc(w, m, wp, lp);
    }
}
