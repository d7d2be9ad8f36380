/*
 * Holds the one process-wide callback object under a mutex. Raising copies the shared pointer
 * first, so the host runs outside the lock and may register a new callback during an event.
 */
#include "client/vesk/user_callback.h"

#include <mutex>

namespace {

std::mutex current_lock;
std::shared_ptr<UserCallback> current;

}  // namespace

std::shared_ptr<UserCallback> vesk_current_callback() {
    std::lock_guard guard(current_lock);
    return current;
}

void vesk_set_current_callback(std::shared_ptr<UserCallback> callback) {
    std::lock_guard guard(current_lock);
    current = std::move(callback);
}

void vesk_raise(int32_t event, const uintptr_t* data) {
    std::shared_ptr<UserCallback> callback = vesk_current_callback();
    if (callback != nullptr) callback->deliver(event, data);
}
