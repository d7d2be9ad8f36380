#include "common/log.h"
#include "common/log_detail.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/dt.h"
#include "common/fmt.h"
#include "common/ini.h"

namespace {

constexpr size_t kPathSize = 260;
constexpr size_t kNameSize = kPathSize + 16;  // room for ".YYYYMMDD" or ".N"
constexpr int kConsoleUnset = INT_MIN;        // [options] console not given
constexpr const char* kCriticalFile = "Core_Critical.log";
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// [options] as the log reads it at its start; the initial values are the defaults.
struct LogSettings {
    char logfile[kPathSize] = "";  // empty: no log file
    int logfileperday = 0;         // non-zero: one file per day
    int console = kConsoleUnset;   // negative: no console copy
    int printmilliseconds = 0;     // non-zero: stamps to the hundredth, shown as milliseconds
    int logfiledepth = 3;          // files kept by the rotation, the current one included
};

struct LogState {
    bool started = false;
    LogSettings settings;
    FILE* file = nullptr;
    DATETIME file_date{};            // the date of the open per-day file
    DATETIME last_stamp{};           // null until the first stamp line
    bool file_failure_told = false;  // a log file that failed was reported on standard error
};

// Held for a whole call, so each call's lines stay together; recursive because log_error and
// log_critical log through log_vprint.
std::recursive_mutex g_mutex;
LogState g;
// What a signal handler writes to without the lock: the log file's descriptor (-1: none) and
// whether the console copy is on, kept beside g under the lock.
std::atomic<int> g_signal_file{-1};
std::atomic<bool> g_signal_console{true};

// The file is fully buffered: a call's stamp and lines collect in the buffer and leave in one
// write when the call ends (log_vprint flushes), so a line is never held back past its call.
// The open does not block: a FIFO that no process reads fails at once (ENXIO) instead of holding
// the start until a reader comes; once open, writes block as usual. Close-on-exec: children do
// not inherit the log.
FILE* open_append(const char* path) {
    const int fd =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return nullptr;
    FILE* f = nullptr;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) f = fdopen(fd, "a");
    if (!f) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    setvbuf(f, nullptr, _IOFBF, 1 << 16);
    return f;
}

// A log file that cannot be opened or written is told once on standard error, where an operator
// sees it; the log goes on with its console copy.
void tell_file_failure(const char* what, const char* path) {
    if (g.file_failure_told) return;
    g.file_failure_told = true;
    // ENXIO at the open of a FIFO means that no process reads it.
    const char* why = errno == ENXIO ? "no process reads it" : strerror(errno);
    fprintf(stderr, "%s: cannot %s the log file %s: %s\n", program_invocation_short_name, what,
            path, why);
}

void read_settings(LogSettings* s) {
    (void)ini_get_string(s->logfile, sizeof s->logfile, "options", "logfile", "");
    (void)ini_get_int(&s->logfileperday, "options", "logfileperday", s->logfileperday);
    (void)ini_get_int(&s->console, "options", "console", s->console);
    (void)ini_get_int(&s->printmilliseconds, "options", "printmilliseconds", s->printmilliseconds);
    (void)ini_get_int(&s->logfiledepth, "options", "logfiledepth", s->logfiledepth);
}

// True when path names a regular file itself (not a device, FIFO, socket, directory or a symbolic
// link to any of them): the only kind of file the rotation may rename or remove.
bool is_regular_file(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps depth files: path.(depth-1) is deleted, each path.i becomes path.(i+1), path becomes
// path.1. Only regular files are moved or deleted: a log path naming a device such as /dev/null,
// a FIFO or a symbolic link is appended to as it is, and a step whose target exists as anything
// but a regular file is skipped. Other failures are ignored: a missing file simply is not moved.
void rotate(const char* path, int depth) {
    if (!is_regular_file(path)) return;
    for (int i = depth - 2; i >= 0; --i) {
        char from[kNameSize];
        char to[kNameSize];
        core_snprintf(to, sizeof to, "%s.%d", path, i + 1);
        if (i == 0) {
            core_snprintf(from, sizeof from, "%s", path);
        } else {
            core_snprintf(from, sizeof from, "%s.%d", path, i);
        }
        struct stat st;
        const bool to_free = lstat(to, &st) != 0 || S_ISREG(st.st_mode);
        if (!to_free || !is_regular_file(from)) continue;
        remove(to);
        rename(from, to);
    }
}

void open_day(const char* path, const DATETIME& date) {
    g.file_date = date;
    char name[kNameSize];
    core_snprintf(name, sizeof name, "%s.%04d%02d%02d", path, date.year, date.month, date.day);
    log_open(name);
}

bool same_date(const DATETIME& a, const DATETIME& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// True when standard output is the journal's stream: systemd names that stream's device and inode
// in $JOURNAL_STREAM ("DEVICE:INODE") for the service it starts.
bool stdout_is_journal() {
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st;
    return stream != nullptr && sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Starts the log once the INI tree is loaded: reads the settings and opens the file.
void start_if_ready() {
    if (g.started || !ini_is_started()) return;
    read_settings(&g.settings);
    const LogSettings& s = g.settings;
    if (s.logfile[0] != '\0') {
        if (s.logfileperday) {
            DATETIME now;
            dt_now(&now);
            open_day(s.logfile, now);
        } else {
            rotate(s.logfile, s.logfiledepth);
            log_open(s.logfile);
        }
    }
    // Unset, the console copy is on unless a log file is open and the output is the journal.
    if (g.settings.console == kConsoleUnset) {
        g.settings.console = g.file != nullptr && stdout_is_journal() ? -1 : 1;
    }
    g_signal_console = g.settings.console >= 0;
    g.started = true;
}

// Writes to the console copy when it is on and to the log file when one is open.
void write_both(const char* format, va_list args) {
    if (g.settings.console >= 0) {
        va_list copy;
        va_copy(copy, args);
        core_vfprintf(stdout, format, copy);
        va_end(copy);
    }
    if (g.file) {
        va_list copy;
        va_copy(copy, args);
        core_vfprintf(g.file, format, copy);
        va_end(copy);
        if (ferror(g.file)) {
            tell_file_failure("write", g.settings.logfile);
            clearerr(g.file);
        }
    }
}

void write_both_f(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_both(format, args);
    va_end(args);
}

void write_stamp(const DATETIME& t) {
    assert(t.month >= 1 && t.month <= 12);
    const char* month = kMonths[t.month - 1];
    if (g.settings.printmilliseconds) {
        write_both_f("\n%02d %s %04d %02d:%02d:%02d.%03d\n", t.day, month, t.year, t.hour, t.minute,
                     t.second, t.hundredths * 10);
    } else {
        write_both_f("\n%02d %s %04d %02d:%02d:%02d\n", t.day, month, t.year, t.hour, t.minute,
                     t.second);
    }
}

}  // namespace

void log_vprint(int stamp, const char* format, va_list args) {
    std::lock_guard lock(g_mutex);
    start_if_ready();
    if (!g.started) {
        core_vprintf(format, args);
        fflush(stdout);
        return;
    }
    DATETIME now;
    dt_now(&now);
    // The whole date is compared, so a day of the month that comes round again a month later
    // still opens a new file.
    if (g.settings.logfileperday && g.settings.logfile[0] != '\0' && !same_date(now, g.file_date)) {
        open_day(g.settings.logfile, now);
    }
    if (!g.settings.printmilliseconds) now.hundredths = 0;
    if (stamp && dt_cmp(&now, &g.last_stamp) != 0) {
        write_stamp(now);
        g.last_stamp = now;
    }
    write_both(format, args);
    // A supervisor reads the console through a pipe, and the file is read while the process
    // runs (or after it was killed): every call's lines leave at once.
    if (g.settings.console >= 0) fflush(stdout);
    if (g.file && fflush(g.file) != 0) {
        tell_file_failure("write", g.settings.logfile);
        clearerr(g.file);
    }
}

void log_print(int stamp, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vprint(stamp, format, args);
    va_end(args);
}

void log_vprintf(const char* format, va_list args) {
    log_vprint(1, format, args);
}

void log_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vprint(1, format, args);
    va_end(args);
}

core_result log_verror(core_result code, const char* format, va_list args) {
    std::lock_guard lock(g_mutex);
    log_vprint(1, format, args);
    char text[256];
    err_text(text, sizeof text, code);
    if (code & 0x80000000u) {
        log_print(0, " (error 0x%X - '%s')\n", code, text);
    } else {
        log_print(0, " (error %d=0x%X - '%s')\n", static_cast<int>(code), code, text);
    }
    return code;
}

core_result log_error(core_result code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_verror(code, format, args);
    va_end(args);
    return code;
}

void log_location(core_result code, const char* module, int line) {
    char text[256];
    err_text(text, sizeof text, code);
    log_printf("Error in %s(%d):\n\t%s\n", module, line, text);
}

void log_critical(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::lock_guard lock(g_mutex);
    DATETIME now;
    dt_now(&now);
    if (FILE* f = open_append(kCriticalFile)) {
        core_fprintf(f, "%t >", &now);
        va_list copy;
        va_copy(copy, args);
        core_vfprintf(f, format, copy);
        va_end(copy);
        fclose(f);
    }
    // The event reaches the log even when its own file cannot be opened.
    log_vprintf(format, args);
    va_end(args);
}

void log_write_in_signal(const char* text, size_t size) {
    if (g_signal_console.load()) (void)!write(STDOUT_FILENO, text, size);
    const int fd = g_signal_file.load();
    if (fd >= 0) (void)!write(fd, text, size);
}

void log_open(const char* path) {
    std::lock_guard lock(g_mutex);
    g_signal_file = -1;
    if (g.file) fclose(g.file);
    g.file = open_append(path);
    if (!g.file) tell_file_failure("open", path);
    if (g.file) g_signal_file = fileno(g.file);
}

void log_open_day(const char* path) {
    std::lock_guard lock(g_mutex);
    DATETIME now;
    dt_now(&now);
    open_day(path, now);
}

void log_detail::reset_state() {
    std::lock_guard lock(g_mutex);
    g_signal_file = -1;
    g_signal_console = true;
    if (g.file) fclose(g.file);
    g = LogState{};
}
