#include "platform/os/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct SignalEvent {
    int signal;
    unsigned event;
};
constexpr SignalEvent kSignalEvents[] = {
    {SIGINT, OS_CTRL_C_EVENT},
    {SIGQUIT, OS_CTRL_BREAK_EVENT},
    {SIGHUP, OS_CTRL_CLOSE_EVENT},
    {SIGTERM, OS_CTRL_CLOSE_EVENT},
};

// The handlers outlive the process's static objects: a signal that arrives while the process
// exits still finds them, so it never ends the process with a different code than its own.
struct Registry {
    std::mutex lock;
    std::vector<os_ctrl_handler> handlers;  // guarded by lock
    bool started = false;                   // guarded by lock
};
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}
// The signal handler's end of the pipe to the signal thread; set once before any handler runs.
int g_signal_pipe = -1;

void on_signal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!write(g_signal_pipe, &byte, 1);
    errno = saved;
}

// Calls the handlers, most recently added first, until one handles the event; when none does,
// the signal gets its default action, which ends the process.
void dispatch(int signal, unsigned event) {
    std::vector<os_ctrl_handler> handlers;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        handlers = registry().handlers;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if ((*it)(event) != 0) return;
    }
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

void signal_thread(int read_fd) {
    unsigned char byte;
    for (;;) {
        const ssize_t n = read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        for (const SignalEvent& s : kSignalEvents) {
            if (s.signal == byte) dispatch(s.signal, s.event);
        }
    }
}

// Blocks or unblocks the mapped signals in the calling thread. Also called before the sanitizers'
// runtime is set up (os_console_hold_signals_at_load): no instrumented memory access.
__attribute__((no_sanitize("address", "undefined"))) void mask_signals(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (const SignalEvent& s : kSignalEvents)
        sigaddset(&set, s.signal);
    pthread_sigmask(how, &set, nullptr);
}

// REQUIRES: registry().lock is held.
bool start_signal_thread() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // A storm of signals must never block the signal handler: bytes beyond the pipe's room are
    // dropped, and the thread has enough to act on already.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_signal_pipe = fds[1];
    try {
        std::thread(signal_thread, fds[0]).detach();
    } catch (const std::system_error& e) {
        close(fds[0]);
        close(fds[1]);
        g_signal_pipe = -1;
        errno = e.code().value();
        return false;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const SignalEvent& s : kSignalEvents)
        sigaction(s.signal, &action, nullptr);
    return true;
}


}  // namespace

bool os_console_add_handler(os_ctrl_handler handler) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.started) {
        if (!start_signal_thread()) return false;
        r.started = true;
    }
    if (std::find(r.handlers.begin(), r.handlers.end(), handler) == r.handlers.end()) {
        r.handlers.push_back(handler);
    }
    // The handlers are there: a held signal that waits goes to on_signal now.
    mask_signals(SIG_UNBLOCK);
    return true;
}

void os_console_hold_signals() {
    mask_signals(SIG_BLOCK);
}

__attribute__((no_sanitize("address", "undefined"))) void os_console_hold_signals_at_load(
    int, char**, char**) {
    mask_signals(SIG_BLOCK);
}

void os_console_release_signals() {
    mask_signals(SIG_UNBLOCK);
}

bool os_console_remove_handler(os_ctrl_handler handler) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = std::find(r.handlers.begin(), r.handlers.end(), handler);
    if (it == r.handlers.end()) return false;
    r.handlers.erase(it);
    return true;
}

int os_console_read_key() {
    termios saved;
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    unsigned char key = 0;
    ssize_t n;
    do {
        n = read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return n == 1 ? key : -1;
}
