// The list box.
#include "platform/window/control_look.h"
#include "platform/window/controls.h"
#include "platform/window/item_list.h"

namespace {

constexpr WinItemMessages kItemMessages = {
    LB_ADDSTRING, LB_DELETESTRING, LB_RESETCONTENT, LB_SETCURSEL,
    LB_GETCURSEL, LB_GETTEXT, LB_GETTEXTLEN, LB_GETCOUNT,
    LB_GETITEMDATA, LB_SETITEMDATA};

constexpr int kScrollBar = 16;

// Draws the rows from item 0 on, without any scroll offset; the bar is a plain rectangle that only
// takes its width from the rows.
void paint(win_handle w, win_dc& dc) {
    const WinItemList& list = win_items(w);
    const win_rect inner = win_draw_field(dc, w, false);
    const int line = win_line_height(w);
    // With lines of 16 pixels, 10 items need 160, so a field 150 high gets the bar.
    const bool scrolls = (win_style(w) & WS_VSCROLL) && int(list.items.size()) * line > inner.height;
    const int width = inner.width - (scrolls ? kScrollBar : 0);
    dc.push_area(win_rect{inner.x, inner.y, width, inner.height});
    // Rows are drawn while their top lies inside the field, so the last one may show only in part.
    for (size_t i = 0; i < list.items.size() && int(i) * line < inner.height; ++i) {
        const int y = int(i) * line;
        const bool selected = int(i) == list.selected;
        if (selected) dc.fill(win_rect{0, y, width, line}, WIN_COLOR_HIGHLIGHT);
        dc.text(2, y, list.items[i].text, win_align::left,
                selected ? WIN_COLOR_HIGHLIGHT_TEXT : WIN_COLOR_TEXT);
    }
    dc.pop_area();
    if (scrolls) {
        dc.rectangle(win_rect{inner.x + width, inner.y, kScrollBar, inner.height}, WIN_COLOR_SHADOW,
                     WIN_COLOR_FACE);
    }
}

}  // namespace

intptr_t win_listbox_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    WinItemOp op;
    if (win_item_op(m, kItemMessages, &op)) {
        const intptr_t answer = win_items(w).apply(op, wp, lp);
        win_invalidate(w);
        return answer;
    }
    switch (m) {
        case WM_LBUTTONDOWN: {
            // The high word is y: a click at y 40 with lines of 16 pixels is row 2.
            const int row = int((lp >> 16) & 0xFFFF) / win_line_height(w);
            WinItemList& list = win_items(w);
            // A click below the last item or on the selected one changes nothing and sends no
            // notification.
            if (!list.valid(row) || row == list.selected) return 0;
            list.selected = row;
            win_invalidate(w);
            // Sent after the selection is stored, so a parent that asks for LB_GETCURSEL now gets
            // the new row. LB_SETCURSEL goes through apply and notifies nobody.
            if (win_style(w) & LBS_NOTIFY) win_notify_parent(w, LBN_SELCHANGE);
            return 0;
        }
        case WM_PAINT:
            paint(w, *reinterpret_cast<win_dc*>(lp));
            return 0;
        default:
            return win_def_proc(w, m, wp, lp);
    }
}
