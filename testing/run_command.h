// Running a program to its end, as a user at a shell would: standard input from a text, standard
// output and standard error kept apart, the exit code. The wait is bounded; a program that does
// not end in time is killed and reported with the exit code -1.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process_time.h"

// How many bounds a program that works is waited for.
inline constexpr int kRunRounds = 10;

struct CommandRun {
    int code = -1;    // the exit code; 128 + the signal after one; -1 when it did not end in time
    std::string out;  // standard output
    std::string err;  // standard error
};

struct CommandOptions {
    std::string input;             // standard input
    std::string cwd;               // the folder it runs in ("": this process's)
    std::vector<std::string> env;  // NAME=VALUE added to this process's environment
    // The bound: a program that used processor time during it is waited for again, up to
    // kRunRounds times in all (on busy cores it may need longer with a sliver of a processor).
    std::chrono::milliseconds limit = kTestWait;
};

// Options that only name the folder to run in.
inline CommandOptions in_folder(const std::string& cwd) {
    CommandOptions options;
    options.cwd = cwd;
    return options;
}

namespace run_command_detail {

inline std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(fd);
    return text;
}

}  // namespace run_command_detail

// Runs argv[0] (a path, or a name looked up on PATH) with argv.
inline CommandRun run_command(const std::vector<std::string>& argv,
                              const CommandOptions& options = {}) {
    CommandRun result;
    const int in = memfd_create("stdin", MFD_CLOEXEC);
    const int out = memfd_create("stdout", MFD_CLOEXEC);
    const int err = memfd_create("stderr", MFD_CLOEXEC);
    if (in < 0 || out < 0 || err < 0) return result;
    if (write(in, options.input.data(), options.input.size()) !=
        static_cast<ssize_t>(options.input.size()))
        return result;
    lseek(in, 0, SEEK_SET);
    // The arguments and the environment are made before the fork: in a process with threads, the
    // child may only make async-signal-safe calls (an allocation can wait for ever on a lock
    // another thread held at the fork).
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& added : options.env)
            replaced = replaced || added.compare(0, name.size(), name) == 0;
        if (!replaced) envp.push_back(*e);
    }
    for (const std::string& added : options.env)
        envp.push_back(const_cast<char*>(added.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in);
    int status = 0;
    const bool ended =
        pid > 0 && wait_until_while_working([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                            pid, options.limit, kRunRounds, 0);
    if (!ended && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    result.out = run_command_detail::read_all(out);
    result.err = run_command_detail::read_all(err);
    if (ended) result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
