/*
 * Keeps an event's state in an eventfd counter: non-zero means set, zero means reset. Creation
 * registers the descriptor in the handle table, and the other calls look it up there before they
 * touch it.
 */
#include "platform/os/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/os/handle_table.h"

namespace {

bool is_event(os_handle h) {
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    const os_detail::HandleEntry* entry = os_detail::handle_find(h);
    if (entry != nullptr && entry->kind == os_handle_kind::event) return true;
    errno = EBADF;
    return false;
}

}  // namespace

os_handle os_event_create(os_event_reset_mode mode, bool initially_set,
                          os_inheritance inheritance) {
    // Non-blocking mode makes a reset of an event that is not set fail at once with EAGAIN, which
    // os_event_reset counts as success, instead of waiting for a set.
    const int flags = EFD_NONBLOCK | (inheritance == os_inheritance::none ? EFD_CLOEXEC : 0);
    const int fd = os_detail::handle_lift(eventfd(initially_set ? 1 : 0, flags));
    if (fd < 0) return OS_INVALID_HANDLE;
    os_detail::HandleEntry entry;
    entry.kind = os_handle_kind::event;
    entry.auto_reset = mode == os_event_reset_mode::automatic;
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    os_detail::handle_table()[fd] = entry;
    return fd;
}

bool os_event_set(os_handle h) {
    if (!is_event(h)) return false;
    const uint64_t one = 1;
    // EAGAIN means the counter is at its limit: the event is set all the same.
    return write(h, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool os_event_reset(os_handle h) {
    if (!is_event(h)) return false;
    // One read takes the whole counter back to zero: after three sets it yields 3 and the event is
    // reset.
    uint64_t count = 0;
    return read(h, &count, sizeof count) == sizeof count || errno == EAGAIN;
}

bool os_event_is_set(os_handle h) {
    if (!is_event(h)) return false;
    pollfd p{h, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
