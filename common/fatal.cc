#include "common/fatal.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

#include "common/log.h"

void fatal_exit(core_result code, const char* module, int line) {
    log_location(code, module, line);
    // The log may be a file nobody watches, or none: the reason also reaches standard error.
    char text[256];
    err_text(text, sizeof text, code);
    fprintf(stderr, "%s: Error in %s(%d): %s\n", program_invocation_short_name, module, line, text);
    fatal_stop();
}

void fatal_stop() {
    fflush(stdout);
    quick_exit(kFatalExitCode);
}
