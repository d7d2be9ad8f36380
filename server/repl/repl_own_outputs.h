// Output hooks that serve this process's own replicated tables: every table opened with the
// server role gets one output named like the table, which has data for every requester. Each
// row goes to every requester unless the drop test says otherwise; REPLC_END carries the output's
// checksum kept by the engine, or, with a drop test, the checksum of the rows and markers the
// requester holds after the pass (dropped rows left out). Used by processes that serve tables to
// replication clients (tools/upstream) and by tests of the replication server. Install before the
// tables open; same thread rule as the engine.
#pragma once

#include <functional>
#include <string>

#include "common/msg.h"
#include "server/repl/repl.h"

struct repl_own_outputs_options {
    // The server's group dependencies of a table's output (cut to 4095 characters); none: "".
    std::function<std::string(const REPLTBL* t)> group_deps;
    // True when rec is not to be sent to the requester of request; none: every row is sent.
    std::function<bool(const COREMSG* request, const REPLTBL* t, const void* rec)> drop;
};

// Installs the hooks with options (replacing the output hooks in use).
void repl_own_outputs_install(repl_own_outputs_options options);
// Puts the output hooks from before the install back.
void repl_own_outputs_uninstall();
