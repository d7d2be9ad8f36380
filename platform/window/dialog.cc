/*
 * Builds dialogs from templates and runs modal ones. Creation makes a hidden window, attaches a
 * DialogState to it, adds the controls, and only then connects the dialog procedure and calls it
 * with WM_INITDIALOG. From there dialog_class_proc offers messages to that procedure first and
 * handles what it declines. win_end_dialog merely records a result in the state; win_run_modal
 * notices it, destroys the dialog and returns the result.
 */
#include "platform/window/dialog.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/window/controls.h"
#include "platform/window/display.h"
#include "platform/window/paint.h"
#include "platform/window/window_detail.h"

namespace {

struct DialogState : WinControlState {
    win_dialog_proc proc = nullptr;
    // The icon controls hold plain pointers to these, so the icons must live as long as the dialog
    // does.
    std::vector<std::unique_ptr<win_icon>> icons;
    bool ended = false;
    intptr_t result = 0;
};

DialogState* dialog_state(win_handle w) {
    // Null for a window whose control state is of another type, which is how the functions below
    // reject windows that are not dialogs.
    return dynamic_cast<DialogState*>(win_control(w));
}

intptr_t dialog_class_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    DialogState* state = dialog_state(w);
    if (state != nullptr && state->proc != nullptr && m != WM_CREATE) {
        const intptr_t handled = state->proc(w, m, wp, lp);
        // The procedure may have destroyed the dialog, so state must not be used from here on.
        if (handled != 0) return handled;
    }
    switch (m) {
        case WM_CLOSE:
            // Closing acts like a click on Cancel, with no control in lparam; the dialog stays
            // until its procedure reacts to the command.
            win_send(w, WM_COMMAND, win_command_word(IDCANCEL, BN_CLICKED), 0);
            return 0;
        case WM_PAINT:
            return 0;
        case WM_DESTROY:
            win_wake_loop();  // a modal loop running for the dialog sees it gone
            return 0;
        default:
            return win_def_proc(w, m, wp, lp);
    }
}

}  // namespace

win_handle win_create_dialog_indirect(const win_dialog_template& tmpl, const win_resources* res,
                                      win_handle parent, win_dialog_proc proc, intptr_t init) {
    const bool child = (tmpl.style & WS_CHILD) != 0;
    const win_size base = win_dialog_base_units(tmpl.font, tmpl.points);
    win_rect rect = win_dialog_to_pixels(win_rect{tmpl.x, tmpl.y, tmpl.cx, tmpl.cy}, base);
    if (!child) {
        const win_size frame = win_frame_size(tmpl.style);
        // The template gives the inner size, so a top-level dialog grows by its frame before it is
        // centred.
        rect.width += frame.width;
        rect.height += frame.height;
        if (tmpl.style & DS_CENTER) {
            const win_size screen = win_screen_size();
            // An outer width of 400 on a 1024 pixel screen gives x 312; a dialog larger than the
            // screen starts at 0, keeping its top left corner in view.
            rect.x = std::max(0, (screen.width - rect.width) / 2);
            rect.y = std::max(0, (screen.height - rect.height) / 2);
        }
    }
    win_create_params params;
    params.proc = dialog_class_proc;
    params.parent = child ? parent : 0;
    params.owner = child ? 0 : parent;
    params.text = tmpl.caption != nullptr ? tmpl.caption : "";
    // Kept hidden until the controls exist and WM_INITDIALOG has run, so it is not seen half
    // built.
    params.style = tmpl.style & ~WS_VISIBLE;
    params.ex_style = tmpl.ex_style;
    params.rect = rect;
    params.font = tmpl.font;
    params.font_points = tmpl.points;
    const win_handle dialog = win_create(params);
    if (dialog == 0) return 0;
    auto state = std::make_unique<DialogState>();
    // The reference stays good after the move, because the window takes over the pointer and the
    // object itself does not move.
    DialogState& dialog_data = *state;
    win_set_control(dialog, std::move(state));
    for (size_t i = 0; i < tmpl.count; ++i) {
        const win_dialog_item& item = tmpl.items[i];
        win_create_params control;
        control.proc = win_control_proc(item.class_name);
        control.parent = dialog;
        control.style = item.style;
        control.id = item.id;
        control.rect = win_dialog_to_pixels(win_rect{item.x, item.y, item.cx, item.cy}, base);
        control.font = tmpl.font;
        control.font_points = tmpl.points;
        // The style alone is not enough: CBS_DROPDOWNLIST is also 3 in these bits. For an icon the
        // text names a resource and is not passed on as a caption.
        const bool icon = (item.style & 0x1F) == SS_ICON && control.proc == win_control_proc("static");
        if (!icon && item.text != nullptr) control.text = item.text;
        const win_handle made = win_create(control);
        if (made == 0) {
            win_destroy(dialog);
            return 0;
        }
        if (icon && res != nullptr && item.text != nullptr) {
            if (win_icon* loaded = win_load_icon(*res, item.text)) {
                dialog_data.icons.emplace_back(loaded);
                win_send(made, STM_SETICON, reinterpret_cast<uintptr_t>(loaded));
            }
        }
    }
    // Set this late so that notifications sent while the controls are being made do not reach a
    // procedure that has not yet seen WM_INITDIALOG.
    dialog_data.proc = proc;
    if (proc != nullptr) proc(dialog, WM_INITDIALOG, 0, init);
    if (tmpl.style & WS_VISIBLE) win_show(dialog, SW_SHOW);
    return dialog;
}

win_handle win_create_dialog(const win_resources& res, uint32_t id, win_handle parent,
                             win_dialog_proc proc, intptr_t init) {
    const win_dialog_template* tmpl = win_find_dialog(res, id);
    return tmpl != nullptr ? win_create_dialog_indirect(*tmpl, &res, parent, proc, init) : 0;
}

intptr_t win_run_modal(win_handle dialog) {
    DialogState* state = dialog_state(dialog);
    if (state == nullptr || win_owner(dialog) != win_this_queue()) return -1;
    win_show(dialog, SW_SHOW);
    win_msg msg;
    while (!state->ended) {
        if (!win_get_message(&msg)) {
            // The quit message was consumed here, so it is posted again with its exit code for the
            // outer loop to end as well.
            win_post_quit(int(msg.wparam));
            break;
        }
        win_dispatch(msg);
        // A handler may have destroyed the dialog and its state with it, so the pointer is looked
        // up again before the loop condition reads it.
        state = dialog_state(dialog);
        if (state == nullptr) return -1;  // destroyed under the loop
    }
    // Read before win_destroy, which takes the state away.
    const intptr_t result = state->ended ? state->result : -1;
    win_destroy(dialog);
    return result;
}

intptr_t win_dialog_box(const win_resources& res, uint32_t id, win_dialog_proc proc,
                        intptr_t init) {
    // The dialog gets no owner. An answer of -1 can mean failure or a -1 given to win_end_dialog.
    const win_handle dialog = win_create_dialog(res, id, 0, proc, init);
    return dialog != 0 ? win_run_modal(dialog) : -1;
}

bool win_end_dialog(win_handle dialog, intptr_t result) {
    DialogState* state = dialog_state(dialog);
    if (state == nullptr) return false;
    // The window is left alive, so a dialog procedure can call this in the middle of a message; a
    // later call before the loop looks replaces the result.
    state->ended = true;
    state->result = result;
    win_wake_loop();
    return true;
}
