// CoreMsg: the owning holder of one COREMSG. It starts empty (with a code and a priority when
// given) and releases the message's texts and body when it goes; move-only. Same thread rule as
// the message.
#pragma once

#include <cstdint>

#include "common/msg.h"

class CoreMsg {
  public:
    CoreMsg() { msg_init(&msg_); }
    CoreMsg(uint16_t code, uint8_t priority) : CoreMsg() {
        msg_.code = code;
        msg_.priority = priority;
    }
    ~CoreMsg() { msg_free(&msg_); }
    CoreMsg(CoreMsg&& other) noexcept : CoreMsg() { msg_move(&msg_, &other.msg_); }
    CoreMsg& operator=(CoreMsg&& other) noexcept {
        if (this != &other) msg_move_assign(&msg_, &other.msg_);
        return *this;
    }
    CoreMsg(const CoreMsg&) = delete;
    CoreMsg& operator=(const CoreMsg&) = delete;

    COREMSG* get() { return &msg_; }
    const COREMSG* get() const { return &msg_; }
    COREMSG* operator->() { return &msg_; }
    const COREMSG* operator->() const { return &msg_; }

    // Replaces the destination address (msg_set_address).
    [[nodiscard]] core_result set_address(const char* address) {
        return msg_set_address(&msg_, address);
    }

  private:
    COREMSG msg_;
};
