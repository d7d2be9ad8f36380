// Test keys and the openssl command line for the signing tests: runs the crypto-testkeys tool once
// per test program and runs programs found on PATH. Plain functions.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "testing/text_file.h"

extern char** environ;

// Runs a program found on PATH with its standard output and error appended to `log`; its exit
// code, or -1.
inline int run_program(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using carrow_testing::read_file;

inline void write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The folder of test keys made by the tool at `tool` (once per process; "" when it failed). The
// folder holds the files listed at the head of tools/crypto-testkeys/crypto_testkeys.cc; it is
// removed, with the tool's log beside it, when the process exits.
inline const std::string& test_keys_folder(const char* tool) {
    static std::string folder;
    static std::once_flag once;
    std::call_once(once, [tool] {
        char tmpl[] = "/tmp/crypto_tests_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (dir == nullptr) return;
        static std::string made;
        made = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        std::string out = std::string(dir) + "/keys";
        if (run_program({tool, out}, std::string(dir) + "/testkeys.log") == 0) folder = out;
    });
    return folder;
}
