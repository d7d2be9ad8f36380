// Trace switches: each trace site (XTRACE) owns a switch read once from the INI section [trace],
// where the site's format string is the key; 0 turns the trace off, any other value on. A format
// missing from [trace] is on; the INI file is only read, never written.
// Safe from any thread: the switches are atomic and their first reading is serialised.
#pragma once

#include <atomic>

// The switch of one trace site: XTRACE_UNREGISTERED until first reached, XTRACE_UNREAD until
// read from [trace], then the value read (0 off).
using xtrace_switch = std::atomic<int>;
inline constexpr int XTRACE_UNREGISTERED = -2;
inline constexpr int XTRACE_UNREAD = -1;
inline constexpr int XTRACE_MAX_SITES = 1024;  // switches the registry records

// The switch value of a trace format. A format holding "=", LF, CR or a tab cannot be a key:
// "xtrace: bad format '%s'\n" is logged and 0 returned. Otherwise [trace] format is read with the
// default 1 (the INI module warns when it is missing, unless started quiet) and returned.
int xtrace_check(const char* format);

// Records the address of a site's switch for xtrace_reset; beyond XTRACE_MAX_SITES switches,
// further ones are not recorded. The switch must live to the end of the process.
void xtrace_register(xtrace_switch* sw);

// Formats the trace line into at most 1023 characters and logs it with "%s\n".
void xtrace_print(const char* format, ...);

// Sets every recorded switch back to XTRACE_UNREAD, so each site reads [trace] again when next
// reached.
void xtrace_reset();

// Reads a site's switch the first time the site is reached: registers it and sets it to
// xtrace_check(format). Returns the switch value. Used by XTRACE.
int xtrace_site_read(xtrace_switch* sw, const char* format);

// A trace site: prints the trace line when the switch for format is on. The format must be a
// string literal; a site that is off costs one load and comparison of its switch.
#define XTRACE(format, ...)                                                                     \
    do {                                                                                        \
        static xtrace_switch xtrace_site_switch{XTRACE_UNREGISTERED};                           \
        int xtrace_value = xtrace_site_switch.load(std::memory_order_relaxed);                  \
        if (xtrace_value != 0) {                                                                \
            if (xtrace_value < 0) xtrace_value = xtrace_site_read(&xtrace_site_switch, format); \
            if (xtrace_value != 0) xtrace_print(format __VA_OPT__(, ) __VA_ARGS__);             \
        }                                                                                       \
    } while (0)
