// Console control and console input. A signal thread, started by the first os_console_add_handler,
// maps SIGINT to CTRL-C, SIGQUIT to CTRL-BREAK, and SIGHUP and SIGTERM to CLOSE, and calls the
// installed handlers on that thread, most recently added first, until one returns non-zero.
// When none does, the process ends by the signal, as without handlers. The handlers stay in place
// until removed, also while the process exits.
#pragma once

// Console control events (the Windows numbers). No signal maps to LOGOFF or SHUTDOWN: they are
// never raised here.
inline constexpr unsigned OS_CTRL_C_EVENT = 0;
inline constexpr unsigned OS_CTRL_BREAK_EVENT = 1;
inline constexpr unsigned OS_CTRL_CLOSE_EVENT = 2;
inline constexpr unsigned OS_CTRL_LOGOFF_EVENT = 5;
inline constexpr unsigned OS_CTRL_SHUTDOWN_EVENT = 6;

// A handler: returns non-zero when it has handled the event.
using os_ctrl_handler = int (*)(unsigned event);

// Adds a handler (once: adding it again does nothing). Installs the signal handling the first
// time, then releases the signals held by os_console_hold_signals. False (errno set) when the
// signal thread cannot start.
bool os_console_add_handler(os_ctrl_handler handler);

// Holds the mapped signals from here (blocks them in the calling thread and so in every thread it
// starts later): a program calls it first thing in main, so that a stop signal that comes before
// its handler is in place waits for it instead of ending the process. The first
// os_console_add_handler in that thread releases them and takes the waiting one.
void os_console_hold_signals();
// Holds the mapped signals from the first code of the program that runs (OS_CONSOLE_HOLD_AT_LOAD);
// safe before the sanitizers' runtime has started. The arguments are the loader's and unused.
void os_console_hold_signals_at_load(int argc, char** argv, char** envp);
// Put once at file level into a program's main file: an entry of the executable's
// pre-initialisation array, which the loader runs before the constructors of every library and
// of the program, holds the mapped signals there. Only the loader's own work (mapping and
// linking the libraries) comes before it; a stop signal from then on waits for the program's
// handler, as with os_console_hold_signals.
#define OS_CONSOLE_HOLD_AT_LOAD()                                                        \
    [[gnu::section(".preinit_array"), gnu::used]] static void (*const os_console_hold_entry)( \
        int, char**, char**) = os_console_hold_signals_at_load

// Releases the held signals without a handler: one that waits ends the process now, as any later
// one does.
void os_console_release_signals();
// Removes a handler; false when it was not installed.
bool os_console_remove_handler(os_ctrl_handler handler);

// Reads one key from standard input without echo: when standard input is a terminal, echo and line
// editing are off during the read and restored after it. Returns the byte read (0 to 255), or -1
// at the end of input or on a read error, so a reader loop ends instead of waiting forever.
int os_console_read_key();
