// The combo box: a drop-down list, or an editable field with a list.
#include <algorithm>

#include "platform/window/control_look.h"
#include "platform/window/controls.h"
#include "platform/window/item_list.h"

namespace {

// The values are matched to the fields of WinItemMessages by position, so their order matters.
constexpr WinItemMessages kItemMessages = {
    CB_ADDSTRING, CB_DELETESTRING, CB_RESETCONTENT, CB_SETCURSEL,
    CB_GETCURSEL, CB_GETLBTEXT, CB_GETLBTEXTLEN, CB_GETCOUNT,
    CB_GETITEMDATA, CB_SETITEMDATA};

bool editable(win_handle w) {
    // CBS_DROPDOWNLIST (3) contains the bit of CBS_DROPDOWN (2), so the masked value is compared
    // whole; testing the bit alone would take both kinds as editable.
    return (win_style(w) & 0x3) == CBS_DROPDOWN;
}

// The text the field shows: the edit's for an editable box, else the selected item's.
void show_selection(win_handle w) {
    const WinItemList& list = win_items(w);
    const std::string text = list.valid(list.selected) ? list.items[size_t(list.selected)].text : "";
    // Going straight to the default procedure stores the text without sending the parent a
    // notification.
    win_def_proc(w, WM_SETTEXT, 0, reinterpret_cast<intptr_t>(text.c_str()));
}

}  // namespace

intptr_t win_combobox_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    WinItemOp op;
    if (win_item_op(m, kItemMessages, &op)) {
        const intptr_t answer = win_items(w).apply(op, wp, lp);
        // Removing an item leaves the text of an editable box alone, since the user may have typed
        // it; a box that cannot be edited must follow its selection.
        if (op == WinItemOp::set_selection || op == WinItemOp::reset ||
            (op == WinItemOp::remove && !editable(w))) {
            show_selection(w);
        }
        win_invalidate(w);
        return answer;
    }
    switch (m) {
        case WM_LBUTTONDOWN: {
            WinItemList& list = win_items(w);
            if (list.items.empty()) return 0;
            // Steps to the next item and wraps at the end: with three items 1 goes to 2 and 2 to
            // 0, and a selection of -1 goes to 0.
            list.selected = (list.selected + 1) % int(list.items.size());
            show_selection(w);
            win_notify_parent(w, CBN_SELCHANGE);
            return 0;
        }
        case WM_CHAR: {
            if (!editable(w)) return 0;
            win_type_char(w, wp);
            win_notify_parent(w, CBN_EDITCHANGE);
            return 0;
        }
        case WM_PAINT: {
            auto& dc = *reinterpret_cast<win_dc*>(lp);
            const win_rect r = win_get_rect(w);
            // The field is one line high; the list below it shows only when dropped.
            const int height = std::min(r.height, win_line_height(w) + 6);
            // A line height of 14 gives a field of 20 pixels even if the control is 100 high; the
            // clip keeps text inside it.
            dc.push_area(win_rect{0, 0, r.width, height});
            dc.fill(win_rect{0, 0, r.width, height}, WIN_COLOR_WINDOW);
            dc.frame(win_rect{0, 0, r.width, height}, WIN_COLOR_SHADOW);
            dc.text(3, 3, win_get_text(w), win_align::left, WIN_COLOR_TEXT);
            // Drawn after the text, so the square button covers the end of a long one.
            win_draw_button(dc, win_rect{r.width - height, 0, height, height}, "v", false);
            dc.pop_area();
            return 0;
        }
        default:
            return win_def_proc(w, m, wp, lp);
    }
}
