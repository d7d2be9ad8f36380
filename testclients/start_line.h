// The first line of a console test client: --help, --version, unknown switches and a missing or
// extra argument as every program answers them (common/cli.h; the program takes one word, the INI
// file), with the old usage line on standard output when the INI file is missing, else the line
// that names it.
#pragma once

#include <optional>

#include "common/cli.h"

// Exit code of a client that could not start or open what it tests (a missing INI file, a COM
// error, a connection that did not open or reach its data server).
inline constexpr int kClientFailedExitCode = 1;

// The exit code when the client is to end now: after --help or --version (0), an unknown switch
// or a missing or extra argument (2; without an argument "Usage: test <inifile>" is printed on
// standard output as well), or an INI file that cannot be read (said on standard error,
// kClientFailedExitCode). Otherwise prints "test started with '<INI file>'"
// and gives nothing.
std::optional<int> client_start_line(int argc, char** argv, const cli_program& program);
