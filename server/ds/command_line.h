// The data server's command line: the INI path, the batch switches (server/ds/batch.h) and the
// words that only print (--help, -h, --version). An argument is a switch only when it is one of
// the known switch words after '/' or '-'; other arguments beginning with '/' are paths, so an
// absolute INI path works. Plain functions, no state.
#pragma once

#include <string>

// What the command line asks for.
enum class ds_command_line {
    run,      // the service, or the batch job its switches name
    help,     // print ds_usage() on standard output, exit code 0
    version,  // print the version on standard output, exit code 0
    refused,  // an unknown switch: the error and the usage on standard error, exit code 2
};

// Exit code of a refused command line.
inline constexpr int kUsageExitCode = 2;

// True when arg is a batch switch: '/' or '-', a known switch name, then '=' or the end.
bool ds_arg_is_switch(const char* arg);

// Reads argv[1..argc-1]. An argument beginning with '-' that is no switch, or with '/' that is no
// switch, holds no further '/' and names no existing file, is refused; *error then names it.
ds_command_line ds_read_command_line(int argc, char** argv, std::string* error);

// The usage text, ending with a line feed.
const char* ds_usage();
