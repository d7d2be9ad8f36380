// The first line of a console test client: --help, --version and unknown switches as every
// program answers them (common/cli.h), the old usage line when the INI file is missing, else the
// line that names it.
#pragma once

#include <optional>

#include "common/cli.h"

// The exit code when the client is to end now: after --help or --version (0), an unknown switch
// (2), or no argument ("Usage: test <inifile>" printed, 0). Otherwise prints "test started with
// '<INI file>'" and gives nothing.
std::optional<int> client_start_line(int argc, char** argv, const cli_program& program);
