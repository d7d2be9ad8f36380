/*
 * Keeps the one table that maps descriptor numbers to what they stand for, and looks up, closes
 * and adopts its entries. A single mutex guards the table: handle_find and handle_table expect the
 * caller to hold it, while the functions that work on the table as a whole step take it
 * themselves. os_inherited_handle checks a number from the environment against the kernel's view
 * before it adds an entry, and os_close_handle takes entries out.
 */
#include "platform/os/handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/handle_table.h"

namespace os_detail {

std::mutex& handle_table_lock() {
    static std::mutex lock;
    return lock;
}

std::unordered_map<os_handle, HandleEntry>& handle_table() {
    static std::unordered_map<os_handle, HandleEntry> table;
    return table;
}

// The pointer survives the adding of other entries, since unordered_map does not move its
// elements, but not the erasing of its own.
HandleEntry* handle_find(os_handle h) {
    auto& table = handle_table();
    const auto it = table.find(h);
    return it == table.end() ? nullptr : &it->second;
}

// A negative fd passes through with errno untouched, so a caller can wrap the creating call
// directly, as os_event_create does.
int handle_lift(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int flags = fcntl(fd, F_GETFD);
    // F_DUPFD takes the lowest free number from 3 up: descriptor 1 becomes 5 when 3 and 4 are in
    // use. A duplicate does not copy the close-on-exec flag, hence the two variants.
    const int lifted = fcntl(fd, (flags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
    const int saved = errno;
    close(fd);
    errno = saved;
    return lifted;
}

// Takes the table lock itself; std::mutex is not recursive, so the caller must not hold it.
std::vector<os_handle> handle_inheritable() {
    std::vector<os_handle> handles;
    {
        std::lock_guard<std::mutex> guard(handle_table_lock());
        for (const auto& [h, entry] : handle_table()) {
            const int flags = fcntl(h, F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC)) handles.push_back(h);
        }
    }
    std::sort(handles.begin(), handles.end());
    return handles;
}

}  // namespace os_detail

using os_detail::HandleEntry;

namespace {

// What /proc/self/fdinfo says the descriptor is; for a pidfd also its process id.
os_handle_kind descriptor_kind(int fd, pid_t* pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE* f = fopen(path, "re");
    // Without a readable /proc entry the kind is none, and os_inherited_handle then refuses the
    // number.
    if (f == nullptr) return os_handle_kind::none;
    os_handle_kind kind = os_handle_kind::none;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "eventfd-count:", 14) == 0) kind = os_handle_kind::event;
        if (strncmp(line, "Pid:", 4) == 0) {
            kind = os_handle_kind::process;
            *pid = static_cast<pid_t>(strtol(line + 4, nullptr, 10));
        }
    }
    fclose(f);
    return kind;
}

const char* kind_name(os_handle_kind kind) {
    return kind == os_handle_kind::event ? "event" : "process handle";
}

// A hexadecimal handle value: one to eight hexadecimal digits and nothing else.
bool parse_handle_value(const char* text, os_handle* h) {
    const size_t n = strlen(text);
    // strtoul alone would also accept leading spaces, a sign or "0x"; strspn rejects them.
    if (n == 0 || n > 8 || strspn(text, "0123456789abcdefABCDEF") != n) return false;
    const unsigned long value = strtoul(text, nullptr, 16);
    // Eight digits reach FFFFFFFF, but a handle is a non-negative int: "1F" gives 31, "80000000"
    // is refused.
    if (value > 0x7FFFFFFF) return false;
    *h = static_cast<os_handle>(value);
    return true;
}

}  // namespace

bool os_handle_valid(os_handle h) {
    return h != 0 && h != OS_INVALID_HANDLE;
}

os_handle_kind os_handle_kind_of(os_handle h) {
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    const HandleEntry* entry = os_detail::handle_find(h);
    return entry == nullptr ? os_handle_kind::none : entry->kind;
}

bool os_close_handle(os_handle h) {
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    HandleEntry* entry = os_detail::handle_find(h);
    if (entry == nullptr) {
        errno = EBADF;
        return false;
    }
    if (entry->kind == os_handle_kind::process) os_detail::process_handle_closed(*entry);
    // The entry goes before the descriptor, and both under the lock: once closed, the number can
    // be given to a new descriptor, whose registration must not meet or lose an entry here.
    os_detail::handle_table().erase(h);
    close(h);
    return true;
}

os_inherit os_inherited_handle(const char* name, os_handle_kind kind, os_handle* h, char* why,
                               size_t why_size) {
    *h = OS_INVALID_HANDLE;
    if (why != nullptr && why_size > 0) why[0] = '\0';
    const char* value = getenv(name);
    if (value == nullptr) return os_inherit::absent;

    os_handle fd = OS_INVALID_HANDLE;
    if (!parse_handle_value(value, &fd)) {
        if (why != nullptr) snprintf(why, why_size, "%s=%s: not a hexadecimal handle", name, value);
        return os_inherit::refused;
    }
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    pid_t pid = -1;
    // A descriptor this process already holds as a handle was not inherited: adopting it twice
    // would let two owners close it.
    if (fd <= 2 || os_detail::handle_find(fd) != nullptr || fcntl(fd, F_GETFD) < 0 ||
        descriptor_kind(fd, &pid) != kind) {
        if (why != nullptr) {
            snprintf(why, why_size, "%s=%s: descriptor %d is not an inherited %s", name, value, fd,
                     kind_name(kind));
        }
        return os_inherit::refused;
    }
    // The other fields keep their defaults, so an adopted process is not marked as a child.
    HandleEntry entry;
    entry.kind = kind;
    if (kind == os_handle_kind::event) {
        // The event is shared with the parent; waits and resets must never block on it.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        entry.pid = pid;
    }
    os_detail::handle_table()[fd] = entry;
    *h = fd;
    return os_inherit::ok;
}
