// The static control: text or an icon.
#include "platform/window/control_look.h"
#include "platform/window/controls.h"
#include "platform/window/window_detail.h"

namespace {

struct StaticState : WinControlState {
    const win_icon* icon = nullptr;
};

// The state is made on first use, so a control that was never given an icon answers null. The cast
// is unchecked: the window's control state must be a StaticState.
StaticState& state(win_handle w) {
    auto* s = static_cast<StaticState*>(win_control(w));
    if (s == nullptr) {
        win_set_control(w, std::make_unique<StaticState>());
        s = static_cast<StaticState*>(win_control(w));
    }
    return *s;
}

}  // namespace

intptr_t win_static_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    const uint32_t kind = win_style(w) & 0x1F;
    switch (m) {
        case STM_SETICON: {
            const win_icon* old = state(w).icon;
            // Keeps the pointer, not a copy, so the icon must outlive its use here. The previous
            // pointer goes back to the sender, as nothing here frees it.
            state(w).icon = reinterpret_cast<const win_icon*>(wp);
            win_invalidate(w);
            return reinterpret_cast<intptr_t>(old);
        }
        case STM_GETICON:
            return reinterpret_cast<intptr_t>(state(w).icon);
        case WM_PAINT: {
            auto& dc = *reinterpret_cast<win_dc*>(lp);
            if (kind == SS_ICON) {
                if (state(w).icon != nullptr) dc.icon(0, 0, *state(w).icon);
                return 0;
            }
            const win_rect r = win_get_rect(w);
            const bool centre = kind == SS_CENTER;
            // The x given is the anchor: the middle of the control for centred text, its left edge
            // otherwise.
            win_draw_label(dc, centre ? r.width / 2 : 0, 0, win_get_text(w),
                           centre ? win_align::center : win_align::left, WIN_COLOR_TEXT, r.width);
            return 0;
        }
        default:
            return win_def_proc(w, m, wp, lp);
    }
}
