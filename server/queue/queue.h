// The queue transport: the process's outward path for core messages (queue_put and its
// companions). The process installs its transport (the data server its bridge to the messaging
// library, tests a recorder); the out-queue (server/queue/grnt.h) calls it only through the
// functions below. Called on the engine's thread only.
#pragma once

#include "common/msg.h"
#include "common/result.h"

// One entry per call below, with the same contract.
struct queue_transport {
    core_result (*put)(COREMSG* msg);
    core_result (*forward)(const char* address);
    core_result (*get)(COREMSG* msg);
    core_result (*put_startup)();
    core_result (*get_startup)();
    void (*put_cleanup)();
    void (*get_cleanup)();
    void (*send_now)();
};

// Makes transport serve every later call (null: none) and returns the one that served before.
// transport must live until it is replaced. Without a transport every call that returns a code
// returns ERR_NOT_STARTED, and the clean-ups do nothing.
const queue_transport* queue_install(const queue_transport* transport);

// Sends msg (which stays the caller's): 0, or the transport's refusal (ERR_INVALID_PARAM for a
// message without address).
[[nodiscard]] core_result queue_put(COREMSG* msg);
// Sends now what was put while handling a message, which otherwise may leave only when the
// handling ends: for a handler that puts and then waits.
void queue_send_now();
// Re-addresses the message being handled to address once its handling ends.
[[nodiscard]] core_result queue_forward(const char* address);
// Reads a message into msg; a transport that delivers nothing by reading returns
// ERR_INVALID_PARAM and leaves msg as it was.
[[nodiscard]] core_result queue_get(COREMSG* msg);
// Start and stop the sending and receiving sides.
[[nodiscard]] core_result queue_put_startup();
[[nodiscard]] core_result queue_get_startup();
void queue_put_cleanup();
void queue_get_cleanup();
