// The window registration exports: the host's window (a window of the window layer) as the
// callback of every later event.
#include <memory>

#include "client/vesk/dispatcher.h"
#include "client/vesk/library.h"
#include "client/vesk/vesk.h"
#include "client/vesk/window_callback.h"
#include "platform/carrow/carrow.h"

VESK_EXPORT int veskRegisterWnd(uint32_t window, uint32_t message) {
    vesk_set_current_callback(std::make_shared<WindowCallback>(window, message));
    return CommServRegisterCallback(vesk_library().service_name, vesk_carrow_callback);
}

VESK_EXPORT void* veskManualRegisterWnd(uint32_t window, uint32_t message) {
    auto object = std::make_shared<WindowCallback>(window, message);
    vesk_set_current_callback(object);
    return object.get();
}
