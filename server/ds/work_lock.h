// The work folder's lock: one data server (service or batch job) at a time in a folder, because
// two would rewrite the same tables, save file and log. The lock is the file "meridel.lock" in
// the current folder, held with flock until the process ends (the system drops it then, also
// after a kill) and holding the holder's process id; every end through main, exit or quick_exit
// (a clean stop, a failed start's or a fatal error's exit code 13) removes it. Main thread, once,
// before the log opens.
#pragma once

#include <string>

// The lock file's name in the work folder.
inline constexpr const char* kWorkLockFile = "meridel.lock";

// Takes the lock and writes this process's id into the file. False when another process holds
// it or the file cannot be made; *error then says so, naming the holder's pid when it is known.
// A file that was removed (by a holder's clean end) while this process waited for its lock is
// not taken: the lock is taken again on the folder's current file.
bool ds_lock_work_folder(std::string* error);

// Removes the lock file while still holding it, then lets the lock go; also run at exit and at
// quick_exit. Nothing when the lock is not held.
void ds_release_work_folder();
