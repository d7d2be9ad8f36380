#include "platform/window/x11.h"

std::unique_ptr<WinBackend> win_x11_open(const char*) {
    return nullptr;
}
