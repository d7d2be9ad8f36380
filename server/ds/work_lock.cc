#include "server/ds/work_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The folder's absolute path, for the error texts.
std::string lock_path() {
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr) return kWorkLockFile;
    return std::string(folder) + "/" + kWorkLockFile;
}

// The pid written in the file, or 0.
long holder_pid(int fd) {
    char text[32] = "";
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    return strtol(text, nullptr, 10);
}

// The lock file held, or -1.
int g_held = -1;

// True when fd is still the file at the lock's name (a holder that ended cleanly removed it).
bool still_named(int fd) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(kWorkLockFile, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

bool ds_lock_work_folder(std::string* error) {
    // Kept open (and locked) until the process ends; close-on-exec, so no child holds it.
    int fd = open(kWorkLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A file removed by its holder's clean end between the open and the lock: the current one.
    for (int attempt = 0;
         fd >= 0 && attempt < 3 && flock(fd, LOCK_EX | LOCK_NB) == 0 && !still_named(fd);
         ++attempt) {
        close(fd);
        fd = open(kWorkLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        *error = "cannot make the lock file " + lock_path() + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        const long pid = holder_pid(fd);
        close(fd);
        if (code != EWOULDBLOCK) {
            *error = "cannot lock " + lock_path() + ": " + strerror(code);
        } else if (pid > 0) {
            *error = "another data server (pid " + std::to_string(pid) +
                     ") works in this folder (" + lock_path() + ")";
        } else {
            *error = "another data server works in this folder (" + lock_path() + ")";
        }
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        *error = "cannot write the lock file " + lock_path() + ": " + strerror(errno);
        close(fd);
        return false;
    }
    g_held = fd;
    // A failed start or a fatal error ends the process through exit or quick_exit (13) without
    // coming back to main: the lock file goes on every such end too, not only at a clean stop.
    static const bool registered =
        atexit(ds_release_work_folder) == 0 && at_quick_exit(ds_release_work_folder) == 0;
    (void)registered;
    return true;
}

void ds_release_work_folder() {
    if (g_held < 0) return;
    // Removed while held: a process that opened the file meanwhile sees it gone once it locks.
    (void)unlink(kWorkLockFile);
    close(g_held);
    g_held = -1;
}
