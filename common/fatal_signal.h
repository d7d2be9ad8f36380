// The fatal signals of a process: SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. Each writes one
// line, "<program> stops: the fatal signal SIGBUS (bus error)\n", into the log and on standard
// error, async-signal-safe (no lock, no allocation), before the process ends by the signal as it
// would have without the line: the handler puts back the action that was there before it (the
// default, or a sanitizer's own) and lets the signal act again. Only the first of them says it.
#pragma once

// Installs the handlers; call once at the start of the program, before its threads.
void fatal_signals_install();
