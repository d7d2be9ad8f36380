#include "testclients/start_line.h"

#include <cstdio>

std::optional<int> client_start_line(int argc, char** argv, const cli_program& program) {
    // The clients' own line for a missing INI file stays on standard output for those who read
    // it there; the refusal itself is every program's.
    if (argc < 2) printf("Usage: test <inifile>\n");
    if (const auto code = cli_standard(argc, argv, program)) return code;
    if (!cli_ini_readable(program, argv[1])) return kClientFailedExitCode;
    printf("test started with '%s'\n", argv[1]);
    fflush(stdout);
    return std::nullopt;
}
