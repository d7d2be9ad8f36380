// The host's callback behind an object: every event reaches the host through the callback object
// that was current when the event's source was made. Objects are shared: a registration makes a
// new one current while connections made before keep theirs. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "client/vesk/vesk.h"

class UserCallback {
  public:
    // How the host is called (kept for the host's view of the object).
    enum Kind : uint32_t { kWindow = 1, kFunction = 2, kWideFunction = 3 };

    explicit UserCallback(Kind kind) : kind(kind) {}
    virtual ~UserCallback() = default;
    UserCallback(const UserCallback&) = delete;
    UserCallback& operator=(const UserCallback&) = delete;

    // Calls the host with the event and its data words; the result is the host's.
    virtual int32_t deliver(int32_t event, const uintptr_t* data) = 0;

    const Kind kind;
};

// A host function.
class FunctionCallbackA : public UserCallback {
  public:
    explicit FunctionCallbackA(VESK_CALLBACK function) : UserCallback(kFunction), function_(function) {}
    int32_t deliver(int32_t event, const uintptr_t* data) override {
        return function_ != nullptr ? function_(event, data) : 0;
    }

  private:
    VESK_CALLBACK function_;
};

// The callback object current now (null before any registration), and its replacement.
std::shared_ptr<UserCallback> vesk_current_callback();
void vesk_set_current_callback(std::shared_ptr<UserCallback> callback);

// Raises an event through the current callback; nothing when none is registered.
void vesk_raise(int32_t event, const uintptr_t* data);
