#include "server/ds/work_lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

bool ds_lock_work_folder(std::string* error) {
    // Kept open (and locked) until the process ends; close-on-exec, so no child holds it.
    const int fd = open(kWorkLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
    return true;
}
