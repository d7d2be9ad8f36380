/*
 * Waits on several handles by polling their descriptors together. The handles are looked up under
 * the table's lock, but the wait itself runs without it, so other threads can use the table
 * meanwhile. Manual-reset events and processes are only looked at, while an auto-reset event has
 * to be taken by a read; a waiter that loses this race polls again. The deadline is fixed once on
 * a steady clock, so neither interruptions nor lost races start the time-out afresh.
 */
#include "platform/os/wait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/os/handle_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll (-1: no limit).
int poll_timeout(uint32_t timeout_ms, Clock::time_point deadline) {
    if (timeout_ms == OS_INFINITE) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative value would make poll wait without limit, so a deadline already passed must give
    // 0.
    if (left <= 0) return 0;
    // Round up so that a wait never ends before its time-out.
    return static_cast<int>(left) + 1;
}

}  // namespace

uint32_t os_wait_any(const os_handle* handles, size_t count, uint32_t timeout_ms) {
    if (handles == nullptr || count == 0 || count > OS_MAXIMUM_WAIT_OBJECTS) {
        errno = EINVAL;
        return OS_WAIT_FAILED;
    }
    pollfd fds[OS_MAXIMUM_WAIT_OBJECTS];
    bool auto_reset[OS_MAXIMUM_WAIT_OBJECTS];
    {
        // The entry pointer is used only under the lock; what the loop below needs is copied out.
        std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
        for (size_t i = 0; i < count; ++i) {
            const os_detail::HandleEntry* entry = os_detail::handle_find(handles[i]);
            if (entry == nullptr) {
                errno = EBADF;
                return OS_WAIT_FAILED;
            }
            fds[i] = pollfd{handles[i], POLLIN, 0};
            auto_reset[i] = entry->auto_reset;
        }
    }
    // For OS_INFINITE the deadline is a mere placeholder, as poll_timeout returns -1 without
    // looking at it.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeout_ms == OS_INFINITE ? 0 : timeout_ms);
    for (;;) {
        const int ready = poll(fds, count, poll_timeout(timeout_ms, deadline));
        if (ready < 0) {
            // A signal handler interrupted the poll; the next round waits only for the time left.
            if (errno == EINTR) continue;
            return OS_WAIT_FAILED;
        }
        if (ready == 0) {
            if (poll_timeout(timeout_ms, deadline) == 0) return OS_WAIT_TIMEOUT;
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            // The descriptor was no longer open when poll looked at it, although the lookup had
            // found the handle.
            if (fds[i].revents & POLLNVAL) {
                errno = EBADF;
                return OS_WAIT_FAILED;
            }
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Handles are tried in ascending order, which makes the lowest signalled index the
            // result.
            if (!auto_reset[i]) return OS_WAIT_OBJECT_0 + static_cast<uint32_t>(i);
            // An auto-reset event belongs to the one waiter whose read takes it.
            uint64_t value = 0;
            // This relies on a non-blocking descriptor: if another waiter has read first, the read
            // must fail at once so that the loop can try the next handle.
            if (read(fds[i].fd, &value, sizeof value) == sizeof value) {
                return OS_WAIT_OBJECT_0 + static_cast<uint32_t>(i);
            }
        }
        // Every ready auto-reset event was taken by another waiter: wait on.
        if (poll_timeout(timeout_ms, deadline) == 0) return OS_WAIT_TIMEOUT;
    }
}

uint32_t os_wait_one(os_handle h, uint32_t timeout_ms) {
    return os_wait_any(&h, 1, timeout_ms);
}
