// `cmake --install` into a fresh prefix puts there what a site needs, and a small C program
// builds against the installed client library with pkg-config and runs: a failed login reaches
// it through the library's error report. Every installed program and library finds the
// installed libraries from the prefix alone, with no library path in the environment.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = R"(#include <stdio.h>
#include <vesk.h>

int main(int argc, char** argv) {
    if (argc != 2) return 3;
    veskSetIniPath(argv[1]);
    if (veskIdentify("NOBODY", "pw", "")) return 2;
    const char* error = veskGetReplyError();
    if (error == NULL) return 1;
    fprintf(stderr, "host: %s\n", error);
    return 0;
}
)";

void install_into(const TempDir& prefix) {
    const CommandRun install =
        run_command({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.dir()});
    ASSERT_EQ(install.code, 0) << install.out << install.err;
}

// argv run by `env -i`: only a search path and the sanitizer's own settings, as the test has them.
std::vector<std::string> in_clear_environment(const std::vector<std::string>& argv) {
    std::vector<std::string> line{"env", "-i", "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = getenv(name)) line.push_back(std::string(name) + "=" + value);
    }
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

TEST(Install, PrefixHoldsTheSiteAndBuildsAClientProgram) {
    TempDir prefix("meridel-install");
    install_into(prefix);
    if (HasFatalFailure()) return;
    for (const char* file :
         {"bin/meridel", "bin/carrow-site", "bin/carrow-cmd", "bin/kvxpwd", "bin/upstream",
          "bin/subscribe", "bin/hestle", "bin/gavrel", "bin/wardle", "bin/quillon", "bin/pondle",
          "bin/ovescript",
          "lib/libwindow.so.1", "lib/libvesk.so", "lib/libvesk.so.1",
          "lib/libvesk.so.1.0.0", "lib/libovelink.so.1", "lib/libcom.so.1", "include/vesk.h",
          "lib/pkgconfig/vesk.pc", "share/meridel/demo-client.ini", "share/meridel/sqlite.ini",
          "lib/systemd/system/meridel@.service", "lib/systemd/system/carrow-site@.service"}) {
        EXPECT_TRUE(fs::exists(prefix.path(file))) << file;
    }
    EXPECT_NE(prefix.read("lib/systemd/system/meridel@.service")
                  .find("ExecStart=" + prefix.path("bin/meridel") + " ds.ini\n"),
              std::string::npos)
        << "the unit runs the installed data server";
    EXPECT_NE(prefix.read("lib/systemd/system/carrow-site@.service")
                  .find("ExecStart=" + prefix.path("bin/carrow-site") + " serve "),
              std::string::npos)
        << "the unit runs the installed site tool";
    EXPECT_NE(prefix.read("lib/systemd/system/carrow-site@.service")
                  .find("\nExecReload=/bin/kill -HUP $MAINPID\n"),
              std::string::npos)
        << "systemctl reload has the site tool take the site file again";

    prefix.write("host.c", kProgram);
    const std::string pc = "PKG_CONFIG_PATH=" + prefix.path("lib/pkgconfig");
    CommandOptions build = in_folder(prefix.dir());
    build.env = {pc};
    const CommandRun cc = run_command({"sh", "-c",
                                       "cc -o host host.c $(pkg-config --cflags --libs vesk) "
                                       "-Wl,-rpath,\"$(pkg-config --variable=libdir vesk)\""},
                                      build);
    ASSERT_EQ(cc.code, 0) << cc.out << cc.err;

    // Nobody listens on port 1: the login fails at once.
    prefix.write("host.ini", "[Carrow]\nurl=nats://127.0.0.1:1\n");
    CommandOptions run_options = in_folder(prefix.dir());
    // A sanitized build's library brings its runtime along, after the program's own libraries.
    run_options.env = {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    const CommandRun host = run_command({prefix.path("host"), "host.ini"}, run_options);
    EXPECT_EQ(host.code, 0) << host.out << host.err;
    EXPECT_NE(host.err.find("host: online: "), std::string::npos) << host.err;
    EXPECT_EQ(host.out.find("online: ") == std::string::npos ||
                  host.out.find("ERROR! DSOnline: online: ") != std::string::npos,
              true)
        << "no bare text on the host's standard output: " << host.out;

    // The script tool runs from the prefix with the object layer beside it.
    CommandOptions script = run_options;
    script.input = "frobnicate\n";
    const CommandRun ovescript = run_command({prefix.path("bin/ovescript")}, script);
    EXPECT_EQ(ovescript.code, 2) << ovescript.err;
    EXPECT_EQ(ovescript.err.rfind("ovescript: stdin:1: unknown step frobnicate", 0), 0u) << ovescript.err;
}

// Every installed program, run from the prefix with nothing in its environment that points at
// libraries, starts and follows the one command-line convention: --help on standard output and
// --version with exit code 0, an unknown switch on standard error with exit code 2, none of them
// leaving a file behind. Every installed library finds the libraries it needs.
TEST(Install, EveryProgramStartsFromThePrefixAndAnswersTheCommonSwitches) {
    TempDir prefix("meridel-install");
    install_into(prefix);
    if (HasFatalFailure()) return;
    TempDir work("meridel-installed-run");
    std::vector<std::string> names;
    for (const fs::directory_entry& file : fs::directory_iterator(prefix.path("bin"))) {
        const std::string program = file.path().string();
        const std::string name = file.path().filename().string();
        names.push_back(name);
        const struct {
            const char* word;
            int code;
            std::string out;  // the start of standard output
            std::string err;  // the start of standard error
        } cases[] = {
            {"--help", 0, "usage: " + name + " ", ""},
            {"--version", 0, name + " 1.0.0", ""},
            {"--bogus", 2, "", name + ": unknown switch '--bogus'\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(name + " " + c.word);
            const CommandRun run =
                run_command(in_clear_environment({program, c.word}), in_folder(work.dir()));
            EXPECT_EQ(run.code, c.code) << run.err;
            EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
            EXPECT_EQ(run.out.empty(), c.out.empty()) << run.out;
            EXPECT_EQ(run.err.empty(), c.err.empty()) << run.err;
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(testing::PrintToString(names),
              "{ \"carrow-cmd\", \"carrow-site\", \"gavrel\", \"hestle\", \"kvxpwd\", "
              "\"meridel\", \"ovescript\", \"pondle\", \"quillon\", \"subscribe\", "
              "\"upstream\", \"wardle\" }");
    EXPECT_TRUE(fs::is_empty(work.dir())) << "a program wrote where it ran";

    // An alert box goes to the journal or, without one, to the folder the raising program runs
    // in: never into the prefix's bin folder.
    const CommandRun box = run_command(
        in_clear_environment({prefix.path("bin/hestle"), "--", "-disk full", "KVX", "10"}),
        in_folder(work.dir()));
    EXPECT_EQ(box.code, 0) << box.err;
    EXPECT_FALSE(fs::exists(prefix.path("bin/hestle.log")));
    if (!fs::exists("/run/systemd/journal/socket")) {
        EXPECT_NE(work.read("hestle.log").find("caption=\"KVX\" text=\"-disk full\"\n"),
                  std::string::npos)
            << work.read("hestle.log");
    }
    for (const fs::directory_entry& file : fs::directory_iterator(prefix.path("lib"))) {
        if (!file.is_regular_file() || file.is_symlink()) continue;
        const CommandRun ldd = run_command(in_clear_environment({"ldd", file.path().string()}));
        EXPECT_EQ(ldd.code, 0) << file.path() << ldd.err;
        EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << file.path() << "\n" << ldd.out;
    }
}

// Both units are hardened as a network daemon holding state: an overall exposure of at most 4.0
// ("OK") in systemd's security analysis, and what they create is not world-readable.
TEST(Install, UnitsAreHardened) {
    const CommandRun probe = run_command({"systemd-analyze", "security", "--offline=true", "--help"});
    if (probe.code != 0) {
        GTEST_SKIP() << "this systemd-analyze cannot analyse a unit file offline: " << probe.err;
    }
    TempDir prefix("meridel-install");
    install_into(prefix);
    if (HasFatalFailure()) return;
    for (const char* name : {"meridel@.service", "carrow-site@.service"}) {
        const std::string unit = prefix.path(std::string("lib/systemd/system/") + name);
        SCOPED_TRACE(name);
        EXPECT_NE(prefix.read(std::string("lib/systemd/system/") + name).find("\nUMask=0027\n"),
                  std::string::npos);
        const CommandRun run = run_command({"systemd-analyze", "security", "--offline=true", unit});
        const std::string mark = "Overall exposure level for ";
        const size_t at = run.out.find(mark);
        ASSERT_NE(at, std::string::npos) << run.out << run.err;
        const double exposure = atof(run.out.c_str() + run.out.find(": ", at) + 2);
        EXPECT_LE(exposure, 4.0) << run.out;
    }
}

}  // namespace
