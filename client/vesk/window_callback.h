// The host's window as its callback: every event is sent to the window as its message (wparam
// the event, lparam the data words), so the window's procedure runs on the window's own thread
// while the raising thread waits, and the data words live through the call. Safe from any thread.
#pragma once

#include <cstdint>

#include "client/vesk/user_callback.h"

class WindowCallback : public UserCallback {
  public:
    WindowCallback(uint32_t window, uint32_t message)
        : UserCallback(kWindow), window_(window), message_(message) {}
    // The window's answer, or 0 when the window no longer exists.
    int32_t deliver(int32_t event, const uintptr_t* data) override;

  private:
    const uint32_t window_;
    const uint32_t message_;
};
