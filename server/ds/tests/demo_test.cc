// The README's run command, scripts/demo, run as a new user runs it (on this build tree): it sets
// up a site with the upstream, an intermediate and a client data server and a subscriber; the
// subscriber's rows arrive and change, the repl information of both data servers shows every
// input complete; the console clients' commands of docs/automation.md show the demo's firms and
// assets; Ctrl-C (SIGINT to the script) stops everything with exit code 0 and leaves no process
// behind, Ctrl-C during the start ends it with 130. A second run on the same work folder starts
// a new database life upstream and replicates again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/loopback.h"
#include "testing/readme_block.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace {

using carrow_testing::Child;
using namespace std::chrono_literals;

// How long a run may take to build, start, replicate or stop (an instrumented build is slow).
constexpr auto kLimit = 180s;

// The demo on this build tree; with at_terminal, as a terminal runs it: the leader of a process
// group of its own (which Ctrl-C signals as a whole), its standard error on its output too.
std::unique_ptr<Child> start_demo(const std::string& work,
                                  const std::string& build = MERIDEL_BUILD_DIR,
                                  const std::vector<std::string>& more = {},
                                  bool at_terminal = false) {
    const char* source = getenv("MERIDEL_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "the test runs from ctest, which names the source tree";
    std::vector<std::string> argv{std::string(source != nullptr ? source : ".") + "/scripts/demo",
                                  "--build", build, "--work", work};
    argv.insert(argv.end(), more.begin(), more.end());
    if (at_terminal) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec setsid \"$0\" \"$@\" 2>&1"});
    return std::make_unique<Child>(argv);
}

// Reads the demo's output into out until pred holds on it; false when it did not in time.
bool read_until(Child& demo, std::string& out,
                const std::function<bool(const std::string&)>& pred) {
    return carrow_testing::wait_until(
        [&] {
            const std::string line = demo.line(100ms);
            if (!line.empty()) out += line + "\n";
            return pred(out);
        },
        kLimit);
}

bool has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

// The repl information of a data server at address shows its state online and every input
// (Issue, Quote, Trade) complete.
bool online(const std::string& out, const std::string& address) {
    const std::regex info("demo: OPER> repl info to " + address +
                          " \\(tables with inputs\\)\nrepl configuration:\n"
                          "  mode: [a-z]+;[^\n]*client_state: online\n"
                          "(  table:[^\n]*\n  - input:[A-Za-z]+; crc:0x[0-9A-F]{8}; state:3\n){3}");
    return std::regex_search(out, info);
}

// The process ids the demo reported ("(pid N").
std::vector<pid_t> reported_pids(const std::string& output) {
    std::vector<pid_t> pids;
    const std::regex pid(R"(\(pid ([0-9]+))");
    for (std::sregex_iterator i(output.begin(), output.end(), pid), end; i != end; ++i)
        pids.push_back(static_cast<pid_t>(std::stoi((*i)[1])));
    return pids;
}

// Every reported process has ended; one that has not is ended here, so that a failed run leaves
// nothing behind either.
void expect_gone(const std::string& output) {
    for (pid_t pid : reported_pids(output)) {
        if (kill(pid, 0) == 0 || errno != ESRCH) {
            ADD_FAILURE() << "process " << pid << " left";
            kill(pid, SIGKILL);
        }
    }
}

void expect_clean_stop(const std::string& output) {
    for (const char* text :
         {"demo: stopping\n", "demo: subscriber stopped with exit code 0\n", "Quote: stopped\n",
          "demo: client data server stopped with exit code 0\n",
          "demo: intermediate data server stopped with exit code 0\n",
          "demo: upstream stopped with exit code 0\n",
          "demo: messaging server stopped with exit code 0\n", "demo: stopped cleanly"})
        EXPECT_TRUE(has(output, text)) << text << "\n" << output;
    EXPECT_EQ(5u, reported_pids(output).size()) << output;
    expect_gone(output);
}

// The environment that lets a program that is not instrumented (python3) load an instrumented
// library: the sanitizer's runtime, which this test program has loaded, preloaded. Empty in a
// build without sanitizers.
std::vector<std::string> sanitizer_runtime() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t path = line.find('/');
        if (path != std::string::npos && line.find("/libasan.so", path) != std::string::npos)
            return {"LD_PRELOAD=" + line.substr(path), "ASAN_OPTIONS=detect_leaks=0"};
    }
    return {};
}

// The console clients' commands of docs/automation.md, as written: run from a folder whose
// build/release is this build tree, with home as HOME, where the demo works in ~/demo. pondle
// prints the five firms, quillon the assets among its rows.
void run_client_commands(const TempDir& home) {
    const char* source = getenv("MERIDEL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string script =
        readme_block(std::string(source) + "/docs/automation.md", "readme-test");
    ASSERT_TRUE(has(script, "pondle ~/demo/clients.ini")) << script;
    std::filesystem::create_directories(home.path("build"));
    std::error_code exists;
    std::filesystem::create_directory_symlink(MERIDEL_BUILD_DIR, home.path("build/release"),
                                              exists);
    home.write("clients.sh", script);
    CommandOptions options = in_folder(home.dir());
    options.env = sanitizer_runtime();
    options.env.push_back("HOME=" + home.dir());
    options.limit = kLimit;
    const CommandRun run = run_command({"bash", "-e", "clients.sh"}, options);
    EXPECT_EQ(0, run.code) << run.out << run.err;
    for (const char* firm : {"\tMC0000Event: ", "\tMC0004Event: "})
        EXPECT_TRUE(has(run.out, firm)) << firm << "\n" << run.out;
    EXPECT_TRUE(has(run.out, "\nEvent: Asset AddRow: ")) << run.out;
    EXPECT_TRUE(has(run.out, "\nEvent: Asset Disconnected: ")) << run.out;
}

// One run: rows arrive (in the snapshot or added by the replication) and change; both data
// servers are online with every input complete; while_online runs; then Ctrl-C.
void run_until_online_and_interrupt(const std::string& work,
                                    const std::function<void()>& while_online = {}) {
    const int port = loopback_free_port();
    auto demo = start_demo(work, MERIDEL_BUILD_DIR, {"--port", std::to_string(port)});
    std::string out;
    const bool shown = read_until(*demo, out, [](const std::string& o) {
        return (has(o, "\nQuote snapshot ") || has(o, "\nQuote added ")) &&
               has(o, "\nQuote updated ") && online(o, "HUB.ds") && online(o, "BROKER.ds");
    });
    EXPECT_TRUE(shown) << out;
    EXPECT_TRUE(has(out, "demo: subscriber of BROKER.ds's Quote table running")) << out;
    EXPECT_TRUE(has(out, "demo: messaging server nats://127.0.0.1:" + std::to_string(port) + " "))
        << out;
    EXPECT_TRUE(
        has(out, "Quote: columns issue_name,type,firm_name,price,qty (c7,a,c7,d16.5,d16.0)\n"))
        << out;
    EXPECT_TRUE(has(out, "mode: inter; master: 0; root: 0; server: 1; client: 1;")) << out;
    EXPECT_TRUE(has(out, "mode: client; master: 0; root: 0; server: 0; client: 1;")) << out;
    EXPECT_FALSE(has(out, "Quote: ERROR")) << out;
    if (shown && while_online) while_online();

    ASSERT_EQ(0, kill(demo->pid(), SIGINT));
    EXPECT_EQ(0, demo->wait_exit(kLimit)) << out;
    out += demo->rest();
    expect_clean_stop(out);
}

TEST(Demo, ShowsTheSiteAndStopsOnCtrlC) {
    TempDir home("meridel-demo");
    const std::string work = home.path("demo");
    run_until_online_and_interrupt(work, [&] { run_client_commands(home); });
    EXPECT_NE(home.read("demo/broker/tables.dat"), "<missing>") << "the tables are kept";
    EXPECT_NE(home.read("demo/hub/tables.dat"), "<missing>") << "the tables are kept";

    // Again on the same folder: the kept tables belong to the earlier life of the upstream's
    // database, so the data servers empty them and replicate again.
    run_until_online_and_interrupt(work);
}

// Ctrl-C at the terminal (SIGINT to the demo's process group) once the upstream runs: the demo
// says it was interrupted, starts nothing more and stops what it started, each program that
// answered with exit code 0 (the terminal's SIGINT reaches none of them), one that had not yet
// answered said to stop during its start; it ends with 130 and leaves no process behind.
TEST(Demo, CtrlCDuringTheStartSaysSoAndStopsWhatRan) {
    TempDir home("meridel-demo");
    auto demo = start_demo(home.path("demo"), MERIDEL_BUILD_DIR,
                           {"--port", std::to_string(loopback_free_port())}, true);
    std::string out;
    ASSERT_TRUE(read_until(*demo, out, [](const std::string& o) {
        return has(o, "demo: upstream ROOT.master running");
    })) << out;
    ASSERT_EQ(0, kill(-demo->pid(), SIGINT));
    EXPECT_EQ(130, demo->wait_exit(kLimit)) << out;
    out += demo->rest();
    EXPECT_TRUE(has(out, "demo: interrupted while starting\n")) << out;
    EXPECT_FALSE(has(out, "did not answer")) << out;
    EXPECT_TRUE(has(out, "demo: upstream stopped with exit code 0\n")) << out;
    EXPECT_TRUE(has(out, "demo: messaging server stopped with exit code 0\n")) << out;
    // Only a program that answered has an exit code, after it was said to run.
    const std::regex stopped("demo: ([a-z ]+) stopped with exit code ([0-9]+)\n");
    for (std::sregex_iterator i(out.begin(), out.end(), stopped), end; i != end; ++i) {
        EXPECT_EQ("0", (*i)[2]) << out;
        EXPECT_LT(out.find("demo: " + (*i)[1].str() + " "), static_cast<size_t>(i->position()))
            << (*i)[1] << " was not said to run\n"
            << out;
    }
    expect_gone(out);
}

// A build that fails ends the demo with exit code 1, after the build's own error (here: a build
// folder that is no build tree).
TEST(Demo, AFailedBuildEndsItWithTheBuildsError) {
    TempDir work("meridel-demo"), build("meridel-demo-build");
    build.write("build.ninja", "");
    const char* source = getenv("MERIDEL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    CommandOptions options;
    options.limit = kLimit;
    const CommandRun run = run_command(
        {std::string(source) + "/scripts/demo", "--build", build.dir(), "--work", work.dir()},
        options);
    EXPECT_EQ(1, run.code) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "demo: the build failed (its error is above)")) << run.err;
    // The build's own error comes before it.
    EXPECT_LT(run.err.find("rror"), run.err.find("demo: the build failed")) << run.err;
    EXPECT_EQ(work.read("site.dir"), "<missing>") << "nothing started";
}

// The command line: --help prints the usage on standard output with exit code 0, a switch
// without its value and an unknown word are refused with the usage and exit code 2, and a port
// that another server holds ends the demo saying so (nothing of the site left running).
TEST(Demo, CommandLineAndATakenPort) {
    const char* source = getenv("MERIDEL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string demo = std::string(source) + "/scripts/demo";
    const std::string usage = "usage: scripts/demo [--work DIR] [--build DIR] [--port N]\n";
    TempDir fresh("meridel-demo");
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"--work"}, 2, "", "scripts/demo: --work needs a value\n" + usage},
        {{"--build", "x", "--port"}, 2, "", "scripts/demo: --port needs a value\n" + usage},
        {{"--bogus"}, 2, "", "scripts/demo: unknown argument --bogus\n" + usage},
        {{"--build", MERIDEL_BUILD_DIR, "--work", fresh.path("work"), "--port", "abc"},
         2,
         "",
         "scripts/demo: --port takes a port number from 1 to 65535, not 'abc'\n" + usage},
        {{"--build", MERIDEL_BUILD_DIR, "--port", "70000", "--work", fresh.path("work")},
         2,
         "",
         "scripts/demo: --port takes a port number from 1 to 65535, not '70000'\n" + usage},
        {{"--build", MERIDEL_BUILD_DIR, "--work", fresh.write("file", "")},
         2,
         "",
         "scripts/demo: " + fresh.path("file") + " is not a folder\n" + usage},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{demo};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandRun run = run_command(argv);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(c.code, run.code);
        EXPECT_EQ(c.out, run.out);
        EXPECT_EQ(c.err, run.err);
    }
    EXPECT_FALSE(std::filesystem::exists(fresh.path("work")))
        << "a refused command line made the work folder";

    // A listening socket of this process holds the port.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(held, 4));
    socklen_t size = sizeof address;
    ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr*>(&address), &size));
    const std::string port = std::to_string(ntohs(address.sin_port));
    TempDir work("meridel-demo");
    CommandOptions options;
    options.limit = kLimit;
    const CommandRun run = run_command(
        {demo, "--build", MERIDEL_BUILD_DIR, "--work", work.dir(), "--port", port}, options);
    close(held);
    EXPECT_EQ(1, run.code) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "demo: port " + port + " is taken by another server")) << run.err;
    EXPECT_FALSE(has(run.out, "demo: messaging server nats://")) << run.out;
}

}  // namespace
