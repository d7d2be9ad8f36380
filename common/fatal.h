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
// error, and ends the process with exit code 13.
[[noreturn]] void fatal_exit(core_result code, const char* module, int line);

// Ends the process with exit code 13 after the caller logged its own error line.
[[noreturn]] void fatal_stop();

// fatal_exit with the caller's file name and line.
#define FATAL_EXIT(code) fatal_exit((code), __FILE_NAME__, __LINE__)
