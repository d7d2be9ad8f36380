#include "platform/os/named_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool plain_name(const char* name) {
    const size_t n = name != nullptr ? strlen(name) : 0;
    return n > 0 && n <= 255 && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

}  // namespace

const char* os_named_event_dir() {
    const char* dir = getenv("KVX_EVENT_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/run/kvx-events";
}

bool os_named_event_set(const char* name) {
    if (!plain_name(name)) {
        errno = EINVAL;
        return false;
    }
    const std::string path = std::string(os_named_event_dir()) + "/" + name;
    // Without a reader the open fails (ENXIO): nobody holds the event. A file that is not a FIFO
    // is no event.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        errno = ENOENT;
        return false;
    }
    const char one = 1;
    const bool set = write(fd, &one, 1) == 1 || errno == EAGAIN;  // a full FIFO is set already
    close(fd);
    return set;
}
