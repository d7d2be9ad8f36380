// The replication client (client role: modes "root", "inter" and "client"): requests the
// replicated tables from its server, applies the answers, tracks the client state, and applies
// the live changes of the upstream source. Runs on the engine's thread; start and clean-up on
// the start-up thread.
//
// Settings, read by replc_startup:
//   [repl] server                   required  address of this client's server (at most 63)
//   [repl] client_trans_mode        required  "A": one transaction per message; "B": one over
//                                             a whole replication, held in a store group
//                                             (repl_group_begin) as a composite answer of A
//   [repl] notify                   ".GUI"    address of the notifications (at most 63)
//   [repl] use_inputs_order         0         non-zero: request inputs in the order of [inputs]
//   [repl] postponed_msg_max_count  20        live compounds kept while not online (0..100);
//                                             beyond it the oldest ones that the answers to
//                                             later requests hold are dropped, and the others
//                                             kept (the changes after an input's last block);
//                                             only past 64 MiB of them is the list dropped and
//                                             the replication run again at its end, unless
//                                             the server's answers hold every dropped change
//   [repl] request_timeout          30        seconds without an answer after which a
//                                             replication under way asks again (0: never)
//   [replerror] handlecrcerror      0         1: a checksum mismatch at an input's end, or of a
//                                             postponed live change, ends the process (code 13)
//   [replerror] notifycrcerror      1         1: a checksum mismatch raises an alert (once per
//                                             connection)
//   [replerror] notifybigreverror   1         1: a revision above the next one raises an alert
//                                             (at most twice per process)
// Read at every connection notice: [repl] parent (empty) and start_repl_on_connect (1).
#pragma once

#include "common/msg.h"
#include "common/result.h"

// Reads the settings (a missing server or client_trans_mode ends the process with exit code 13;
// another mode word gives ERR_INVALID_PARAM after "replc: incorrect client_trans_mode '%s'\n"),
// makes the postponed list and sets the state offline.
[[nodiscard]] core_result replc_startup();
// Drops the postponed list and forgets the module state.
void replc_cleanup();
// Messages 0x8200-0x82FF: 1 when handled or ignored, 0 for a code the client does not know.
// Live changes from a sender (or claimed origin) outside "InfoSrc" are dropped with a log line.
// A live change whose revision is above its input's next revision (changes were lost on the
// way) is refused with the big-revision line and alert as before; then, unless the server does
// not offer that input, the client turns replicating and asks for the input again from its next
// revision, logging "replc: live changes of input %s are missing from revision %d on".
int replc_on_message(COREMSG* msg);
// Called about once a second on the engine's thread: a replication under way (replicating,
// started, completed) that has had no answer from its server for a while takes its request or
// the answer as lost on the network and goes on as after REPLC_CONTINUE_REPL, logging
// "replc: no answer from server '%s' for %d s, requesting again". The while is [repl]
// request_timeout calls, but after a connection notice or a catch-up it is 1, 2, 4, ... calls up
// to request_timeout until the first answer: the server's address may come back after ours.
// While the server is not known to be on the network (no answer since, and the messaging library
// did not find its address served), a request goes out only when the library finds it served
// ("replc: server '%s' is not on the network; requesting once it is" otherwise); one sent while
// it is served is repeated only after request_timeout.
// A request whose answer has not begun is sent again as it was; when both answers come, only
// the first one leads on ("replc: an answer to a request already replaced ended; no request
// follows it", and an input no longer asked for is dropped with "replc: dropping an answer for
// input %s that was not asked for"), so each block of rows is asked for once more at most.
void replc_on_timer();
// The connection and login notices; nothing without the client role.
void replc_on_connected(COREMSG* msg);
void replc_on_disconnected(COREMSG* msg);
void replc_on_loggedin(COREMSG* msg);
// Starts a replication of every input (also the repl command's word "start"). When the request it
// would send asks for just what the latest one asked for, which reached the server and has no
// answer yet, it sends nothing ("replc: the request for these revisions is still to be answered;
// none sent").
void replc_start_replication();
// The login name of the last login notice ("" before one).
const char* replc_get_loggedin_name();
// 1 while the transaction over a whole replication (mode "B") is open.
int replc_in_long_trans();
