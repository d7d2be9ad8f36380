#include "common/fatal.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/log.h"

namespace {

std::mutex g_lost_lock;
std::string g_lost_reason;
std::atomic<bool> g_lost{false};

}  // namespace

void fatal_note_database_lost(const char* reason) {
    // Cleared at every transaction's start: without a loss noted that costs one load.
    if (!reason && !g_lost.load()) return;
    const std::lock_guard guard(g_lost_lock);
    g_lost_reason = reason ? reason : "";
    g_lost = reason != nullptr;
}

void fatal_exit(core_result code, const char* module, int line) {
    log_location(code, module, line);
    // The log may be a file nobody watches, or none: the reason also reaches standard error.
    char text[256];
    err_text(text, sizeof text, code);
    fprintf(stderr, "%s: Error in %s(%d): %s\n", program_invocation_short_name, module, line, text);
    fatal_stop();
}

void fatal_stop() {
    int code = kFatalExitCode;
    if (g_lost.load()) {
        const std::lock_guard guard(g_lost_lock);
        const char* format =
            "the database cannot be reached (%s): exit code %d, a new start goes on from its "
            "last commit\n";
        log_printf(format, g_lost_reason.c_str(), kDatabaseLostExitCode);
        fprintf(stderr, "%s: ", program_invocation_short_name);
        fprintf(stderr, format, g_lost_reason.c_str(), kDatabaseLostExitCode);
        code = kDatabaseLostExitCode;
    }
    fflush(stdout);
    quick_exit(code);
}
