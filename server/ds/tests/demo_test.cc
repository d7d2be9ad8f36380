// The README's run command, scripts/demo, run as a new user runs it (on this build tree): it
// sets up a site, starts a master data server, shows its log and its answer to a text command,
// stops both with exit code 0 and leaves no process behind; a second run on the same work folder
// goes on with what the first left there.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

using carrow_testing::Child;
using namespace std::chrono_literals;

// Every output line of a run of the demo, and its exit code.
struct DemoRun {
    std::string output;
    int code = -1;
};

DemoRun run_demo(const std::string& work) {
    const char* source = getenv("MERIDEL_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "the test runs from ctest, which names the source tree";
    Child demo(
        {std::string(source) + "/scripts/demo", "--build", MERIDEL_BUILD_DIR, "--work", work});
    DemoRun run;
    run.code = demo.wait_exit(180s);
    run.output = demo.rest();
    return run;
}

// The process ids the demo reported ("(pid N").
std::vector<pid_t> reported_pids(const std::string& output) {
    std::vector<pid_t> pids;
    const std::regex pid(R"(\(pid ([0-9]+))");
    for (std::sregex_iterator i(output.begin(), output.end(), pid), end; i != end; ++i)
        pids.push_back(static_cast<pid_t>(std::stoi((*i)[1])));
    return pids;
}

TEST(Demo, StartsShowsAndStopsTheDataServer) {
    TempDir work("meridel-demo");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const DemoRun run = run_demo(work.dir());
        ASSERT_EQ(0, run.code) << run.output;
        for (const char* text :
             {"demo: messaging server nats://127.0.0.1:", "demo: data server DEMO.ds running",
              "QService starting with ds.ini", "demo: OPER> repl info",
              "demo: OPER> exit\nds: 'exit' command accepted.",
              "demo: data server stopped with exit code 0"})
            EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
        const std::vector<pid_t> pids = reported_pids(run.output);
        EXPECT_EQ(2u, pids.size()) << run.output;
        for (pid_t pid : pids)
            EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "process " << pid << " left";
    }
    EXPECT_NE(work.read("tables.dat"), "<missing>") << "the tables are kept in the work folder";
}

}  // namespace
