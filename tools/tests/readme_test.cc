// The README's blocks that an operator runs, as written: the commands between its readme-test
// markers ("A data server of your own", then the same data server under the watchdog in
// "Supervision"), with the programs of a fresh install first on PATH, in a home folder of its
// own, with the two passwords in the variables they name.
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/readme_block.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"
#include "testing/text_file.h"

namespace {

bool port_free(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

// Kills every process that works in a folder below dir: what a script that stopped at a failing
// step left running in the background (the messaging server, the data server).
void kill_processes_below(const std::string& dir) {
    DIR* proc = opendir("/proc");
    while (const dirent* d = proc != nullptr ? readdir(proc) : nullptr) {
        const pid_t pid = atoi(d->d_name);
        if (pid <= 0) continue;
        std::error_code error;
        const std::string cwd =
            std::filesystem::read_symlink("/proc/" + std::string(d->d_name) + "/cwd", error);
        if (!error && cwd.rfind(dir + "/", 0) == 0) kill(pid, SIGKILL);
    }
    if (proc != nullptr) closedir(proc);
}

TEST(Readme, OwnDataServerCommandsRunAsWritten) {
    const std::string script = readme_block(std::string(SOURCE_DIR) + "/README.md", "readme-test");
    ASSERT_NE(script.find("meridel ds.ini"), std::string::npos) << script;
    ASSERT_NE(script.find("gavrel gavrel.ini"), std::string::npos) << script;
    if (!port_free(4222)) GTEST_SKIP() << "port 4222, which the README uses, is taken";

    TempDir prefix("meridel-readme");
    const CommandRun install =
        run_command({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.path("usr")});
    ASSERT_EQ(install.code, 0) << install.err;
    prefix.write("readme.sh", script);

    CommandOptions options = in_folder(prefix.dir());
    options.env = {"HOME=" + prefix.path("home"),
                   "PATH=" + prefix.path("usr/bin") + ":" + getenv("PATH"),
                   "DS_PASSWORD=ds-secret",
                   "OPER_PASSWORD=oper-secret",
                   "ASAN_OPTIONS=detect_leaks=0"};
    options.limit = std::chrono::minutes(2);
    const CommandRun run = run_command({"bash", "-e", "readme.sh"}, options);
    kill_processes_below(prefix.dir());
    EXPECT_EQ(run.code, 0) << run.out << run.err << prefix.read("home/meridel/meridel.out");
    EXPECT_NE(run.out.find("ds: online connections: 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ds: 'exit' command accepted."), std::string::npos) << run.out;
    EXPECT_NE(prefix.read("home/meridel/ds.log").find("QService starting with ds.ini"),
              std::string::npos);
    // The walkthrough's data server logs as quietly as the demo samples' (its tables may come by
    // replication or from a database made with a store sample): it has their [trace] section,
    // and its log is not copied to its standard output.
    const std::string ds_ini = prefix.read("home/meridel/ds.ini");
    const std::string sample_trace = carrow_testing::ini_section(
        carrow_testing::read_file(std::string(SOURCE_DIR) + "/config/demo-client.ini"), "trace");
    ASSERT_NE(sample_trace, "");
    EXPECT_EQ(carrow_testing::ini_section(ds_ini, "trace"), sample_trace) << ds_ini;
    EXPECT_EQ(carrow_testing::ini_value(ds_ini, "console"), "-1") << ds_ini;
    // The watchdog started the data server, listed it, and ended on EXIT (the script waited).
    EXPECT_NE(run.out.find("[DS]: MASTER RUNNING EXITEVENT"), std::string::npos) << run.out;
    const std::string watchdog = prefix.read("home/meridel/gavrel.out");
    EXPECT_NE(watchdog.find("[WD] Process [DS] running"), std::string::npos) << watchdog;
    EXPECT_NE(watchdog.find("[WD] Process [DS] closed"), std::string::npos) << watchdog;
}

}  // namespace
