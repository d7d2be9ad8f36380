// The replication engine's console command ("repl" and its words help, info, shortinfo, start and
// export) and its two information dumps. Runs on the engine's thread; keeps no state.
//
// Who may give which word: help, info and shortinfo are open to everyone (the client library's
// connection probe is "repl info"); start and export change the data server's state or write a
// file, so they are taken from the console and from senders of the admin group only. An export
// from the network writes only a bare file name (no folder part, not "." or "..") inside the
// export folder the caller names; without one it is refused. The console exports to any path.
#pragma once

#include <cstddef>

// Who gives a command.
enum class repl_sender {
    console,  // the data server's own console: every word, export to any path
    admin,    // a network sender of the admin group: every word, export into the folder only
    other,    // any other network sender: help, info and shortinfo
};

struct repl_command_rights {
    repl_sender sender = repl_sender::console;
    const char* export_folder = "";  // network exports go here; "" or null: none allowed
};

// Executes the command text after the word "repl" (null: "help"). Always writes a terminated
// reply of at most size bytes (cut when longer); returns 1 when the command was carried out, 0
// when it was refused, unknown or failed (the engine's state is then unchanged).
int repl_command(const char* text, char* reply, size_t size, const repl_command_rights& rights);

// The long dump: the header line with the mode, roles and client state, then one line per table
// with its input. Writes what fits into reply (terminated) and every line into the log.
void repl_info(char* reply, size_t size);
// The header line alone, into reply and the log.
void repl_shortinfo(char* reply, size_t size);
