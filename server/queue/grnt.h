// The transactional out-queue: every core message the replication engine sends passes here.
// Outside a queue transaction a message goes to the transport (server/queue/queue.h) at once;
// inside one, messages are collected in order and leave at the commit (a rollback drops them),
// and a forward request is held likewise. At the commit, messages addressed to the local names
// "FEEDBACK" and "CATALYST" are kept in local lists, which grnt_get serves before the transport.
// One process-wide queue, used from the engine's thread only. Collected and listed messages are
// owned by the queue; a put moves the caller's texts and body out (msg_move).
#pragma once

#include <cstdint>

#include "common/msg.h"
#include "common/result.h"

// Entries of the collecting buffer at start-up; it doubles when full and never shrinks.
inline constexpr uint32_t GRNT_INITIAL_CAPACITY = 256;

// Creates the buffer (ERR_NO_MEMORY), then starts the transport's sending side (its result).
[[nodiscard]] core_result grnt_startup();
// Creates the four local lists, then starts the transport's receiving side (its result).
[[nodiscard]] core_result grnt_lists_init();
// Frees the local lists' messages, then stops the receiving side.
void grnt_lists_cleanup();
// Frees every collected message and the buffer, then stops the sending side.
void grnt_cleanup();

// Opens a queue transaction: ERR_TRANS_IN_PROGRESS when one is open.
[[nodiscard]] core_result grnt_begintrans();
// Inside a transaction moves msg into the buffer (msg is left empty but for its code, priority
// and flags); ERR_NO_MEMORY when the buffer cannot grow, msg then untouched. Outside: queue_put
// with msg, whose result is returned (msg stays the caller's).
[[nodiscard]] core_result grnt_put(COREMSG* msg);
// Inside a transaction keeps a copy of address for the commit, replacing one kept before
// (ERR_NO_MEMORY: nothing kept); outside hands it to queue_forward at once.
[[nodiscard]] core_result grnt_forward(const char* address);
// ERR_TRANS_NOT_STARTED when closed. Hands a kept forward address to queue_forward, then takes
// the collected messages in order: "FEEDBACK" and "CATALYST" to their lists, the others to
// queue_put until one is refused (the ordinary ones after it are dropped). Closes the transaction
// and returns the first refusal, or 0.
[[nodiscard]] core_result grnt_commit();
// ERR_TRANS_NOT_STARTED when closed; otherwise drops every collected message and the kept forward
// address and closes: 0.
[[nodiscard]] core_result grnt_rollback();
// Moves the first message of the FEEDBACK, CATALYST, third and fourth local list (in that order)
// into msg (released first) and returns 0; with every list empty returns queue_get(msg).
[[nodiscard]] core_result grnt_get(COREMSG* msg);
// Appends msg (moved) to the third or fourth local list: 0 or ERR_NO_MEMORY (msg untouched).
[[nodiscard]] core_result grnt_put_local3(COREMSG* msg);
[[nodiscard]] core_result grnt_put_local4(COREMSG* msg);

// 1 while a queue transaction is open.
int grnt_in_trans();
// Messages collected in the open transaction, and the buffer's capacity in entries.
uint32_t grnt_count();
uint32_t grnt_capacity();
