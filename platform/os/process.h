// Processes: start a program by fork and exec (never through a shell), hold it by a pidfd handle,
// read its exit code, end it. Safe from any thread; the caller owns a returned handle
// (os_close_handle). A child's descriptors are its standard input, output and error and, when it
// inherits handles, this process's inheritable events and process handles; every other
// descriptor is closed on exec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/handle.h"

// The exit code a process reports while it runs (the Windows value).
inline constexpr uint32_t OS_STILL_ACTIVE = 259;

// The nice value of os_start_options that keeps the caller's priority.
inline constexpr int OS_NICE_UNCHANGED = 1000;

struct os_start_options {
    // Working directory of the child; null: the caller's.
    const char* directory = nullptr;
    // Edits of the caller's environment, "NAME=value" texts ended by a null entry, or null for the
    // caller's environment unchanged. A variable whose name equals an entry's name ignoring case is
    // left out; then each entry with at least one character after its '=' is added ("NAME="
    // therefore only removes).
    const char* const* env_edits = nullptr;
    // The child keeps this process's inheritable handles (events, process handles).
    bool inherit_handles = false;
    // With inherit_handles: when not null, the child keeps only these inherit_count handles (those
    // of them that are inheritable), so a handle meant for one child never reaches another.
    const os_handle* inherit_only = nullptr;
    size_t inherit_count = 0;
    // The child leads a process group of its own, so a terminal's Ctrl-C does not reach it.
    bool new_process_group = false;
    // The child starts a session of its own, detached from the caller's terminal.
    bool detached = false;
    // The child's nice value (-20 to 19); OS_NICE_UNCHANGED keeps the caller's. A value the
    // system refuses (raising priority without the right) leaves the caller's.
    int nice = OS_NICE_UNCHANGED;
};

// Starts argv[0] with the argument vector argv (ended by a null entry). A program name without '/'
// is looked up in the directory of this process's own executable, then along PATH. Returns the
// process handle and stores the child's process id in *pid (when not null), or returns
// OS_INVALID_HANDLE with errno set (ENOENT: no such program; the child's exec error otherwise);
// nothing runs then.
os_handle os_process_start(const char* const* argv, const os_start_options& options, int* pid);

// Starts a program from a Windows command line, split by os_split_command_line. With an image
// (not null and not empty) that file is the program and the command line gives the whole
// argument vector (its first word becomes argv[0]); without one the first word names the program,
// looked up as in os_process_start. An empty command line gives OS_INVALID_HANDLE (errno EINVAL).
os_handle os_process_start_command(const char* image, const char* command_line,
                                   const os_start_options& options, int* pid);

// Stores the process's exit code in *code: OS_STILL_ACTIVE while it runs, the status it passed to
// exit, or 128 + the signal's number when a signal ended it (the code given to
// os_process_terminate when that ended it). Can be asked again after the end. False (errno EBADF)
// for a handle that is not a process of ours, ECHILD for a process that is not our child (a parent
// handed down by handle: only its end can be waited for).
bool os_process_exit_code(os_handle h, uint32_t* code);

// Ends a running child at once (SIGKILL) and waits for its end; its exit code becomes `code`.
// False when the process had already ended (its own exit code stays) or h is not a child process
// of ours.
bool os_process_terminate(os_handle h, uint32_t code);

// A new inheritable handle of this process itself, for a child that waits for this process's end
// (handed down as "KVXPARENTHANDLE=%X"). OS_INVALID_HANDLE with errno set on failure.
os_handle os_process_self_handle();

// The process id of a process handle; -1 when h is not a process of ours.
int os_process_id(os_handle h);
