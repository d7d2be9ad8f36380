/*
 * Delivers an event as a window message; widening through uint32_t keeps wparam's upper half zero.
 */
#include "client/vesk/window_callback.h"

#include "platform/window/window.h"

int32_t WindowCallback::deliver(int32_t event, const uintptr_t* data) {
    if (!win_is_window(window_)) return 0;
    return int32_t(win_send(window_, message_, uintptr_t(uint32_t(event)),
                            reinterpret_cast<intptr_t>(data)));
}
