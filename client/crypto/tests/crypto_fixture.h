// Shared setup of the crypto library's tests: one folder of test keys and certificates made by
// the crypto-testkeys tool per test program, the certificate stores pointed at it, and helpers
// to run the openssl command line.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "client/crypto/verba.h"
#include "platform/crypto/capi/capi.h"

extern char** environ;

// Runs a program found on PATH with its output in `log`; its exit code, or -1.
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

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The test keys folder (made once per test program) with the stores and the kit folder set.
inline const std::string& test_keys() {
    static std::string folder;
    static std::once_flag once;
    std::call_once(once, [] {
        char tmpl[] = "/tmp/crypto_tests_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (dir == nullptr) return;
        std::string out = std::string(dir) + "/keys";
        if (run_program({TESTKEYS, out}, std::string(dir) + "/testkeys.log") == 0) folder = out;
    });
    if (!folder.empty()) {
        capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, folder + "/stores/user");
        capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, folder + "/stores/machine");
    }
    return folder;
}

// Fresh kit state bound to a kit variant of the build ("full", "sign5", "sign4", ...).
inline void use_kit(const std::string& variant) {
    verba_kit_unload();
    verba_kit_set_folder(variant.empty() ? "" : std::string(KITS_DIR) + "/" + variant);
}

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = test_keys();
        ASSERT_FALSE(keys_.empty()) << "crypto-testkeys failed";
        use_kit("full");
    }
    void TearDown() override { use_kit(""); }

    std::string keys_;
};
