// The replication server (server role: modes "master", "root" and "inter"): its start-up and the
// requests the engine's router hands it. Runs on the engine's thread.
//
// Settings, [repl], read by repls_startup:
//   max_records_to_post       1000  the record budget of one request
#pragma once

#include "common/msg.h"
#include "common/result.h"

// Reads the settings and logs "repls: max_records_to_post: %d\n". 0.
[[nodiscard]] core_result repls_startup();
// Messages 0x8100-0x81FF: 1 for REPLS_START, 0 for every other code.
int repls_on_message(COREMSG* msg);
