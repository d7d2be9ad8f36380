/*
 * Owns the process's one display backend through an atomic pointer, where null means that windows
 * are off-screen.
 */
#include "platform/window/display.h"

#include <atomic>
#include <memory>

#include "platform/window/window_detail.h"
#include "platform/window/x11.h"

namespace {

std::atomic<WinBackend*> current{nullptr};

}  // namespace

WinBackend* win_backend() {
    return current.load();
}

bool win_open_display(const char* name) {
    // With a display already open the name is ignored.
    if (current.load() != nullptr) return true;
    std::unique_ptr<WinBackend> backend = win_x11_open(name);
    if (backend == nullptr) return false;
    current = backend.release();
    return true;
}

void win_close_display() {
    // The pointer is cleared before the backend is deleted, so later lookups find null.
    delete current.exchange(nullptr);
}

bool win_has_display() {
    return current.load() != nullptr;
}

win_size win_screen_size() {
    WinBackend* backend = current.load();
    return backend != nullptr ? backend->screen() : win_size{1024, 768};
}
