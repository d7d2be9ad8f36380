// The launcher: starts one program that a section of an INI file describes (image, command line,
// directory, detachment, priority, console and window placement) with an edited copy of this
// process's environment, handing down only the handles listed for that start. Also the parent
// link of a watchdog started by its predecessor. Keeps no state: safe from any thread.
//
// Launch section keys (read with the profile functions; an empty text counts as absent, a number
// defaults to 0): IMAGENAME, COMMANDLINE (required), CURRENTDIR, DETACHED, SAMECONSOLE,
// SEPARATEMEMORYSPACE, PRIORITYCLASS, TITLE, DESKTOP, X, Y, XPIXELSIZE, YPIXELSIZE, XCHARSIZE,
// YCHARSIZE, FOREGROUND, BACKGROUND, SHOWWINDOW, FORCEFEEDBACK. Here the directory, DETACHED (a
// session of its own) and PRIORITYCLASS (a nice value) take effect; the console and window keys
// are computed into the start record (Windows values) and have no effect on this system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os/handle.h"
#include "platform/os/process.h"

// Creation flags and start-up flags of the start record (the Windows values).
inline constexpr uint32_t PROC_DETACHED_PROCESS = 0x8;
inline constexpr uint32_t PROC_CREATE_NEW_CONSOLE = 0x10;
inline constexpr uint32_t PROC_NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr uint32_t PROC_IDLE_PRIORITY_CLASS = 0x40;
inline constexpr uint32_t PROC_HIGH_PRIORITY_CLASS = 0x80;
inline constexpr uint32_t PROC_REALTIME_PRIORITY_CLASS = 0x100;
inline constexpr uint32_t PROC_CREATE_NEW_PROCESS_GROUP = 0x200;
inline constexpr uint32_t PROC_CREATE_SEPARATE_WOW_VDM = 0x800;

inline constexpr uint32_t PROC_STARTF_USESHOWWINDOW = 0x1;
inline constexpr uint32_t PROC_STARTF_USESIZE = 0x2;
inline constexpr uint32_t PROC_STARTF_USEPOSITION = 0x4;
inline constexpr uint32_t PROC_STARTF_USECOUNTCHARS = 0x8;
inline constexpr uint32_t PROC_STARTF_USEFILLATTRIBUTE = 0x10;
inline constexpr uint32_t PROC_STARTF_FORCEONFEEDBACK = 0x40;
inline constexpr uint32_t PROC_STARTF_FORCEOFFFEEDBACK = 0x80;

// What a launch section asks for.
struct proc_start_record {
    std::string image;         // IMAGENAME; empty: the command line names the program
    std::string command_line;  // COMMANDLINE
    std::string directory;     // CURRENTDIR; empty: the caller's
    std::string title;         // TITLE (console title)
    std::string desktop;       // DESKTOP
    uint32_t creation_flags = 0;
    uint32_t startup_flags = 0;
    uint32_t show_window = 0;
    uint32_t x = 0, y = 0, x_size = 0, y_size = 0, x_count_chars = 0, y_count_chars = 0;
    uint32_t fill_attribute = 0;
    bool detached = false;  // DETACHED: a session of its own
    int nice = OS_NICE_UNCHANGED;  // from PRIORITYCLASS
};

// The running program a launch started: its process handle (the caller closes it), its process
// id and the main-thread id (the process id here). There is no thread handle to close.
struct proc_process_info {
    os_handle process = OS_INVALID_HANDLE;
    int process_id = 0;
    int thread_id = 0;
};

// The value of key in section of the INI file, at most size - 1 characters; empty when the value
// is empty or absent.
std::string proc_ini_string(const char* ini_path, const char* section, const char* key,
                            uint32_t size);

// Colour word -> 0 to 15: an optional prefix "BRIGHT" (any case) adds 8 to "BLACK" 0, "BLUE" 1,
// "GREEN" 2, "CYAN" 3, "RED" 4, "MAGENTA" 5, "YELLOW" 6, "WHITE" 7 (exact case); others give 0.
uint32_t proc_color_value(const char* word);

// Window-state word (exact case) -> the SW_ number: "HIDE" 0, "MINIMIZE" 6, "RESTORE" 9,
// "SHOW" 5, "SHOWMAXIMIZED" 3, "SHOWMINIMIZED" 2, "SHOWMINNOACTIVE" 7, "SHOWNA" 8,
// "SHOWNOACTIVATE" 4, "SHOWNORMAL" 1; any other word gives 1.
uint32_t proc_show_value(const char* word);

// Reads the launch section into *record. False when COMMANDLINE is absent (nothing to start).
bool proc_read_start_record(const char* ini_path, const char* section, proc_start_record* record);

// Starts the program of the section. env_edits: "NAME=value" texts ended by a null entry, or null
// for this process's environment unchanged ("NAME=" removes NAME; names compare ignoring case).
// The child keeps exactly the inherit_count handles of inherit (created inheritable), none when
// inherit is null. Returns the process handle (and fills *info when not null), or
// OS_INVALID_HANDLE with errno set: EINVAL when COMMANDLINE is absent, else why the start failed.
os_handle proc_launch(const char* ini_path, const char* section, proc_process_info* info,
                      const char* const* env_edits, const os_handle* inherit = nullptr,
                      size_t inherit_count = 0);

// Why proc_launch of section failed with error (its errno), naming what is wrong: "cannot read
// the INI file PATH: REASON"; "no COMMANDLINE in section [S] of PATH (is the section there?)";
// or the start's reason with what it started, "REASON (KEY of [S] in PATH: VALUE)", KEY being
// IMAGENAME when the section gives one, else COMMANDLINE (and CURRENTDIR when given).
std::string proc_launch_failure(const char* ini_path, const char* section, int error);

// The handle of the predecessor that started this process with proc_launch_with_parent
// (KVXPARENTHANDLE in the environment), or OS_INVALID_HANDLE when there is none or its value is
// not an inherited process handle.
os_handle proc_parent_link();

// With pass_parent false: proc_launch without environment edits. Otherwise hands the child an
// inheritable handle of this process as "KVXPARENTHANDLE=%X" (the child can wait for this
// process's end) and launches with that one edit and that one handle.
os_handle proc_launch_with_parent(const char* ini_path, const char* section,
                                  proc_process_info* info, bool pass_parent);

// Ends a running program that did not end when asked: SIGTERM first, so that its own handler
// can still stop it in order, then, when it has not ended within kEndGraceMs, terminates it with
// code. Its handle stays open.
inline constexpr uint32_t kEndGraceMs = 1000;
void proc_end(os_handle process, uint32_t code);
