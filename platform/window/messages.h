// The numbers of the window layer: messages, styles, show commands and control notifications,
// with their Windows values (programs and resource descriptions name them so).
#pragma once

#include <cstdint>

// Messages.
inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_SETTEXT = 0x000C;     // lparam: const char* (UTF-8)
inline constexpr uint32_t WM_GETTEXT = 0x000D;     // wparam: buffer size, lparam: char*
inline constexpr uint32_t WM_GETTEXTLENGTH = 0x000E;
inline constexpr uint32_t WM_PAINT = 0x000F;       // lparam: win_dc*, origin at the window
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_CHAR = 0x0102;        // wparam: the character (a byte of UTF-8)
inline constexpr uint32_t WM_INITDIALOG = 0x0110;  // lparam: the dialog's init parameter
inline constexpr uint32_t WM_COMMAND = 0x0111;     // wparam: id | notification << 16, lparam: control
inline constexpr uint32_t WM_TIMER = 0x0113;       // wparam: timer id
inline constexpr uint32_t WM_LBUTTONDOWN = 0x0201; // lparam: x | y << 16, client coordinates
inline constexpr uint32_t WM_USER = 0x0400;

// Window styles.
inline constexpr uint32_t WS_POPUP = 0x80000000;
inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_DISABLED = 0x08000000;
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_BORDER = 0x00800000;
inline constexpr uint32_t WS_VSCROLL = 0x00200000;
inline constexpr uint32_t WS_HSCROLL = 0x00100000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_GROUP = 0x00020000;
inline constexpr uint32_t WS_TABSTOP = 0x00010000;
inline constexpr uint32_t WS_EX_TOPMOST = 0x00000008;
inline constexpr uint32_t DS_SETFONT = 0x40;
inline constexpr uint32_t DS_MODALFRAME = 0x80;
inline constexpr uint32_t DS_CONTROL = 0x400;
inline constexpr uint32_t DS_CENTER = 0x800;

// Show commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

// Timer and coordinates in a message word.
inline constexpr uintptr_t win_command_word(uint32_t id, uint32_t notification) {
    return (id & 0xFFFF) | (uintptr_t(notification & 0xFFFF) << 16);
}
inline constexpr intptr_t win_point_word(int x, int y) {
    return intptr_t((x & 0xFFFF) | ((y & 0xFFFF) << 16));
}
