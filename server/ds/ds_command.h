// The data server's own text commands, "help", "exit", "repl" and "conn" (case matters), as
// DService::ExecCommandText runs them: the answer to one command text and its log line. Runs on
// the messaging callback thread; keeps no state.
//
// "exit" stops the data server, so it is taken only from the console and from senders of the
// admin group, as the frame's EXIT; "repl" passes the sender's rights on
// (server/repl/repl_command.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "server/repl/repl_command.h"

// Size of the reply buffer of a text command.
inline constexpr size_t DS_REPLY_SIZE = 4096;

// Executes text with the sender's rights; keys are the online connections' key texts in the
// order of the connection map. Writes the terminated reply (at most size bytes) and logs it.
// Returns true when the command was an accepted "exit": the caller answers, waits and stops.
bool ds_exec_command(const char* text, const repl_command_rights& rights,
                     std::span<const std::string> keys, char* reply, size_t size);
