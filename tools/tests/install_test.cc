// `cmake --install` into a fresh prefix puts there what a site needs, and a small C program
// builds against the installed client library with pkg-config and runs: a failed login reaches
// it through the library's error report.
#include <filesystem>
#include <string>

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

TEST(Install, PrefixHoldsTheSiteAndBuildsAClientProgram) {
    TempDir prefix("meridel-install");
    const CommandRun install =
        run_command({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.dir()});
    ASSERT_EQ(install.code, 0) << install.out << install.err;
    for (const char* file :
         {"bin/meridel", "bin/carrow-site", "bin/carrow-cmd", "bin/kvxpwd", "bin/upstream",
          "bin/subscribe", "bin/hestle", "bin/gavrel", "bin/wardle", "bin/quillon", "bin/pondle",
          "bin/ovescript",
          "lib/libwindow.so.1", "lib/libvesk.so", "lib/libvesk.so.1",
          "lib/libvesk.so.1.0.0", "lib/libovelink.so.1", "lib/libcom.so.1", "include/vesk.h",
          "lib/pkgconfig/vesk.pc", "share/meridel/demo-client.ini", "share/meridel/sqlite.ini",
          "lib/systemd/system/meridel@.service"}) {
        EXPECT_TRUE(fs::exists(prefix.path(file))) << file;
    }
    EXPECT_NE(prefix.read("lib/systemd/system/meridel@.service")
                  .find("ExecStart=" + prefix.path("bin/meridel") + " ds.ini\n"),
              std::string::npos)
        << "the unit runs the installed data server";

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

}  // namespace
