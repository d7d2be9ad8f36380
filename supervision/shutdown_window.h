// The watchdog's shutdown window: a top-most dialog listing the descriptions of the running
// applications, with a status line and an animated icon, that during the site's shutdown asks
// the operator whether applications that do not end in time may be terminated. One per process,
// on a thread of its own; the supervision drives it from its main thread through the six
// operations below. With GUI_MODE 0 or less there is no window and every operation does nothing.
#pragma once

#include <cstdint>

#include "platform/os/handle.h"

// Texts of the window (UTF-8).
inline constexpr const char* SHUTDOWN_CAPTION = "KVX Corrin";
inline constexpr const char* SHUTDOWN_CLOSE_PROMPT =
    "Выход из программы возможно приведет к потере данных. Хотите ли вы выйти?";
inline constexpr const char* SHUTDOWN_TIMEOUT_PROMPT =
    "Некоторые модули не завершили работу в отведенное время. Хотите ли вы завершить их "
    "аварийно?";
// The list message: lparam is a std::string* that the window takes over.
inline constexpr uint32_t SHUTDOWN_LIST_MESSAGE = 1025;
// The icon's animation timer: id and period in milliseconds.
inline constexpr uintptr_t SHUTDOWN_TIMER = 15;
inline constexpr uint32_t SHUTDOWN_TIMER_PERIOD = 1000;

// Opens the window when gui_mode is above 0: loads the twelve icons and starts the window
// thread, which makes the dialog (shown only with gui_mode 2), shows list_text (descriptions each
// ended by a backslash) and serves the window until shutdown_window_close. Returns once the
// dialog exists (true) or could not be made (false: the other operations act on no window).
bool shutdown_window_open(const char* list_text, int gui_mode);

// Shows the list text when it differs from the last one sent (posted as a copy).
void shutdown_window_set_list(const char* list_text);

// Sets the status line; returns when the window thread has taken it, also while a prompt is open.
void shutdown_window_set_status(const char* text);

// Shows or hides the window.
void shutdown_window_show(bool visible);

// Enters or leaves the shutdown. Entering notes its start (now) with the exit time-out in seconds
// (-1: no limit) and the exit event that a Yes to a prompt sets.
void shutdown_window_set_state(bool shutting_down, int32_t exit_timeout, os_handle exit_event);

// Asks the window thread to destroy the window (an open prompt goes with it, unanswered), waits
// for the thread to end, then frees the icons. The window can be opened again afterwards.
void shutdown_window_close();

// The window (0 when there is none), for a program that shows or draws it.
uint32_t shutdown_window_handle();
