// The data server's command line: the INI path, the batch switches (server/ds/batch.h) and the
// words that only print (--help, -h, --version: common/cli.h). An argument is a switch only when it is one of
// the known switch words after '/' or '-'; other arguments beginning with '/' are paths, so an
// absolute INI path works. Plain functions, no state.
#pragma once

#include <string>

#include "common/cli.h"

// True when arg is a batch switch: '/' or '-', a known switch name, then '=' or the end.
bool ds_arg_is_switch(const char* arg);

// The data server as common/cli.h describes a program: its usage and its version note.
const cli_program& ds_cli();

// cli_read over argv with the batch switches; beyond it an argument beginning with '/' that is no
// switch, holds no further '/' and names no existing file is refused (*error then names it).
cli_action ds_read_command_line(int argc, char** argv, std::string* error);
