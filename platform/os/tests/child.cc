/*
 * Starts the test binary again as a helper process and supplies the tests with bounded waiting, a
 * temporary directory and file reading. In the parent, child_start puts --os-child and the role
 * after the binary's own path, and child_finish turns the handle into an exit code. In the child,
 * a constructor finds that switch before main, runs the role and ends the process, so the tests do
 * not start there. Roles answer through their exit code, a file or standard error.
 */
#include "platform/os/tests/child.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/console.h"
#include "platform/os/event.h"
#include "platform/os/file_replace.h"
#include "platform/os/wait.h"

extern char** environ;

namespace {

constexpr uint32_t kChildWaitMs = 30000;

os_handle_kind kind_named(const char* name) {
    return strcmp(name, "process") == 0 ? os_handle_kind::process : os_handle_kind::event;
}

// The result doubles as the child's exit code, so a role can return it unchanged; the reason text
// is printed only on refusal.
int adopt(const char* var, os_handle_kind kind, os_handle* h) {
    char why[256];
    switch (os_inherited_handle(var, kind, h, why, sizeof why)) {
        case os_inherit::ok:
            return 0;
        case os_inherit::absent:
            return 2;
        case os_inherit::refused:
            break;
    }
    fprintf(stderr, "%s\n", why);
    return 3;
}

// Returning 0 leaves the event unhandled, so the default ending by signal follows.
int handle_nothing(unsigned) {
    return 0;
}

// Ends the process with 20 + the event's number.
int end_with_event(unsigned event) {
    _exit(20 + static_cast<int>(event));
}

int run_role(int argc, char** argv) {
    const std::string role = argv[0];
    os_handle h = OS_INVALID_HANDLE;
    if (role == "exit" && argc > 1) return atoi(argv[1]);
    if (role == "raise" && argc > 1) {
        raise(atoi(argv[1]));
        // Reached only when the signal did not end the process, for example because it is ignored.
        return 100;
    }
    if (role == "sleep") {
        // pause returns after a caught signal, so the loop is what keeps the child waiting.
        for (;;)
            pause();
    }
    if (role == "adopt" && argc > 2) return adopt(argv[1], kind_named(argv[2]), &h);
    if (role == "set-event" && argc > 1) {
        const int rc = adopt(argv[1], os_handle_kind::event, &h);
        return rc != 0 ? rc : (os_event_set(h) ? 0 : 4);
    }
    if (role == "report") {
        std::ofstream out(getenv("OS_TEST_REPORT"), std::ios::binary);
        for (int i = 1; i < argc; ++i)
            out << argv[i] << '\0';
        char cwd[PATH_MAX];
        out << "cwd=" << (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") << '\0';
        for (char** e = environ; *e != nullptr; ++e)
            out << *e << '\0';
        return out.good() ? 0 : 5;
    }
    if (role == "identity" && argc > 1) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        std::ofstream(argv[1]) << getpid() << ' ' << getsid(0) << ' ' << getpgid(0) << ' '
                               << nice << '\n';
        return 0;
    }
    if (role == "held-ctrl" && argc > 1) {
        // The signal comes while it is held: the handler added later, or the release, takes it.
        os_console_hold_signals();
        raise(SIGTERM);
        if (std::string(argv[1]) == "handler") {
            if (!os_console_add_handler(end_with_event)) return 6;
        } else {
            os_console_release_signals();
        }
        for (;;)
            pause();
    }
    if (role == "unhandled-ctrl") {
        if (!os_console_add_handler(handle_nothing)) return 6;
        raise(SIGTERM);
        for (;;)
            pause();
    }
    if (role == "replace-hold" && argc > 2) {
        OsFileReplacement file(argv[1]);
        if (file.stream() == nullptr) return 9;
        const std::string chunk(1 << 20, 'n');
        for (int i = 0; i < 4; ++i)
            fwrite(chunk.data(), 1, chunk.size(), file.stream());
        // The 4 MiB must leave the stream's buffer before the second file appears, because that
        // file tells the parent that the writing is done.
        if (fflush(file.stream()) != 0) return 10;
        std::ofstream(argv[2]) << "written\n";
        for (;;)
            pause();
    }
    if (role == "relaunch" && argc > 1) {
        const os_handle self = os_process_self_handle();
        char entry[64];
        // The handle goes out as bare hexadecimal digits, the form adopt's os_inherited_handle
        // takes.
        snprintf(entry, sizeof entry, "KVXPARENTHANDLE=%X", self);
        const char* edits[] = {entry, nullptr};
        os_start_options options;
        options.env_edits = edits;
        options.inherit_handles = true;
        const os_handle child = child_start({"wait-parent", argv[1]}, options);
        // Returns without waiting for the new child: that child is waiting for this very process
        // to end.
        return child != OS_INVALID_HANDLE ? 0 : 7;
    }
    if (role == "wait-parent" && argc > 1) {
        const int rc = adopt("KVXPARENTHANDLE", os_handle_kind::process, &h);
        if (rc != 0) return rc;
        if (os_wait_one(h, OS_INFINITE) != OS_WAIT_OBJECT_0) return 8;
        // Created only after the wait succeeded, so the file's presence proves that the parent had
        // ended.
        std::ofstream(argv[1]) << "parent ended\n";
        return 0;
    }
    fprintf(stderr, "unknown child role %s\n", role.c_str());
    return 99;
}

// Runs before the tests: a child started with --os-child runs its role and ends there.
__attribute__((constructor)) void child_entry(int argc, char** argv, char**) {
    // A role needs at least three words: the program, --os-child and the role's name. Anything
    // else falls through to the normal test run.
    if (argc < 3 || strcmp(argv[1], "--os-child") != 0) return;
    fflush(nullptr);
    // Skips the program and the switch: "self --os-child exit 7" has argc 4, so run_role gets argc
    // 2 with "exit" and "7", and the process ends with 7.
    const int rc = run_role(argc - 2, argv + 2);
    // _exit writes out no stdio buffers and runs no static destructors, so output still buffered
    // would be lost without this flush.
    fflush(nullptr);
    _exit(rc);
}

}  // namespace

std::string child_self_path() {
    char self[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length; a failure
    // gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

os_handle child_start(const std::vector<std::string>& role_args, const os_start_options& options) {
    std::vector<std::string> args{child_self_path(), "--os-child"};
    args.insert(args.end(), role_args.begin(), role_args.end());
    std::vector<const char*> argv;
    // The pointers refer into args, which must be complete by now and stay unchanged until the
    // start call returns.
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return os_process_start(argv.data(), options, nullptr);
}

uint32_t child_finish(os_handle child) {
    // Kept as the result when the wait times out, so a late child reads as still active.
    uint32_t code = OS_STILL_ACTIVE;
    if (os_wait_one(child, kChildWaitMs) == OS_WAIT_OBJECT_0) {
        (void)os_process_exit_code(child, &code);
    }
    (void)os_close_handle(child);
    return code;
}

bool child_poll_once_more(int round) {
    if (round >= 3000) return false;  // 30 s in steps of 10 ms
    usleep(10000);
    return true;
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array. On failure
    // path_ stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/os_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    // An empty or unreadable file inserts nothing and sets the stream's fail state, yet str()
    // still returns an empty string.
    content << in.rdbuf();
    return content.str();
}
