// Internal to platform/os: the process-wide table of the descriptors this layer has created or
// adopted as handles, with what each stands for. Every access holds handle_table_lock().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/os/handle.h"

namespace os_detail {

struct HandleEntry {
    os_handle_kind kind = os_handle_kind::none;
    bool auto_reset = false;  // events: a wait that returns the event resets it
    pid_t pid = -1;           // processes
    bool child = false;       // a child of this process, so its end can be collected
    bool ended = false;       // the child's end has been collected into exit_code
    uint32_t exit_code = 0;
    bool terminating = false;  // os_process_terminate sent SIGKILL; a SIGKILL end gives this code
    uint32_t terminate_code = 0;
};

std::mutex& handle_table_lock();
// REQUIRES: handle_table_lock() is held.
std::unordered_map<os_handle, HandleEntry>& handle_table();

// The entry of h, or null. REQUIRES: handle_table_lock() is held.
HandleEntry* handle_find(os_handle h);

// Moves a new descriptor to a number of at least 3 (numbers 0 to 2 stay standard streams and 0
// reads as an invalid handle), keeping its close-on-exec flag. Returns the number, or -1 (the
// descriptor is then closed).
int handle_lift(int fd);

// The handles of the table that are inheritable (no close-on-exec flag), in ascending order.
std::vector<os_handle> handle_inheritable();

// Process side of closing a handle: collects the end of a child that has ended, or remembers a
// running child so that its end is collected later. REQUIRES: handle_table_lock() is held.
void process_handle_closed(HandleEntry& entry);

// Collects the end of a child process if it has ended, without waiting, into the entry.
// REQUIRES: handle_table_lock() is held.
void process_collect(HandleEntry& entry);

}  // namespace os_detail
