// The standard controls: static text and icon, edit, list box, combo box and push button, each a
// window procedure with its own messages. A control tells its parent of a change with WM_COMMAND
// (its id and the notification in wparam, itself in lparam), sent on the control's thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/window/window.h"

// Static: SS_LEFT/SS_CENTER text (wrapped at the control's width) or SS_ICON; STM_SETICON takes
// a win_icon* (not owned; null shows nothing) and answers the previous one.
inline constexpr uint32_t SS_LEFT = 0x0, SS_CENTER = 0x1, SS_ICON = 0x3;
inline constexpr uint32_t STM_SETICON = 0x0170, STM_GETICON = 0x0171;

// Edit: one line. WM_SETTEXT and typed characters (WM_CHAR; 8 deletes the last character) change
// the text and notify EN_CHANGE; a read-only edit takes no typing.
inline constexpr uint32_t ES_AUTOHSCROLL = 0x80, ES_READONLY = 0x800;
inline constexpr uint32_t EN_CHANGE = 0x0300;

// List box: items with a data word each; LBS_SORT keeps them in case-insensitive order. A click
// selects the item under it and, with LBS_NOTIFY, notifies LBN_SELCHANGE.
inline constexpr uint32_t LBS_NOTIFY = 0x1, LBS_SORT = 0x2, LBS_NOINTEGRALHEIGHT = 0x100;
inline constexpr uint32_t LB_ADDSTRING = 0x180, LB_DELETESTRING = 0x182, LB_RESETCONTENT = 0x184,
                          LB_SETCURSEL = 0x186, LB_GETCURSEL = 0x188, LB_GETTEXT = 0x189,
                          LB_GETTEXTLEN = 0x18A, LB_GETCOUNT = 0x18B, LB_GETITEMDATA = 0x199,
                          LB_SETITEMDATA = 0x19A;
inline constexpr uint32_t LBN_SELCHANGE = 1;
inline constexpr intptr_t LB_ERR = -1;

// Combo box: CBS_DROPDOWNLIST shows the selected item; CBS_DROPDOWN is editable as well (its text
// is the edit's; selecting an item sets it). A click selects the next item (CBN_SELCHANGE);
// typing into an editable one notifies CBN_EDITCHANGE.
inline constexpr uint32_t CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3, CBS_SORT = 0x100;
inline constexpr uint32_t CB_ADDSTRING = 0x143, CB_DELETESTRING = 0x144, CB_GETCOUNT = 0x146,
                          CB_GETCURSEL = 0x147, CB_GETLBTEXT = 0x148, CB_GETLBTEXTLEN = 0x149,
                          CB_RESETCONTENT = 0x14B, CB_SETCURSEL = 0x14E, CB_GETITEMDATA = 0x150,
                          CB_SETITEMDATA = 0x151;
inline constexpr uint32_t CBN_SELCHANGE = 1, CBN_EDITCHANGE = 5;
inline constexpr intptr_t CB_ERR = -1;

// Push button: a click (or BM_CLICK) notifies BN_CLICKED; BS_DEFPUSHBUTTON draws it as the default.
inline constexpr uint32_t BS_PUSHBUTTON = 0x0, BS_DEFPUSHBUTTON = 0x1;
inline constexpr uint32_t BM_CLICK = 0x00F5;
inline constexpr uint32_t BN_CLICKED = 0;

// Item messages take their text as a const char* (UTF-8) in lparam and answer the item's index;
// LB_GETTEXT/CB_GETLBTEXT copy the text into the char buffer in lparam, which must hold
// LB_GETTEXTLEN + 1 bytes.

// The procedure of a control class by its name ("static", "edit", "listbox", "combobox",
// "button", any case), or null.
win_proc win_control_proc(const std::string& class_name);

// Sends a control's notification to its parent.
void win_notify_parent(win_handle control, uint32_t notification);
