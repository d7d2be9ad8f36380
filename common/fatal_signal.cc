#include "common/fatal_signal.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/log.h"

namespace {

struct FatalSignal {
    int number;
    const char* name;
    const char* what;
};

constexpr FatalSignal kSignals[] = {
    {SIGSEGV, "SIGSEGV", "invalid memory access"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic error"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "abort"},
};
constexpr int kCount = sizeof kSignals / sizeof kSignals[0];

// The action of each signal before fatal_signals_install.
struct sigaction g_before[kCount];
std::atomic<bool> g_said{false};

// Appends text to the line at *end, within limit.
void append(char* line, size_t* end, size_t limit, const char* text) {
    const size_t n = strlen(text);
    const size_t room = limit - *end;
    const size_t take = n < room ? n : room;
    memcpy(line + *end, text, take);
    *end += take;
}

void on_fatal_signal(int number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    int i = 0;
    while (i < kCount - 1 && kSignals[i].number != number)
        ++i;
    if (!g_said.exchange(true)) {
        char line[256];
        size_t end = 0;
        const char* program = program_invocation_short_name;
        for (const char* part : {program, " stops: the fatal signal ", kSignals[i].name, " (",
                                 kSignals[i].what, ")\n"})
            append(line, &end, sizeof line, part);
        log_write_in_signal(line, end);
        (void)!write(STDERR_FILENO, line, end);
    }
    sigaction(number, &g_before[i], nullptr);
    // A fault of an instruction comes again as the instruction runs again, now to the action put
    // back; a signal that was sent (kill, raise, abort: a code of 0 or less) is raised again, and
    // acts once this handler returns.
    if (info == nullptr || info->si_code <= 0) raise(number);
    errno = saved_errno;
}

}  // namespace

void fatal_signals_install() {
    for (int i = 0; i < kCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // On the alternate stack where the thread has one (a stack overflow leaves none else).
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(kSignals[i].number, &action, &g_before[i]);
    }
}
