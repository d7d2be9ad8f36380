// The dispatcher that the messaging library calls for every record and idle call, the probe by
// which the library learns that the data server at ".ds" is reachable, and the time message.
// Runs on the messaging library's callback thread (or the host's, for manual registration).
#pragma once

#include <cstdint>

#include "platform/carrow/carrow.h"

// The time message from the watchdog (body "211111").
inline constexpr uint16_t WD_TIMESYNC = 0x8324;

// Handles one record (null for an idle call); arg is the second argument of the call (the reply
// slot when the messaging library calls it). Returns COMMSERV_HANDLED.
uint32_t vesk_dispatch(CommServMsg* msg, uintptr_t arg);
// The callback registered with the messaging library.
uint32_t vesk_carrow_callback(CommServMsg* msg, CommServMsg* reply);
// Sends the probe (the text command "repl info") to the data server at address without waiting;
// handler(reply, context) receives its answer. False when it was not sent.
bool vesk_send_probe(const char* address, CommServReplyHandler handler, void* context);
