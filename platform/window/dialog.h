// Dialogs: windows made from a template with their controls, whose own procedure sees every
// message first. A modal dialog runs a loop of its own on the calling thread that serves sent,
// posted and timer messages of every window of the thread until win_end_dialog.
#pragma once

#include <cstdint>

#include "platform/window/resources.h"
#include "platform/window/window.h"

// A dialog procedure: non-zero when it handled the message (for WM_INITDIALOG, the answer), 0
// for the dialog's default handling (WM_CLOSE asks for the IDCANCEL command; the rest as
// win_def_proc without destroying).
using win_dialog_proc = intptr_t (*)(win_handle dialog, uint32_t message, uintptr_t wparam,
                                     intptr_t lparam);

inline constexpr uint32_t IDOK = 1, IDCANCEL = 2;

// Makes the dialog of the template on the calling thread, hidden unless its style has
// WS_VISIBLE: a top-level window owned by parent, centred on the screen (DS_CENTER), or, with
// WS_CHILD, a child of parent at the template's place; its controls in template order, sized from dialog units in
// its font's base units; then WM_INITDIALOG with init. An SS_ICON static shows the icon its text
// names (from res; the dialog frees it). Returns 0 when the template is missing or a control's
// class is unknown.
win_handle win_create_dialog(const win_resources& res, uint32_t id, win_handle parent,
                             win_dialog_proc proc, intptr_t init);
win_handle win_create_dialog_indirect(const win_dialog_template& tmpl, const win_resources* res,
                                      win_handle parent, win_dialog_proc proc, intptr_t init);

// Makes the dialog, shows it and runs its modal loop; destroys it and answers the result given
// to win_end_dialog, or -1 when it could not be made. A quit message ends the loop and is
// queued again for the thread's own loop.
intptr_t win_dialog_box(const win_resources& res, uint32_t id, win_dialog_proc proc,
                        intptr_t init);

// Runs the modal loop of a dialog that exists already, until win_end_dialog; the dialog is then
// destroyed. Answers the result; -1 for a window that is no dialog of this thread, or when the
// dialog was destroyed before it ended (its owner went).
intptr_t win_run_modal(win_handle dialog);

// Ends the dialog's modal loop with the result; false for a window that is no dialog.
bool win_end_dialog(win_handle dialog, intptr_t result);
