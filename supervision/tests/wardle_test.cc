// The service wrapper wardle as a real process: a copy of the program in a folder of its own with
// its INI file beside it, a fake service manager (a notify socket the test reads), the control
// socket, named events, and the unit file it installs.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/notify_socket.h"
#include "testing/poll.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"
#include "testing/text_file.h"

namespace {

using namespace carrow_testing;
using namespace std::chrono_literals;

class Wardle : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::copy_file(WARDLE, program_);
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    void write_ini(const std::string& start, const std::string& more = "") {
        std::ofstream(dir_.path("wardle.INI"))
            << "[OPTIONS]\nLOGFILE=" << log_ << "\n" << more << "[START]\nCOMMANDLINE=" << start
            << "\n";
    }
    std::string app(const std::string& args) { return std::string("\"") + WD_APP + "\" " + args; }
    std::string log() { return read_file(log_); }
    // Starts wardle as the service manager would, with the notify socket.
    std::unique_ptr<Child> start_service() {
        setenv("NOTIFY_SOCKET", notify_.c_str(), 1);
        auto child = std::make_unique<Child>(std::vector<std::string>{program_}, dir_.dir());
        unsetenv("NOTIFY_SOCKET");
        return child;
    }
    // The states of the notify datagrams until STOPPED (or none more came).
    std::vector<std::string> states_until_stopped(Datagrams& manager) {
        std::vector<std::string> states;
        for (std::string d = manager.next(); !d.empty(); d = manager.next()) {
            states.push_back(state_of(d));
            last_ = d;
            if (states.back() == "STOPPED") break;
        }
        return states;
    }

    TempDir dir_;
    std::string program_ = dir_.path("wardle");
    std::string log_ = dir_.path("wardle.log");
    std::string notify_ = dir_.path("notify");
    std::string last_;
};

TEST_F(Wardle, ServiceStatesInOrderAndAStopThroughTheExitEvent) {
    write_ini(app("honour " + dir_.path("report")), "EXITTIMEOUT=20\n[NTSERVICE]\nCONTROLSOCKET=" +
                                                       dir_.path("control") + "\n[EVENTS]\n130=wd-test-event\n");
    Datagrams manager(notify_);
    const std::string events = dir_.path("events");
    std::filesystem::create_directory(events);
    ASSERT_EQ(mkfifo((events + "/wd-test-event").c_str(), 0600), 0);
    const int event = open((events + "/wd-test-event").c_str(), O_RDONLY | O_NONBLOCK);
    setenv("KVX_EVENT_DIR", events.c_str(), 1);
    auto service = start_service();
    unsetenv("KVX_EVENT_DIR");

    EXPECT_EQ(state_of(manager.next()), "START_PENDING");
    EXPECT_EQ(state_of(manager.next()), "START_PENDING");
    EXPECT_EQ(state_of(manager.next()), "START_PENDING");
    const std::string running = manager.next();
    EXPECT_EQ(running.rfind("READY=1\nSTATUS=RUNNING", 0), 0u) << running;
    ASSERT_TRUE(wait_until([&] { return !read_file(dir_.path("report")).empty(); }));
    std::istringstream report(read_file(dir_.path("report")));
    std::string pid, events_held, exit_event, master, isnt;
    report >> pid >> events_held >> exit_event >> master >> isnt;
    EXPECT_EQ(events_held, "2");
    EXPECT_EQ(isnt, "1");

    // A user code sets its named event and reports nothing; another code re-reports the state.
    send_datagram(dir_.path("control"), "130");
    EXPECT_TRUE(wait_until([&] {
        char byte;
        return read(event, &byte, 1) == 1;
    })) << "the named event was never set";
    send_datagram(dir_.path("control"), "100");
    EXPECT_EQ(state_of(manager.next()), "RUNNING");

    ::kill(service->pid(), SIGTERM);  // the service manager's stop
    const std::vector<std::string> states = states_until_stopped(manager);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "STOP_PENDING");
    EXPECT_EQ(states.back(), "STOPPED");
    EXPECT_NE(last_.find("exit_code=0"), std::string::npos) << last_;
    EXPECT_EQ(service->wait_exit(30s), 0);
    const std::string text = log();
    EXPECT_NE(text.find("Generating KVXExitEvent..."), std::string::npos) << text;
    EXPECT_EQ(text.find("Terminating process..."), std::string::npos) << text;
    EXPECT_NE(text.find("Service stopped"), std::string::npos) << text;
    close(event);
}

// What the service manager hears when the program fails, ends by itself or ignores its exit event.
TEST_F(Wardle, FailuresReachTheServiceManager) {
    struct Case {
        std::string start;
        std::string options;
        bool stop;         // the manager stops the service
        int exit_code;     // wardle's, also in the STOPPED report
        const char* log;   // a line the log holds
    };
    const Case cases[] = {
        {app("exit 13 0"), "", false, 13, "Process started."},
        {app("exit 0 0"), "", false, 0, "Process started."},
        {dir_.path("no-such-program"), "", false, 13, "Process not started.: ERROR 2=0x2"},
        {app("ignore"), "EXITTIMEOUT=0\n", true, 0, "Terminating process..."},
    };
    for (const Case& c : cases) {
        write_ini(c.start, c.options);
        std::filesystem::remove(notify_);
        Datagrams manager(notify_);
        auto service = start_service();
        if (c.stop) {
            for (std::string d = manager.next(); !d.empty() && state_of(d) != "RUNNING";)
                d = manager.next();
            ::kill(service->pid(), SIGTERM);
        }
        const std::vector<std::string> states = states_until_stopped(manager);
        ASSERT_FALSE(states.empty()) << c.start;
        EXPECT_EQ(states.back(), "STOPPED") << c.start;
        EXPECT_NE(last_.find("exit_code=" + std::to_string(c.exit_code)), std::string::npos)
            << c.start << ": " << last_;
        EXPECT_EQ(service->wait_exit(30s), c.exit_code) << c.start;
        EXPECT_NE(log().find(c.log), std::string::npos) << c.start << "\n" << log();
        std::filesystem::remove(log_);
    }
}

// Ctrl-C and SIGTERM stop a debug run alike: the program is asked through its exit event and
// has ended when wardle ends.
TEST_F(Wardle, DebugRunStopsOnCtrlCAndSigterm) {
    write_ini(app("honour " + dir_.path("report")));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        std::filesystem::remove(dir_.path("report"));
        std::filesystem::remove(log_);
        Child debug({program_, "-DEBUG"}, dir_.dir());
        EXPECT_EQ(debug.expect("Debugging KVX Client-Server."), "Debugging KVX Client-Server.");
        ASSERT_TRUE(wait_until([&] { return !read_file(dir_.path("report")).empty(); }));
        const pid_t program = std::stoi(read_file(dir_.path("report")));
        ::kill(debug.pid(), signal);
        EXPECT_EQ(debug.expect("Stopping KVX Client-Server."), "Stopping KVX Client-Server.");
        const int code = debug.wait_exit(30s);
        EXPECT_EQ(code, 0);
        EXPECT_NE(log().find("Generating KVXExitEvent..."), std::string::npos) << log();
        if (code != 0) ::kill(program, SIGKILL);  // left running without its wrapper
    }
}

// A program that does not watch its exit event gets SIGTERM when the exit time-out has passed,
// and its own handler ends it, before it would be killed.
TEST_F(Wardle, DebugRunSendsSigtermBeforeItKills) {
    write_ini(app("slow 0"), "EXITTIMEOUT=1\n");
    Child debug({program_, "-debug"}, dir_.dir());
    EXPECT_EQ(debug.expect("Debugging KVX Client-Server."), "Debugging KVX Client-Server.");
    ASSERT_TRUE(wait_until([&] { return log().find("Process started.") != std::string::npos; }));
    ::kill(debug.pid(), SIGINT);
    EXPECT_EQ(debug.expect("wd_app: SIGTERM"), "wd_app: SIGTERM") << log();
    EXPECT_EQ(debug.wait_exit(30s), 0);
    EXPECT_NE(log().find("Terminating process..."), std::string::npos) << log();
}

// A debug run whose program cannot start says which file, section, key or path is wrong, on
// standard error and in the log beside the log's own line, and ends with 13.
TEST_F(Wardle, DebugRunSaysWhyTheProgramDidNotStart) {
    const std::string ini = dir_.path("wardle.INI");
    const struct {
        const char* name;
        std::string ini;  // the INI file's text; empty: no file
        std::string why;
        const char* log;  // the log's own line; null: no log file
    } cases[] = {
        {"no INI file", "", "cannot read the INI file " + ini + ": No such file or directory",
         nullptr},
        {"no [START]", "[OPTIONS]\nLOGFILE=" + log_ + "\n",
         "no COMMANDLINE in section [START] of " + ini + " (is the section there?)",
         "Process not started.: ERROR 22=0x16"},
        {"no such program",
         "[OPTIONS]\nLOGFILE=" + log_ + "\n[START]\nCOMMANDLINE=" + dir_.path("nothing") + "\n",
         "No such file or directory (COMMANDLINE of [START] in " + ini + ": " +
             dir_.path("nothing") + ")",
         "Process not started.: ERROR 2=0x2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ini);
        std::filesystem::remove(log_);
        if (!c.ini.empty()) std::ofstream(ini) << c.ini;
        const CommandRun run = run_command({program_, "-debug"}, in_folder(dir_.dir()));
        EXPECT_EQ(run.code, 13);
        EXPECT_EQ(run.out, "Debugging KVX Client-Server.\n");
        EXPECT_EQ(run.err, "wardle: Process not started: " + c.why + "\n");
        if (c.log == nullptr) continue;
        const std::string text = log();
        const size_t line = text.find(c.log);
        EXPECT_NE(line, std::string::npos) << text;
        EXPECT_NE(text.find(c.why + "\n", line), std::string::npos) << text;
    }
}

TEST_F(Wardle, CommandLine) {
    write_ini(app("exit 0 0"), "[NTSERVICE]\nSERVICEREALNAME=kvx-test\nSERVICEDISPLAYNAME=KVX Test\n"
                               "UNITFOLDER=" + dir_.path("units") + "\n");
    std::filesystem::create_directory(dir_.path("units"));
    const std::string unit = dir_.path("units/kvx-test.service");
    struct Case {
        std::vector<std::string> args;
        std::string input;   // typed at the prompt
        std::string output;  // what it prints on standard output
        std::string error;   // the start of what it prints on standard error
        int exit_code;
    };
    const std::string refused = "wardle: cannot install the unit: ";
    const Case cases[] = {
        {{}, "", "\nStartServiceCtrlDispatcher being called.\nThis may take several seconds.  Please wait.\n",
         "wardle: runs as a systemd service (its manager gives it NOTIFY_SOCKET); wardle -debug "
         "runs its program in the console\n", 1},
        {{"-bogus"}, "", "", "wardle: unknown switch '-bogus'\nusage: wardle ", 2},
        {{"/bogus"}, "", "", "wardle: unknown switch '/bogus'\nusage: wardle ", 2},
        {{"-remove"}, "", "", "wardle: cannot remove the unit: " + unit + " is not installed\n", 1},
        // A word more than the option takes: nothing is installed or removed.
        {{"-install", "nobody", "pw", "extra"}, "", "",
         "wardle: extra argument 'extra'\nusage: wardle ", 2},
        {{"-INSTALL"}, "", "KVX Test installed.\n", "", 0},
        {{"-remove", "now"}, "", "", "wardle: extra argument 'now'\nusage: wardle ", 2},
        {{"-install"}, "", "", refused + unit + " exists already (wardle -remove removes it)\n", 1},
        {{"/remove"}, "", "KVX Test removed.\n", "", 0},
        {{"-install", "nobody"}, "secret\n", "KVX Test installed.\n", "", 0},
        {{"-remove"}, "", "KVX Test removed.\n", "", 0},
        {{"-install", "nobody", std::string(256, 'p')}, "", "",
         refused + "the account or the password is longer than 255 characters\n", 1},
        {{"-install", "no body"}, "", "",
         refused + "'no body' is no unit or account name (letters, digits and :-_.\\@ only)\n", 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{program_};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandOptions options = in_folder(dir_.dir());
        options.input = c.input;
        const CommandRun run = run_command(argv, options);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run.out, c.output);
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        EXPECT_EQ(run.err.empty(), c.error.empty()) << run.err;
        EXPECT_EQ(run.code, c.exit_code);
        if (c.args.size() == 2 && c.args[0] == "-install" && c.exit_code == 0) {
            const std::string text = read_file(unit);
            for (const char* line : {"User=nobody\n", "Type=notify\n", "Description=KVX Test (kvx-test)\n",
                                     "Restart=on-failure\n", "RestartPreventExitStatus=13\n"}) {
                EXPECT_NE(text.find(line), std::string::npos) << line << text;
            }
            EXPECT_NE(text.find("ExecStart=" + program_ + "\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("secret"), std::string::npos) << "the password is never stored";
        }
    }
    EXPECT_NE(log().find("StartServiceCtrlDispatcher failed."), std::string::npos) << log();
    EXPECT_EQ(log().find("secret"), std::string::npos);
}

// An INI file that holds a section twice (in another letter case too) is refused in every mode
// as the other programs refuse it, before anything is read, logged, installed or started.
TEST_F(Wardle, RefusesAnIniFileThatHoldsASectionTwice) {
    write_ini(app("exit 0 0"),
              "[NTSERVICE]\nSERVICEREALNAME=kvx-test\nUNITFOLDER=" + dir_.path("units") +
                  "\n[start]\nCOMMANDLINE=" + app("exit 5 0") + "\n");
    std::filesystem::create_directory(dir_.path("units"));
    const std::string ini = dir_.path("wardle.INI");
    const std::string said = "wardle: cannot read the INI file " + ini +
                             ": section 'START' in file '" + ini +
                             "' is already present in file '" + ini + "'\n";
    setenv("NOTIFY_SOCKET", notify_.c_str(), 1);  // the service mode as the manager starts it
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-debug"}, {"-install"}, {"-remove"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> argv{program_};
        argv.insert(argv.end(), args.begin(), args.end());
        const CommandRun run = run_command(argv, in_folder(dir_.dir()));
        EXPECT_EQ(run.code, 13);
        EXPECT_EQ(run.err, said);
        EXPECT_EQ(run.out, "");
    }
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(std::filesystem::exists(log_)) << log();
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path("units")));
}

}  // namespace
