/*
 * Runs one program as a systemd service, and installs, removes or debugs that service. svc_init
 * has to come first, since it fills the shared Service record with the INI path and settings that
 * the rest reads; svc_command then picks the action. As a service, svc_main opens the optional
 * control socket and calls svc_run, which launches the START section and waits for the program's
 * end or the master exit event. Stop requests from the control thread and the console handler only
 * set that event, and svc_run does the actual stopping. Status reports go to the manager through
 * svc_set_status.
 */
#include "supervision/ntservice.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/console.h"
#include "platform/os/event.h"
#include "platform/os/named_event.h"
#include "platform/os/process.h"
#include "platform/os/profile.h"
#include "platform/os/wait.h"
#include "supervision/launcher.h"

namespace {

// In milliseconds; svc_set_status multiplies by 1000, so the manager is sent 10000000
// microseconds.
constexpr uint32_t kPendingHint = 10000;
// Both the result of a program that could not be started and the code for one that has to be
// terminated. It must agree with RestartPreventExitStatus in the unit file that svc_install
// writes.
constexpr uint32_t kTerminateCode = 13;
// Longer texts are cut to this many characters in the log.
constexpr size_t kLogLine = 255;

// The service's process-wide state.
struct Service {
    std::string ini;
    std::string log_file;
    // Counts the one-second waits that svc_run grants the program after asking it to end.
    int32_t exit_timeout = 60;
    std::string name;
    std::string display_name;
    // Set by svc_debug before the run starts; it turns status reports into no-ops and lets Ctrl-C
    // stop the run.
    bool debug = false;

    std::mutex status_lock;  // the status record: the body and the control handler share it
    // 0 until the first report; afterwards the last state reported.
    uint32_t state = 0;
    uint32_t exit_code = 0;
    uint32_t wait_hint = 0;
    // Goes up by one with each pending report and is not reset, so successive pending reports
    // carry growing numbers.
    uint32_t checkpoint = 1;

    // Atomic because the control thread and the console handler read it while svc_run sets and
    // withdraws it. OS_INVALID_HANDLE means that there is no run to stop.
    std::atomic<os_handle> master_exit{OS_INVALID_HANDLE};
    int control_socket = -1;

    std::mutex log_lock;
    // The second of the last time stamp written, guarded by log_lock; lines within the same second
    // share one stamp.
    time_t last_stamp = 0;
};

Service& svc() {
    static Service s;
    return s;
}

const char* state_word(uint32_t state) {
    switch (state) {
        case SVC_STOPPED:
            return "STOPPED";
        case SVC_START_PENDING:
            return "START_PENDING";
        case SVC_STOP_PENDING:
            return "STOP_PENDING";
        case SVC_RUNNING:
            return "RUNNING";
        default:
            return "UNKNOWN";
    }
}

std::string self_path() {
    char path[PATH_MAX];
    // readlink writes no terminator, so the text is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The executable's path with its extension replaced by ".INI".
std::string ini_beside(const std::string& exe) {
    const size_t slash = exe.rfind('/');
    const size_t dot = exe.rfind('.');
    // A dot counts only behind the last slash: "/opt/kvx.d/wardle" has no extension and becomes
    // "/opt/kvx.d/wardle.INI", not "/opt/kvx.INI".
    const size_t stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                            ? dot
                            : exe.size();
    return exe.substr(0, stem) + ".INI";
}

std::string ini_text(const char* section, const char* key, const char* def, uint32_t size) {
    // Reads from svc().ini, so that path must be set before the first call. The buffer is then cut
    // to the length read.
    std::string buf(size, '\0');
    const uint32_t n = os_profile_read_string(section, key, def, buf.data(), size, svc().ini.c_str());
    buf.resize(n);
    return buf;
}

// A unit name: letters, digits and ":-_.\@" only.
bool valid_unit_name(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (const char c : name) {
        // The cast keeps characters above 127 from reaching isalnum as negative numbers, for which
        // it is undefined. '/' is not in the list, so a name that passes cannot lead unit_path
        // into another folder.
        if (!isalnum(static_cast<unsigned char>(c)) && strchr(":-_.\\@", c) == nullptr) return false;
    }
    return true;
}

std::string unit_folder() {
    return ini_text("NTSERVICE", "UNITFOLDER", "/etc/systemd/system", PATH_MAX);
}

std::string unit_path() {
    // With the defaults this is "/etc/systemd/system/KVXCliSer.service".
    return unit_folder() + "/" + svc().name + ".service";
}

// Runs systemctl with the words (no shell) and waits; its exit code, or -1 when it cannot run.
int systemctl(std::initializer_list<const char*> words) {
    std::vector<const char*> argv{"systemctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(nullptr);
    const os_handle process = os_process_start(argv.data(), os_start_options{}, nullptr);
    if (process == OS_INVALID_HANDLE) return -1;
    os_wait_one(process, OS_INFINITE);
    // Starts as a failure, so that an exit code which cannot be read is not taken for success.
    uint32_t code = 1;
    os_process_exit_code(process, &code);
    os_close_handle(process);
    return static_cast<int>(code);
}

// The control socket: a datagram holds a control code in decimal.
void control_thread(int fd) {
    char text[32];
    for (;;) {
        // Each recv takes one whole datagram, and one byte is kept back for the terminator. An
        // empty datagram gives 0 and is skipped by the number test below; it does not end the
        // loop.
        const ssize_t n = recv(fd, text, sizeof text - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // the socket was shut down
        text[n] = '\0';
        char* end = nullptr;
        const unsigned long code = strtoul(text, &end, 10);
        // Text without a leading number is dropped, while anything after the number is ignored:
        // "130\n" works like "130".
        if (end == text || code > UINT32_MAX) continue;
        svc_ctrl_handler(static_cast<uint32_t>(code));
    }
}

// Opens the control socket when one is configured. False when it cannot be made.
bool open_control_socket() {
    const std::string path = ini_text("NTSERVICE", "CONTROLSOCKET", "", sizeof(sockaddr_un::sun_path));
    // The socket is optional, so no path counts as success.
    if (path.empty()) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminator, which comes from the zeroed address.
    if (path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
    // The mask belongs to the whole process, so it is changed just around bind and put back before
    // the result is tested.
    const mode_t old_mask = umask(0077);  // the owner (the service's account) controls it
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    umask(old_mask);
    if (bound != 0) {
        close(fd);
        return false;
    }
    svc().control_socket = fd;
    // Nothing joins this thread; it may go on handling codes while svc_run works, hence the locks
    // and the atomic in Service.
    std::thread(control_thread, fd).detach();
    return true;
}

}  // namespace

const std::string& svc_ini_path() {
    return svc().ini;
}

void svc_log(const char* text, int error) {
    Service& s = svc();
    if (s.log_file.empty()) return;
    // The body, the control thread and the console handler all log; the lock keeps their lines
    // whole and guards last_stamp.
    std::lock_guard guard(s.log_lock);
    FILE* log = fopen(s.log_file.c_str(), "a");
    if (log == nullptr) return;
    char line[kLogLine + 1];
    if (error != 0) {
        // The error is given in both bases: 107 is written as "ERROR 107=0x6B".
        snprintf(line, sizeof line, "%s: ERROR %d=0x%X", text, error, static_cast<unsigned>(error));
    } else {
        snprintf(line, sizeof line, "%s", text);
    }
    const time_t now = time(nullptr);
    if (now != s.last_stamp) {
        tm local{};
        char stamp[64];
        localtime_r(&now, &local);
        asctime_r(&local, stamp);
        // asctime_r ends its text with a newline, so the stamp stands on a line of its own above
        // the text.
        fprintf(log, "\n%s%s\n", stamp, line);
        s.last_stamp = now;
    } else {
        fprintf(log, "%s\n", line);
    }
    fclose(log);
}

bool svc_init() {
    Service& s = svc();
    // The path comes first because ini_text reads through it, and LOGFILE next because svc_log
    // drops every line until it is known. The console handler is added last, when the settings it
    // uses are in place.
    s.ini = ini_beside(self_path());
    if (!cli_ini_sections_once(svc_cli(0, nullptr), s.ini.c_str())) return false;
    s.log_file = ini_text("OPTIONS", "LOGFILE", "", PATH_MAX);
    s.exit_timeout = static_cast<int32_t>(os_profile_read_int("OPTIONS", "EXITTIMEOUT", 60, s.ini.c_str()));
    s.name = ini_text("NTSERVICE", "SERVICEREALNAME", "KVXCliSer", 256);
    svc_log("[NTSERVICE]:SERVICEREALNAME=");
    svc_log(s.name.c_str());
    s.display_name = ini_text("NTSERVICE", "SERVICEDISPLAYNAME", "KVX Client-Server", 256);
    svc_log("[NTSERVICE]:SERVICEDISPLAYNAME=");
    svc_log(s.display_name.c_str());
    os_console_add_handler(svc_console_handler);
    return true;
}

bool svc_set_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
    Service& s = svc();
    // A debug run has no manager to tell, and true lets the run go on.
    if (s.debug) return true;
    char text[256];
    {
        std::lock_guard guard(s.status_lock);
        // State 0 changes nothing and sends the stored record again.
        if (state != 0) {
            s.state = state;
            s.exit_code = exit_code;
            s.wait_hint = wait_hint;
        }
        const bool pending = s.state == SVC_START_PENDING || s.state == SVC_STOP_PENDING;
        // Only the two pending states use up a checkpoint; RUNNING and STOPPED report 0.
        const uint32_t checkpoint = pending ? s.checkpoint++ : 0;
        const char* prefix = s.state == SVC_RUNNING        ? "READY=1\n"
                             : s.state == SVC_STOP_PENDING ? "STOPPING=1\n"
                                                           : "";
        int n = snprintf(text, sizeof text, "%sSTATUS=%s checkpoint=%u exit_code=%u", prefix,
                         state_word(s.state), checkpoint, s.exit_code);
        // The hint is appended as a further line behind the n characters already written, and only
        // to a pending state.
        if (pending && s.wait_hint != 0) {
            snprintf(text + n, sizeof text - static_cast<size_t>(n), "\nEXTEND_TIMEOUT_USEC=%llu",
                     static_cast<unsigned long long>(s.wait_hint) * 1000);
        }
    }
    // The message is built under the lock but sent after it is released, so a slow send or the
    // logging below holds up no other reporter. The 0 keeps NOTIFY_SOCKET in the environment for
    // the next report.
    const int rc = sd_notify(0, text);
    if (rc > 0) return true;
    // sd_notify returns 0 when NOTIFY_SOCKET is not set, which is logged as ENOTCONN; a negative
    // result is the errno with its sign changed.
    svc_log("SetServiceStatus", rc < 0 ? -rc : ENOTCONN);
    return false;
}

void svc_stop() {
    svc_log("Stopping service...");
    // Read once, so that the test and the set use the same handle. Before the event exists and
    // after svc_run withdraws it, a stop request does nothing here.
    const os_handle master = svc().master_exit;
    if (master != OS_INVALID_HANDLE) os_event_set(master);
}

void svc_ctrl_handler(uint32_t code) {
    // These codes are free for the configuration: 130 looks up key "130" in [EVENTS] and sets the
    // named event given there. A code without an entry is ignored.
    if (code >= 128 && code <= 254) {
        const std::string key = std::to_string(code);
        const std::string event = ini_text("EVENTS", key.c_str(), "", 256);
        if (!event.empty()) os_named_event_set(event.c_str());
        return;
    }
    switch (code) {
        case SVC_CONTROL_SHUTDOWN:
            svc_log("System shutting down...");
            [[fallthrough]];
        case SVC_CONTROL_STOP:
            // Reported before the event is set, so that the manager hears of the stop before
            // svc_run starts on it.
            svc_set_status(SVC_STOP_PENDING, 0, kPendingHint);
            svc_stop();
            break;
        case SVC_CONTROL_INTERROGATE:
            svc_set_status(0, 0, 0);
            [[fallthrough]];
        default: {
            uint32_t state;
            {
                // The state is copied and the lock let go first, because svc_set_status takes the
                // same mutex and would deadlock on it.
                std::lock_guard guard(svc().status_lock);
                state = svc().state;
            }
            // Any other code, and an interrogation after its first report, sends the current state
            // again with exit code and hint cleared to 0.
            svc_set_status(state, 0, 0);
            break;
        }
    }
}

int svc_run() {
    Service& s = svc();
    svc_set_status(SVC_START_PENDING, 0, kPendingHint);
    char line[PATH_MAX + 64];
    snprintf(line, sizeof line, "Starting service (iniPath = '%s')...", s.ini.c_str());
    svc_log(line);

    // Manual reset keeps an event set for all its waiters, here and in the child. A stop that
    // arrives while the program is still being started is therefore not lost: the wait below
    // returns at once.
    const os_handle master =
        os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
    s.master_exit = master;
    svc_log("Starting process...");
    const os_handle program_exit =
        os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
    if (master == OS_INVALID_HANDLE || program_exit == OS_INVALID_HANDLE) {
        svc_log("Process not started.", errno);
        return static_cast<int>(kTerminateCode);
    }
    char exit_entry[64], master_entry[64];
    // The child finds its events by these hexadecimal numbers: handle 26 is passed as
    // "KVXExitEvent=1A".
    snprintf(exit_entry, sizeof exit_entry, "KVXExitEvent=%X", static_cast<unsigned>(program_exit));
    snprintf(master_entry, sizeof master_entry, "KVXMasterExitEvent=%X", static_cast<unsigned>(master));
    svc_log(exit_entry);
    svc_log(master_entry);
    const char* edits[] = {exit_entry, master_entry, "ISNTSERVICE=1", nullptr};
    // proc_launch hands down only what is listed, so both handles named in the environment must
    // stand here too.
    const os_handle handed[] = {program_exit, master};

    svc_set_status(SVC_START_PENDING, 0, kPendingHint);
    os_handle program = proc_launch(s.ini.c_str(), "START", nullptr, edits, handed, 2);
    int result = 0;
    if (program == OS_INVALID_HANDLE) {
        // Saved at once, because the logging below makes calls that can change errno.
        const int error = errno;
        svc_log("Process not started.", error);
        // What is wrong, in the log and on standard error (the journal under the service manager).
        const std::string why = proc_launch_failure(s.ini.c_str(), "START", error);
        svc_log(why.c_str());
        fprintf(stderr, "wardle: Process not started: %s\n", why.c_str());
        result = static_cast<int>(kTerminateCode);
    } else {
        svc_log("Process started.");
        svc_set_status(SVC_RUNNING, 0, 0);
        // The order fixes the meaning of the wait's result: OS_WAIT_OBJECT_0 is the program and
        // OS_WAIT_OBJECT_0 + 1 the stop request.
        const os_handle waits[] = {program, master};
        for (;;) {
            const uint32_t r = os_wait_any(waits, 2, OS_INFINITE);
            if (r == OS_WAIT_OBJECT_0) {
                // The program ended by itself: its exit code is the service's.
                uint32_t code = 0;
                os_process_exit_code(program, &code);
                // Only a program that ends by itself sets the result here, so its exit code 3
                // makes svc_run return 3. After a stop request the result stays 0, even if the
                // program has to be terminated.
                result = static_cast<int>(code);
                os_close_handle(program);
                program = OS_INVALID_HANDLE;
                break;
            }
            if (r == OS_WAIT_OBJECT_0 + 1) break;
            if (r == OS_WAIT_FAILED) {
                // A wait that fails would fail again at once: take it as a stop.
                svc_log("Waiting for the process failed", errno);
                break;
            }
        }
    }
    // Every way out of the branches above comes through here; program is still valid only if the
    // process has not been seen to end.
    svc_set_status(SVC_STOP_PENDING, 0, kPendingHint);
    if (program != OS_INVALID_HANDLE) {
        svc_log("Generating KVXExitEvent...");
        os_event_set(program_exit);
        // With the default of 60 the program gets about a minute. A timeout of 0 or less skips the
        // loop and goes straight to termination.
        for (int32_t i = 0; i < s.exit_timeout; ++i) {
            if (os_wait_one(program, 1000) == OS_WAIT_OBJECT_0) {
                os_close_handle(program);
                program = OS_INVALID_HANDLE;
                break;
            }
            // Repeated each second with a ten-second hint, so that the manager's stop timeout does
            // not run out while the program is still closing down.
            svc_set_status(SVC_STOP_PENDING, 0, kPendingHint);
            svc_log("Waiting...");
        }
    }
    if (program != OS_INVALID_HANDLE) {
        svc_set_status(SVC_STOP_PENDING, 0, kPendingHint);
        svc_log("Terminating process...");
        proc_end(program, kTerminateCode);
        os_close_handle(program);
    }
    // Withdrawn before the handle is closed, so that a later svc_stop finds no event instead of a
    // stale number.
    s.master_exit = OS_INVALID_HANDLE;
    os_close_handle(master);
    os_close_handle(program_exit);
    return result;
}

int svc_main() {
    const bool registered = open_control_socket();
    int result = 0;
    // The first report doubles as a test for a manager: when it cannot be delivered, the program
    // is not started.
    if (registered && svc_set_status(SVC_START_PENDING, 0, kPendingHint)) result = svc_run();
    svc_log("Service stopped");
    // A program that could not start or ended with an error is a failed service, not a clean stop.
    if (registered) svc_set_status(SVC_STOPPED, static_cast<uint32_t>(result), 0);
    return result;
}

int svc_console_handler(unsigned event) {
    Service& s = svc();
    switch (event) {
        case OS_CTRL_CLOSE_EVENT:
            // The service manager stops a service with SIGTERM. In debug mode SIGTERM stops the
            // run as Ctrl-C does: ending at once would leave the program running on its own.
            if (!s.debug) {
                // Without a running svc_run there is nothing to stop in order, and 0 tells the
                // caller that the event was not handled.
                if (s.master_exit == OS_INVALID_HANDLE) return 0;
                svc_ctrl_handler(SVC_CONTROL_STOP);
                return 1;
            }
            [[fallthrough]];
        case OS_CTRL_C_EVENT:
        case OS_CTRL_BREAK_EVENT:
            // Outside debug mode Ctrl-C is left unhandled; only the stop signal above counts for a
            // service.
            if (!s.debug) return 0;
            printf("Stopping %s.\n", s.display_name.c_str());
            fflush(stdout);
            // Sets the event directly, since a debug run reports no status; svc_run then takes the
            // usual stopping path.
            svc_stop();
            return 1;
        case OS_CTRL_LOGOFF_EVENT:
            svc_log("CTRL_LOGOFF_EVENT - ignored");
            return 1;
        case OS_CTRL_SHUTDOWN_EVENT:
            svc_log("CTRL_SHUTDOWN_EVENT - ignored");
            return 1;
        default:
            return 0;
    }
}

namespace {

// An install or remove that failed, on standard error in the service manager's terms; exit code 1.
int refuse(const char* what, const std::string& why) {
    fprintf(stderr, "wardle: cannot %s the unit: %s\n", what, why.c_str());
    return 1;
}

std::string not_writable(const std::string& folder) {
    // Uses errno, so it has to be called straight after the access check that failed.
    return "the unit folder " + folder + " is not writable (" + strerror(errno) + ")";
}

// A unit file's text for a value that systemd would expand: '%' becomes "%%".
std::string unit_text(const std::string& value) {
    // A display name "KVX 100%" is written as "KVX 100%%", which systemd reads back as a single
    // '%'.
    std::string text;
    for (const char c : value)
        text += c == '%' ? std::string("%%") : std::string(1, c);
    return text;
}

}  // namespace

int svc_install(int argc, char** argv) {
    Service& s = svc();
    const std::string exe = self_path();
    const std::string folder = unit_folder();
    // All checks come before the file is opened, so a refused install leaves nothing behind.
    if (access(folder.c_str(), W_OK) != 0) return refuse("install", not_writable(folder));
    const char* account = argc > 2 ? argv[2] : nullptr;
    // The service manager runs the account without its password: none is asked for, and one
    // given is only checked for its length.
    const char* password = account != nullptr && argc > 3 ? argv[3] : "";
    const bool too_long = (account != nullptr && strlen(account) > SVC_TEXT_MAX) ||
                          strlen(password) > SVC_TEXT_MAX;
    if (too_long) {
        return refuse("install", "the account or the password is longer than " +
                                     std::to_string(SVC_TEXT_MAX) + " characters");
    }
    // The account is tested by the same rule as the service name, since it goes unquoted into the
    // User= line; a null account is skipped.
    for (const char* name : {s.name.c_str(), account}) {
        if (name != nullptr && !valid_unit_name(name)) {
            return refuse("install", std::string("'") + name +
                                         "' is no unit or account name (letters, digits and "
                                         ":-_.\\@ only)");
        }
    }
    const std::string path = unit_path();
    if (access(path.c_str(), F_OK) == 0)
        return refuse("install", path + " exists already (wardle -remove removes it)");
    {
        // The program's own end stops the service; the manager starts it again unless it ended
        // with 13, a failure that a new start does not mend.
        std::ofstream unit(path);
        // TimeoutStopSec must exceed the time svc_run gives the program plus the grace period in
        // proc_end: 60 + 30 = 90 seconds by default. KillMode=mixed sends SIGTERM to this process
        // alone, so the program is asked to end through its event. Type=notify makes the start
        // wait for the READY=1 of SVC_RUNNING.
        unit << "[Unit]\nDescription=" << unit_text(s.display_name) << " (" << s.name << ")\n\n"
             << "[Service]\nType=notify\nNotifyAccess=main\nExecStart=" << exe << "\n"
             << "WorkingDirectory=" << exe.substr(0, exe.rfind('/')) << "\n"
             << "KillMode=mixed\nTimeoutStopSec=" << s.exit_timeout + 30 << "\n"
             << "Restart=on-failure\nRestartPreventExitStatus=13\n";
        if (account != nullptr) unit << "User=" << account << "\n";
        unit << "\n[Install]\nWantedBy=multi-user.target\n";
        // Flushed here so that a full disk or similar error shows before success is printed. The
        // partial file is removed, as it would make the next install stop at "exists already".
        if (!unit.flush()) {
            const std::string why = "cannot write " + path + ": " + strerror(errno);
            unlink(path.c_str());
            return refuse("install", why);
        }
    }
    // Only a running systemd has units to reload, and only the default folder is taken as one it
    // reads. The result is ignored because the file is in place either way.
    if (sd_booted() > 0 && folder == "/etc/systemd/system") systemctl({"daemon-reload"});
    printf("%s installed.\n", s.display_name.c_str());
    return 0;
}

int svc_remove() {
    Service& s = svc();
    const std::string folder = unit_folder();
    if (access(folder.c_str(), W_OK) != 0) return refuse("remove", not_writable(folder));
    // The name becomes part of the path that is deleted below, so it must pass the same test as in
    // svc_install.
    if (!valid_unit_name(s.name)) return refuse("remove", "'" + s.name + "' is no unit name");
    const std::string path = unit_path();
    if (access(path.c_str(), F_OK) != 0) return refuse("remove", path + " is not installed");
    const std::string unit = s.name + ".service";
    // is-active exits with 0 only for an active unit. A unit that fails to stop is reported, yet
    // its file is still deleted.
    if (sd_booted() > 0 && systemctl({"is-active", "--quiet", unit.c_str()}) == 0) {
        printf("Stopping %s.", s.display_name.c_str());
        fflush(stdout);
        const bool stopped = systemctl({"stop", unit.c_str()}) == 0;
        printf(stopped ? "\n%s stopped.\n" : "\n%s failed to stop.\n", s.display_name.c_str());
    }
    if (unlink(path.c_str()) != 0)
        return refuse("remove", "cannot delete " + path + ": " + strerror(errno));
    // Makes systemd drop the unit whose file has just gone, so it has to follow the unlink.
    if (sd_booted() > 0 && folder == "/etc/systemd/system") systemctl({"daemon-reload"});
    printf("%s removed.\n", s.display_name.c_str());
    return 0;
}

int svc_debug() {
    Service& s = svc();
    // Must be set before svc_run, whose first status report would otherwise look for a manager.
    s.debug = true;
    printf("Debugging %s.\n", s.display_name.c_str());
    fflush(stdout);
    return svc_run();
}

namespace {

constexpr const char* kOptions[] = {"install", "remove", "debug"};

constexpr const char* kUsage =
    "usage: wardle                  run as the service that the service manager started\n"
    "       wardle -install [account [password]]\n"
    "                               write its unit file (UNITFOLDER, default /etc/systemd/system);\n"
    "                               the service runs as the account, needing no password\n"
    "       wardle -remove          stop the service and remove its unit file\n"
    "       wardle -debug <params>  run the service's program in the console (Ctrl-C or SIGTERM\n"
    "                               stops it)\n"
    "       wardle --help | -h | --version\n"
    "The options may begin with '-' or '/' and take any letter case. The settings are in the INI\n"
    "file beside the program (its name with the extension .INI).\n";

bool is_option(const char* arg) {
    for (const char* option : kOptions) {
        // Compares from the second character on, so "-install" and "/INSTALL" both match.
        if (strcasecmp(arg + 1, option) == 0) return true;
    }
    return false;
}

}  // namespace

cli_program svc_cli(int argc, char** argv) {
    cli_program program{.name = "wardle", .usage = kUsage, .knows = is_option, .words_from = 2};
    if (argc > 1 && is_option(argv[1])) {
        const char* word = argv[1] + 1;
        // install takes at most an account and a password, remove takes nothing, and debug keeps
        // the default limit. svc_init calls with argc 0 and gets the plain description.
        if (strcasecmp(word, "install") == 0) program.max_words = 2;
        if (strcasecmp(word, "remove") == 0) program.max_words = 0;
    }
    return program;
}

int svc_command(int argc, char** argv) {
    const char* first = argc > 1 ? argv[1] : nullptr;
    // Any first argument without '-' or '/' is treated like none at all and leads to a service
    // start.
    if (first == nullptr || (first[0] != '-' && first[0] != '/')) {
        printf("\nStartServiceCtrlDispatcher being called.\n");
        printf("This may take several seconds.  Please wait.\n");
        fflush(stdout);
        // Only the service manager starts a service: it gives the notify socket.
        if (getenv("NOTIFY_SOCKET") == nullptr) {
            svc_log("StartServiceCtrlDispatcher failed.", ENOTCONN);
            fprintf(stderr,
                    "wardle: runs as a systemd service (its manager gives it NOTIFY_SOCKET); "
                    "wardle -debug runs its program in the console\n");
            return 1;
        }
        // The result of the run, such as the program's own exit code, becomes the result of the
        // command.
        return svc_main();
    }
    const char* word = first + 1;
    if (strcasecmp(word, "install") == 0) return svc_install(argc, argv);
    if (strcasecmp(word, "remove") == 0) return svc_remove();
    if (strcasecmp(word, "debug") == 0) return svc_debug();
    fprintf(stderr, "wardle: unknown switch '%s'\n%s", first, kUsage);
    return kUsageExitCode;
}
