// The replication client (client role: modes "root", "inter" and "client"): its start-up and
// the notices the engine's router hands it. The requests and the applying of the server's answers
// build on these. Runs on the engine's thread.
//
// Settings, [repl], read by replc_startup:
//   server             required  address of this client's server (at most 63 characters)
//   client_trans_mode  required  "A": one transaction per message; "B": one over a replication
//   notify             ".GUI"    address of the notifications (at most 63 characters)
#pragma once

#include "common/msg.h"
#include "common/result.h"

// Reads the settings (a missing server or client_trans_mode ends the process with exit code 13;
// another mode word gives ERR_INVALID_PARAM after "replc: incorrect client_trans_mode '%s'\n")
// and sets the state offline.
[[nodiscard]] core_result replc_startup();
void replc_cleanup();
// Messages 0x8200-0x82FF: 1 when handled or ignored, 0 for a code the client does not know.
int replc_on_message(COREMSG* msg);
// The connection and login notices; nothing without the client role.
void replc_on_connected(COREMSG* msg);
void replc_on_disconnected(COREMSG* msg);
void replc_on_loggedin(COREMSG* msg);
// The login name of the last login notice ("" before one).
const char* replc_get_loggedin_name();
// 1 while the transaction over a whole replication (mode "B") is open.
int replc_in_long_trans();
