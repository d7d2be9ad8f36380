#include "common/fatal.h"

#include <errno.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/log.h"

namespace {

std::mutex g_lost_lock;
std::string g_lost_reason;
std::atomic<bool> g_lost{false};
// A stop was said: a second thread's fatal stop at the same time adds no second line.
std::atomic<bool> g_stop_said{false};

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
    char text[256];
    err_text(text, sizeof text, code);
    fatal_stop("Error in %s(%d): %s", module, line, text);
}

int fatal_say_stop(const char* reason) {
    int code = kFatalExitCode;
    std::string line;
    if (g_lost.load()) {
        const std::lock_guard guard(g_lost_lock);
        code = kDatabaseLostExitCode;
        line = "the database cannot be reached (" + g_lost_reason + "): exit code " +
               std::to_string(code) + ", a new start goes on from its last commit";
    } else {
        line = std::string(reason) + ": exit code " + std::to_string(code);
    }
    if (!g_stop_said.exchange(true)) {
        // The log may be a file nobody watches, or none: the stop also reaches standard error.
        log_printf("%s stops: %s\n", program_invocation_short_name, line.c_str());
        fprintf(stderr, "%s stops: %s\n", program_invocation_short_name, line.c_str());
    }
    return code;
}

void fatal_stop(const char* format, ...) {
    char reason[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    const int code = fatal_say_stop(reason);
    fflush(stdout);
    quick_exit(code);
}
