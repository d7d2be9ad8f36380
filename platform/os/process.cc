/*
 * Starts child programs with fork and exec, and tracks each one by a pidfd that serves as its
 * handle. Both public start functions reduce their input to a program path and an argument vector
 * for start(), which forks, learns over a pipe whether exec succeeded, and enters the child in the
 * handle table. Later calls look that entry up under handle_table_lock(). process_collect reaps an
 * ended child and keeps its exit code in the entry, so the code can be asked for after the kernel
 * has dropped the process. A child whose handle closes while it runs moves to the orphans list,
 * which later starts and closes sweep.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/cmdline.h"
#include "platform/os/handle_table.h"
#include "platform/os/names.h"

extern char** environ;

using os_detail::HandleEntry;

namespace {

using os_detail::same_name;

// The C library's declarations of these two lack C linkage in C++ (glibc 2.36); the system calls
// themselves are plain.
int pidfd_open(pid_t pid, unsigned flags) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Children whose handle was closed while they ran; their ends are collected later so that they
// do not stay behind as zombies. REQUIRES: handle_table_lock() is held for every access.
std::vector<pid_t>& orphans() {
    static std::vector<pid_t> pids;
    return pids;
}

void collect_orphans() {
    auto& pids = orphans();
    // waitpid gives 0 only while the child still runs. The pid (reaped now) and -1 (no such child
    // any more) both drop the entry.
    std::erase_if(pids, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

std::string current_directory() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// start() needs an absolute path because run_child changes directory before execve; a relative one
// would then be resolved against the child's directory instead of the caller's.
std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return current_directory() + "/" + path;
}

bool is_program(const std::string& path) {
    struct stat st;
    // Directories usually pass the X_OK test too, so the regular file check is what keeps them
    // out.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program file for a name: a name with '/' as it stands (relative to the current directory);
// otherwise the first executable file of that name beside this process's executable or along
// PATH. Empty (errno ENOENT) when there is none.
std::string find_program(const std::string& name) {
    // No check is made here: a missing or non-executable file shows up as the child's execve
    // error, which start() passes on in errno.
    if (name.find('/') != std::string::npos) return absolute(name);
    std::vector<std::string> dirs;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::string exe(self, static_cast<size_t>(n));
        // readlink does not terminate its result, hence the explicit length above. The name is
        // then cut off: "/opt/kvx/main" gives "/opt/kvx".
        dirs.push_back(exe.substr(0, exe.rfind('/')));
    }
    const char* path = getenv("PATH");
    for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
        const size_t colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        // An empty element between colons means the current directory: "/bin::/usr/bin" gives
        // "/bin", "." and "/usr/bin".
        dirs.push_back(dir.empty() ? "." : dir);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    for (const std::string& dir : dirs) {
        const std::string candidate = absolute(dir + "/" + name);
        if (is_program(candidate)) return candidate;
    }
    errno = ENOENT;
    return {};
}

// The name part of "NAME=value" (all of it without '=').
std::string_view env_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// The child's environment: the caller's, less every variable an edit names (ignoring case), plus
// every edit with a value.
std::vector<std::string> child_environment(const char* const* edits) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        bool edited = false;
        for (const char* const* x = edits; !edited && *x != nullptr; ++x) {
            // An edit drops the inherited variable whatever its letter case: with "Home=/a"
            // inherited and the edit "HOME=/b", the child gets only "HOME=/b".
            edited = same_name(env_name(*e), env_name(*x));
        }
        if (!edited) env.emplace_back(*e);
    }
    for (const char* const* x = edits; *x != nullptr; ++x) {
        const char* eq = strchr(*x, '=');
        // "NAME=" and a bare "NAME" add nothing, so they only remove the variable.
        if (eq != nullptr && eq[1] != '\0') env.emplace_back(*x);
    }
    return env;
}

// Builds the null-ended pointer array that execve takes. The pointers lead into the strings of
// texts, which must therefore outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Between fork and exec: only async-signal-safe calls. Every descriptor from 3 on except the kept
// (inheritable) ones becomes close-on-exec.
[[noreturn]] void run_child(const char* path, char* const* argv, char* const* envp,
                            const os_start_options& options, const std::vector<os_handle>& keep,
                            int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives both fork and exec, so without this the program would start with
    // whatever signals the calling thread had blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A new session also brings a new process group, so detached covers new_process_group as well.
    if (options.detached) {
        setsid();
    } else if (options.new_process_group) {
        setpgid(0, 0);
    }
    if (options.nice != OS_NICE_UNCHANGED) setpriority(PRIO_PROCESS, 0, options.nice);
    // A failed chdir skips the exec and falls through to the report below with its errno, so the
    // program never runs in the wrong directory.
    if (options.directory == nullptr || chdir(options.directory) == 0) {
        unsigned from = 3;
        // Marks the gaps between the kept handles, which works only because keep is in ascending
        // order. With 5 and 9 kept, the ranges are 3 to 4, 6 to 8, and 10 to the end. The
        // descriptors are marked and not closed at once, so report_fd still works if execve fails.
        for (os_handle h : keep) {
            if (static_cast<unsigned>(h) > from) {
                close_range(from, static_cast<unsigned>(h) - 1, CLOSE_RANGE_CLOEXEC);
            }
            from = static_cast<unsigned>(h) + 1;
        }
        close_range(from, ~0U, CLOSE_RANGE_CLOEXEC);
        execve(path, argv, envp);
    }
    // Saved first because the write may change errno.
    const int error = errno;
    (void)!write(report_fd, &error, sizeof error);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice. The caller never sees 127, since start() reaps this child
    // and returns its errno.
    _exit(127);
}

// The handles a child keeps across exec, in ascending order.
std::vector<os_handle> kept_handles(const os_start_options& options) {
    if (!options.inherit_handles) return {};
    std::vector<os_handle> keep = os_detail::handle_inheritable();
    if (options.inherit_only != nullptr) {
        const os_handle* first = options.inherit_only;
        const os_handle* last = first + options.inherit_count;
        // Narrows the inheritable handles to the listed ones. A listed handle that is not
        // inheritable is not added, and erasing keeps the ascending order.
        std::erase_if(keep, [&](os_handle h) { return std::find(first, last, h) == last; });
    }
    return keep;
}

// Prepares everything that allocates memory before the fork: in a process with several threads,
// the child could find the heap locked by a thread that does not exist there.
os_handle start(const std::string& path, std::vector<std::string> args,
                const os_start_options& options, int* pid_out) {
    // find_program has already set errno to ENOENT.
    if (path.empty()) return OS_INVALID_HANDLE;
    std::vector<std::string> env;
    char** envp = environ;
    std::vector<char*> env_pointers;
    if (options.env_edits != nullptr) {
        env = child_environment(options.env_edits);
        env_pointers = pointers(env);
        envp = env_pointers.data();
    }
    std::vector<char*> argv = pointers(args);
    const std::vector<os_handle> keep = kept_handles(options);

    int report[2];
    // Close-on-exec turns the pipe into the success signal: a successful exec closes the child's
    // write end and the parent reads 0 bytes, while a failure delivers exactly one int, the errno.
    if (pipe2(report, O_CLOEXEC) != 0) return OS_INVALID_HANDLE;
    const pid_t pid = fork();
    if (pid == 0) run_child(path.c_str(), argv.data(), envp, options, keep, report[1]);
    const int fork_error = errno;
    // The parent's own write end has to go before the read, or the read would never see the end of
    // the pipe.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        errno = fork_error;
        return OS_INVALID_HANDLE;
    }
    int child_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof child_error) {
        // The failed child is reaped here, as no handle will exist through which it could be
        // collected later.
        waitpid(pid, nullptr, 0);
        errno = child_error;
        return OS_INVALID_HANDLE;
    }
    // The pid cannot have been reused even if the program has already ended, because a child keeps
    // its pid until it is waited for.
    const int fd = os_detail::handle_lift(pidfd_open(pid, 0));
    if (fd < 0) {
        const int error = errno;
        // Without a pidfd the child could not be tracked, so it is ended and reaped to keep the
        // promise that nothing runs after a failure.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        errno = error;
        return OS_INVALID_HANDLE;
    }
    HandleEntry entry;
    entry.kind = os_handle_kind::process;
    entry.pid = pid;
    entry.child = true;
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    collect_orphans();
    os_detail::handle_table()[fd] = entry;
    if (pid_out != nullptr) *pid_out = pid;
    return fd;
}

// The child process entry of h, or null with errno set. REQUIRES: handle_table_lock() is held.
HandleEntry* find_child(os_handle h) {
    HandleEntry* entry = os_detail::handle_find(h);
    if (entry == nullptr || entry->kind != os_handle_kind::process) {
        errno = EBADF;
        return nullptr;
    }
    if (!entry->child) {
        errno = ECHILD;
        return nullptr;
    }
    return entry;
}

}  // namespace

namespace os_detail {

void process_collect(HandleEntry& entry) {
    if (!entry.child || entry.ended) return;
    // With WNOHANG, waitid also returns 0 when the child still runs. The zeroed si_pid is then
    // what tells that case from a real end.
    siginfo_t info{};
    if (waitid(P_PID, entry.pid, &info, WEXITED | WNOHANG) != 0 || info.si_pid != entry.pid) return;
    entry.ended = true;
    if (info.si_code == CLD_EXITED) {
        entry.exit_code = static_cast<uint32_t>(info.si_status);
    } else if (entry.terminating && info.si_status == SIGKILL) {
        entry.exit_code = entry.terminate_code;
    } else {
        // Follows the shell's convention: a child ended by SIGSEGV (11) reports 139.
        entry.exit_code = 128 + static_cast<uint32_t>(info.si_status);
    }
}

// Tries to collect the child a last time, then hands a running one to the orphans list, because
// its pid would be lost with the entry. The caller must hold handle_table_lock(), which guards
// that list.
void process_handle_closed(HandleEntry& entry) {
    process_collect(entry);
    if (entry.child && !entry.ended) orphans().push_back(entry.pid);
    collect_orphans();
}

}  // namespace os_detail

os_handle os_process_start(const char* const* argv, const os_start_options& options, int* pid) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        errno = EINVAL;
        return OS_INVALID_HANDLE;
    }
    std::vector<std::string> args;
    for (const char* const* a = argv; *a != nullptr; ++a)
        args.emplace_back(*a);
    const std::string path = find_program(args[0]);
    return start(path, std::move(args), options, pid);
}

os_handle os_process_start_command(const char* image, const char* command_line,
                                   const os_start_options& options, int* pid) {
    std::vector<std::string> args =
        os_split_command_line(command_line != nullptr ? command_line : "");
    if (args.empty()) {
        errno = EINVAL;
        return OS_INVALID_HANDLE;
    }
    // An image is taken relative to the current directory and is not searched for along PATH; only
    // a name from the command line is.
    const std::string path =
        image != nullptr && image[0] != '\0' ? absolute(image) : find_program(args[0]);
    return start(path, std::move(args), options, pid);
}

bool os_process_exit_code(os_handle h, uint32_t* code) {
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    HandleEntry* entry = find_child(h);
    if (entry == nullptr) return false;
    // Nothing collects a child in the background, so its end is looked for at the moment of
    // asking.
    os_detail::process_collect(*entry);
    *code = entry->ended ? entry->exit_code : OS_STILL_ACTIVE;
    return true;
}

// Works in three steps: mark and signal under the lock, wait without it so that other threads can
// go on using handles, then take the lock again and collect. The entry is looked up anew because
// it may have gone during the wait.
bool os_process_terminate(os_handle h, uint32_t code) {
    pid_t pid;
    {
        std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
        HandleEntry* entry = find_child(h);
        if (entry == nullptr) return false;
        os_detail::process_collect(*entry);
        // The child's own exit code is already stored, and terminating stays unset so that nothing
        // replaces it.
        if (entry->ended) return false;
        entry->terminating = true;
        entry->terminate_code = code;
        if (pidfd_send_signal(h, SIGKILL) != 0) return false;
        pid = entry->pid;
    }
    // Waits for the end without collecting it, so that the collection stays in one place.
    siginfo_t info{};
    // Repeats only when a signal interrupts the wait. If another thread collects the child first,
    // waitid fails with ECHILD and the loop ends as well.
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    HandleEntry* entry = os_detail::handle_find(h);
    if (entry == nullptr) return true;  // closed meanwhile by another thread
    os_detail::process_collect(*entry);
    // A child that exited by itself before the signal took effect keeps its own code, which gives
    // false unless it equals the requested one.
    return entry->ended && entry->exit_code == code;
}

os_handle os_process_self_handle() {
    const int fd = os_detail::handle_lift(pidfd_open(getpid(), 0));
    if (fd < 0) return OS_INVALID_HANDLE;
    // pidfd_open sets close-on-exec, which would close the handle in the very child it is meant
    // for.
    fcntl(fd, F_SETFD, 0);  // inheritable
    HandleEntry entry;
    entry.kind = os_handle_kind::process;
    entry.pid = getpid();
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    os_detail::handle_table()[fd] = entry;
    return fd;
}

int os_process_id(os_handle h) {
    std::lock_guard<std::mutex> guard(os_detail::handle_table_lock());
    const HandleEntry* entry = os_detail::handle_find(h);
    // Unlike the calls that use find_child, this one also answers for processes that are not
    // children, such as this process itself.
    return entry != nullptr && entry->kind == os_handle_kind::process ? entry->pid : -1;
}
