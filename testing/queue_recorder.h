// A queue transport for tests: records every message that leaves through queue_put (and every
// other transport call) and can refuse the nth put. Install it with queue_recorder_start; one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

// One message handed to queue_put.
struct SentMsg {
    uint16_t code;
    uint8_t priority;
    uint32_t sendId;
    std::string address;  // "" when none
    std::vector<uint8_t> body;
};

// Installs the recorder as the queue transport (remembering the one before) and clears it.
void queue_recorder_start();
// Puts the transport from before queue_recorder_start back.
void queue_recorder_stop();
// The messages put since the start or the last take, and clears them.
std::vector<SentMsg> queue_recorder_take();
// The other calls since the start or the last take, as lines: "forward ADDRESS", "get",
// "put_startup", "get_startup", "put_cleanup", "get_cleanup", "send_now after N" (N: the
// messages put since the last take); and clears them.
std::vector<std::string> queue_recorder_calls();
// Makes the nth (from 1) later put return code instead of recording the message; 0 disarms.
// A message without address is refused with ERR_INVALID_PARAM as the real transport does.
void queue_recorder_fail_put(int nth, core_result code);
