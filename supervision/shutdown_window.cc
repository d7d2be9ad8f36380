#include "supervision/shutdown_window.h"

// No window layer in this build: the supervision runs as without a window.
bool shutdown_window_open(const char*, int) {
    return false;
}
void shutdown_window_set_list(const char*) {}
void shutdown_window_set_status(const char*) {}
void shutdown_window_set_state(bool, int32_t, os_handle) {}
void shutdown_window_show(bool) {}
void shutdown_window_close() {}
