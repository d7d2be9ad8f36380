#include "common/fatal.h"

#include <cstdlib>

#include "common/log.h"

void fatal_exit(core_result code, const char* module, int line) {
    log_location(code, module, line);
    fatal_stop();
}

void fatal_stop() { exit(kFatalExitCode); }
