#include "common/trace.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "common/fmt.h"
#include "common/ini.h"
#include "common/log.h"

namespace {

// Serialises the first reading of switches and the registry: two sites reaching [trace] at once
// must not change the INI tree together.
std::mutex g_mutex;
xtrace_switch* g_registry[XTRACE_MAX_SITES];
int g_registered = 0;

// REQUIRES: g_mutex is held.
void register_locked(xtrace_switch* sw) {
    if (g_registered < XTRACE_MAX_SITES) g_registry[g_registered++] = sw;
}

}  // namespace

int xtrace_check(const char* format) {
    if (strpbrk(format, "=\n\r\t")) {
        log_printf("xtrace: bad format '%s'\n", format);
        return 0;
    }
    // A format missing from [trace] is on. It is not added to the file: the INI file is the
    // operator's, and a program never rewrites it.
    int value = 1;
    (void)ini_get_int(&value, "trace", format, 1);
    return value;
}

void xtrace_register(xtrace_switch* sw) {
    std::lock_guard lock(g_mutex);
    register_locked(sw);
}

void xtrace_print(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    core_vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_printf("%s\n", line);
}

void xtrace_reset() {
    std::lock_guard lock(g_mutex);
    for (int i = 0; i < g_registered; ++i)
        g_registry[i]->store(XTRACE_UNREAD);
}

int xtrace_site_read(xtrace_switch* sw, const char* format) {
    std::lock_guard lock(g_mutex);
    int value = sw->load();
    if (value == XTRACE_UNREGISTERED) {
        register_locked(sw);
        value = XTRACE_UNREAD;
        sw->store(value);
    }
    if (value == XTRACE_UNREAD) {
        value = xtrace_check(format);
        sw->store(value);
    }
    return value;
}
