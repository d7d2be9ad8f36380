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

// Logs "Error in <module>(<line>):\n\t<code's text>\n", writes the same on one line to standard
// error, and ends the process with exit code 13 (fatal_stop).
[[noreturn]] void fatal_exit(core_result code, const char* module, int line);

// Ends the process with exit code 13 after the caller logged its own error line, from any thread.
// Standard output is flushed (the log writes each call's lines before it returns); then only the
// handlers registered with at_quick_exit run. No static destructor runs, nor any atexit handler:
// run on this thread, they would close the messaging endpoint, the store's connections and the
// handles under the threads still using them, which then crash or stop in order and commit or
// roll back on a store the fatal path gave up, ending with another code than 13.
[[noreturn]] void fatal_stop();

// fatal_exit with the caller's file name and line.
#define FATAL_EXIT(code) fatal_exit((code), __FILE_NAME__, __LINE__)
