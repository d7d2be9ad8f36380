// The one way a module ends the process: for states in which going on would lose or corrupt
// data (a nested transaction, a commit with none open, a failed cache commit, memory that cannot
// be had where no caller could recover). Libraries call this; they never call exit themselves.
//
// Running out of memory: a function that can report failure returns ERR_NO_MEMORY (0x8000000B)
// and leaves what it holds unchanged; only where a half-done change could not be undone does it
// end the process through fatal_exit.
#pragma once

#include "common/result.h"

// Exit code of a fatal stop; supervisors and scripts read it.
inline constexpr int kFatalExitCode = 13;
// Exit code of a fatal stop while the process's database cannot be reached (EX_TEMPFAIL): the
// database holds what the process last committed, as after a kill, and a new start goes on from
// there once the database answers; supervisors start such a process again.
inline constexpr int kDatabaseLostExitCode = 75;

// The store notes that its connection to the database was lost, with the driver's reason, and
// clears the note (null) once a transaction runs on a connection that answers, or once the
// database answers a new connection with a refusal that a new start would meet again. A fatal
// stop while a loss is noted ends with kDatabaseLostExitCode (fatal_stop). Safe from any thread.
void fatal_note_database_lost(const char* reason);

// Logs "Error in <module>(<line>):\n\t<code's text>\n" and ends the process through fatal_stop
// with "Error in <module>(<line>): <code's text>" as the reason.
[[noreturn]] void fatal_exit(core_result code, const char* module, int line);

// Ends the process with exit code 13 after the caller logged its own error line, from any
// thread. The stop is said once, in the log and on standard error, with the reason formatted from
// format: "<program> stops: <reason>: exit code 13\n"; while a lost database is noted (above) the
// reason is the loss and the code 75: "<program> stops: the database cannot be reached (<driver's
// reason>): exit code 75, a new start goes on from its last commit\n".
// Standard output is flushed (the log writes each call's lines before it returns); then only the
// handlers registered with at_quick_exit run. No static destructor runs, nor any atexit handler:
// run on this thread, they would close the messaging endpoint, the store's connections and the
// handles under the threads still using them, which then crash or stop in order and commit or
// roll back on a store the fatal path gave up, ending with another code than 13.
[[noreturn]] void fatal_stop(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Says the stop line of fatal_stop once, for a stop that ends the process the ordinary way
// (main returns the code), and returns the exit code it names.
int fatal_say_stop(const char* reason);

// fatal_exit with the caller's file name and line.
#define FATAL_EXIT(code) fatal_exit((code), __FILE_NAME__, __LINE__)
