// The watchdog gavrel as a real process on a Carrow site, supervising the upstream tool, a data
// server and test applications (tests/app/wd_app.cc), administered through carrow-cmd.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/carrow/carrow.h"
#include "platform/carrow/record_holder.h"
#include "supervision/watchdog_service.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/child.h"
#include "testing/ds_node.h"
#include "testing/poll.h"
#include "testing/run_command.h"
#include "testing/text_file.h"
#include "testing/temp_dir.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;
using namespace std::chrono_literals;

// A program's whole standard output, read by a thread of its own so the program never blocks.
class Output {
  public:
    explicit Output(Child& child) : reader_([this, &child] {
        while (!stop_) {
            const std::string l = child.line(200ms);
            if (l.empty()) continue;
            std::lock_guard guard(lock_);
            text_ += l + "\n";
        }
    }) {}
    ~Output() {
        stop_ = true;
        reader_.join();
    }
    std::string text() {
        std::lock_guard guard(lock_);
        return text_;
    }
    bool wait(const std::string& needle, size_t times = 1,
              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return wait_until([&] { return count_of(text(), needle) >= times; }, limit);
    }

  private:
    std::mutex lock_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The children of parent whose command line holds needle.
std::vector<pid_t> children_of(pid_t parent, const std::string& needle = "") {
    DIR* proc = opendir("/proc");
    std::vector<pid_t> found;
    while (const dirent* d = proc != nullptr ? readdir(proc) : nullptr) {
        const pid_t pid = atoi(d->d_name);
        if (pid <= 0) continue;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 2));
        char state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (ppid == parent && cmdline.find(needle) != std::string::npos) found.push_back(pid);
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

// The pid of the child of parent whose command line holds needle; 0 when there is none.
pid_t child_of(pid_t parent, const std::string& needle) {
    const std::vector<pid_t> pids = children_of(parent, needle);
    return pids.empty() ? 0 : pids.front();
}

// A site with the watchdog's INI file and carrow-cmd INI files for an admin and a plain login.
class Watchdog : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* login : {"ROOT", "B@FIRM"}) {
            std::ofstream(cmd_ini(login)) << carrow_section() << "[APPLICATION]\nNAME=" << login
                                          << "\nPASSWORD=" << Site::password(login) << "\n";
        }
    }

    // The site's [Carrow] section with the directory file by its full path.
    std::string carrow_section() {
        std::string carrow = read_file(site_.ini());
        const std::string directory = "directory = site.dir";
        if (const size_t at = carrow.find(directory); at != std::string::npos)
            carrow.replace(at, directory.size(), "directory = " + site_.dir() + "/site.dir");
        return carrow;
    }
    // The test's own login ends before the site stops: its callback records into a static that
    // must not hear the network go away while the process exits. A watchdog that a failing test
    // leaves behind takes its applications with it.
    void TearDown() override {
        CommServClose();
        if (gavrel_ == nullptr) return;
        for (const pid_t pid : children_of(gavrel_->pid()))
            ::kill(pid, SIGKILL);
    }

    std::string cmd_ini(const std::string& login) { return site_.dir() + "/cmd-" + login + ".ini"; }
    std::string file(const std::string& name) { return site_.dir() + "/" + name; }

    // Writes gavrel.ini: the login E@FIRM, [WATCHDOG] (or the header given) with the lines (no
    // window unless they say otherwise: the first GUI_MODE wins), then the sections.
    void write_watchdog(const std::string& watchdog, const std::string& sections,
                        const std::string& header = "WATCHDOG") {
        std::ofstream(ini_) << carrow_section() << "[APPLICATION]\nNAME=E@FIRM\nPASSWORD="
                            << Site::password("E@FIRM") << "\n[" << header << "]\n"
                            << watchdog << "GUI_MODE=0\nALERT=\"" << WD_APP << "\" alert "
                            << file("alerts") << "\n"
                            << sections;
    }
    void start() {
        gavrel_ = std::make_unique<Child>(std::vector<std::string>{GAVREL, "gavrel.ini"}, site_.dir());
        output_ = std::make_unique<Output>(*gavrel_);
    }
    // carrow-cmd as login to the watchdog: its answer.
    std::string command(const std::string& text, const std::string& login = "ROOT") {
        Child cmd({CARROW_CMD, cmd_ini(login), "E@FIRM.WatchDog", text});
        std::string answer = cmd.rest(30s);
        cmd.wait_exit(30s);
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }

    Site site_;
    std::string ini_ = site_.dir() + "/gavrel.ini";
    std::unique_ptr<Child> gavrel_;
    std::unique_ptr<Output> output_;
};

std::string app(const std::string& section, const std::string& command, const std::string& more = "") {
    return "[" + section + "]\nCOMMANDLINE=" + command + "\n" + more;
}

std::string wd_app(const std::string& args) {
    return std::string("\"") + WD_APP + "\" " + args;
}

TEST_F(Watchdog, SupervisesTheUpstreamAndADataServer) {
    // The data server is pinged every tenth idle wait: three unanswered pings, after which a
    // starting program is reported hung, leave it some 30 s to start, as long as a data server
    // under the sanitizers takes on busy cores before its address is there.
    DsNode ds(site_, DsNodeSetup{.login = "A@FIRM"});
    std::ofstream(file("upstream.ini")) << read_file(site_.ini()) << "[APPLICATION]\nNAME=ROOT\nPASSWORD="
                                        << Site::password("ROOT") << "\n[options]\nconsole=-1\nlogfile="
                                        << file("upstream.log") << "\n[repl]\nmode=master\nchildren=\n";
    write_watchdog("EXITTIMEOUT=20\nMASTER=UPSTREAM\nSLAVE=DS\nSLAVE=Helper\nSLAVE=SPARE\n",
                   app("UPSTREAM", std::string("\"") + Upstream::program() + "\" --quotes 200 upstream.ini",
                       "CURRENTDIR=" + site_.dir() + "\nEXITEVENT=1\n") +
                       app("DS", std::string("\"") + DsNode::program() + "\" ds.ini",
                           "CURRENTDIR=" + ds.dir() + "\nEXITEVENT=1\nCOMMSERV=A@FIRM.ds\nPINGTIME=10\n"
                           "DESCRIPTION=Data server\n") +
                       app("Helper", wd_app("honour " + file("helper")), "EXITEVENT=1\n") +
                       app("SPARE", wd_app("honour " + file("spare")), "SUSPEND=1\n"));
    start();
    ASSERT_TRUE(output_->wait("[WD] Process [SPARE] suspended")) << output_->text();
    login_recording(site_);  // the node's state is read with text commands
    ASSERT_TRUE(ds.wait_online()) << ds.log();
    EXPECT_EQ(output_->text().find("[WD] Ping: Process [DS] hangs"), std::string::npos)
        << "a data server that starts is not reported hung\n"
        << output_->text();
    EXPECT_EQ(command("LIST"),
              "SIZE=4\n[UPSTREAM]: MASTER RUNNING EXITEVENT\n[DS]: SLAVE RUNNING EXITEVENT\n"
              "[Helper]: SLAVE RUNNING EXITEVENT\n[SPARE]: SLAVE SUSPENDED WM_CLOSE\n");

    // Each child holds only its own exit event and the watchdog's master event.
    ASSERT_TRUE(wait_until([&] { return !read_file(file("helper")).empty(); }));
    std::istringstream helper(read_file(file("helper")));
    int helper_pid = 0, events = 0;
    helper >> helper_pid >> events;
    EXPECT_EQ(2, events) << read_file(file("helper"));

    struct Case {
        const char* login;
        const char* text;
        const char* reply;
    };
    const Case cases[] = {
        {"B@FIRM", "KILL Helper", "*ERROR*: 'KILL' is not allowed"},
        {"B@FIRM", "exit", "*ERROR*: 'EXIT' is not allowed"},
        {"ROOT", "KILL NOSUCH", "*ERROR*: no such application"},
        {"ROOT", "kill helper", "*OK*: process terminated"},
        {"ROOT", "KILL Helper", "*ERROR*: application already suspended"},
        {"ROOT", "RESUME Helper", "*OK*"},
        {"ROOT", "RESUME Helper", "*ERROR*: application not suspended"},
        {"ROOT", "SUSPEND SPARE", "*ERROR*: application already suspended"},
        {"ROOT", "RESUME SPARE", "*OK*"},
        {"ROOT", "SUSPEND SPARE", "*OK*: shutdown sequence initiated"},
        {"ROOT", "SHOW", "*ERROR*: wrong SHOW syntax\n"},
        {"ROOT", "HIDE", "*ERROR*: wrong SHOW syntax\n"},
        {"ROOT", "KILL", "*ERROR*: wrong KILL syntax\n"},
        {"ROOT", "COMMSERV", "*ERROR*: wrong COMMSERV syntax\n"},
        {"B@FIRM", "INFO", "*ERROR*: wrong INFO syntax\n"},
        {"B@FIRM", "info nothing", "*ERROR*: unknown INFO item\n"},
        {"ROOT", "JUMP", "*SYNTAX ERROR*"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command(c.text, c.login), c.reply) << c.login << ": " << c.text;
    }
    EXPECT_EQ(command("info memory", "B@FIRM").rfind("Memory usage: ", 0), 0u);
    EXPECT_NE(command("INFO SYSTEM", "B@FIRM").find("Processor(s): "), std::string::npos);
    EXPECT_TRUE(wait_until([&] {
        return command("LIST").find("[SPARE]: SLAVE SUSPENDED") != std::string::npos;
    })) << "the suspended application never ended";

    // A slave killed from outside is restarted and serves again.
    const pid_t gavrel = gavrel_->pid();
    const pid_t ds_pid = child_of(gavrel, "ds.ini");
    ASSERT_GT(ds_pid, 0);
    ::kill(ds_pid, SIGKILL);
    EXPECT_TRUE(output_->wait("[WD] Process [DS] terminated (killed by signal 9)")) << output_->text();
    EXPECT_TRUE(output_->wait("Process [DS] terminated (killed by signal 9). Restarting...")) << output_->text();
    EXPECT_TRUE(wait_until([&] { return child_of(gavrel, "ds.ini") != 0; }));
    EXPECT_TRUE(ds.wait_online()) << ds.log();

    // The master's end shuts the site down in order: every application is asked by its exit event.
    const pid_t upstream = child_of(gavrel, "upstream.ini");
    ASSERT_GT(upstream, 0);
    ::kill(upstream, SIGTERM);
    EXPECT_EQ(gavrel_->wait_exit(60s), 0) << output_->text();
    const std::string out = output_->text();
    for (const char* line : {"[WD] Process [UPSTREAM] terminated (exit code 0)",
                             "[WD] Closing process [DS]: exit event set.",
                             "[WD] Closing process [Helper]: exit event set.", "[WD] Process [DS] closed",
                             "[WD] Process [Helper] closed"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("Terminating process"), std::string::npos) << out;
}

// Notifications run the alert command only from trusted senders, with every text as one literal
// argument; a fatal exit shuts the site down, a hung application is reported.
TEST_F(Watchdog, AlertsFatalExitAndHungPing) {
    const std::string fatal = file("fatal-now");
    std::ofstream(file("subject.ini")) << carrow_section() << "[APPLICATION]\nNAME=D@FIRM\nPASSWORD="
                                       << Site::password("D@FIRM") << "\n";
    write_watchdog("EXITTIMEOUT=2\nRESET_KEYS=1\nSLAVE=SUBJ\nSLAVE=STUBBORN\nSLAVE=FATAL\n",
                   app("SUBJ", std::string("\"") + SERVICE_SUBJECT + "\" subject.ini",
                       "CURRENTDIR=" + site_.dir() + "\nCOMMSERV=D@FIRM.subject\nPINGTIME=1\n") +
                       app("STUBBORN", wd_app("ignore")) +
                       app("FATAL", wd_app("exit-on " + fatal + " 13"), "HINT=call the operator\n"));
    start();
    ASSERT_TRUE(output_->wait("[WD] Process [FATAL] running")) << output_->text();

    login_recording(site_, "B@FIRM");
    const auto notify = [](const char* text) {
        CarrowRecord n;
        n.msg.code = 0x8700;
        CommServSetMsgToAddress(&n.msg, "E@FIRM.WatchDog");
        CommServMsgCompose(&n.msg, "c", text);
        CommServPostMsg(&n.msg);
    };
    notify("forged");
    EXPECT_TRUE(output_->wait("[WD] Notification from 'B@FIRM.tester' ignored")) << output_->text();
    CommServClose();

    const std::string hostile = "disk \"full\"; rm -rf /tmp/x $(touch " + file("pwned") + ")";
    login_recording(site_, "ROOT");
    notify(hostile.c_str());
    ASSERT_TRUE(wait_until([&] { return !read_file(file("alerts")).empty(); })) << output_->text();
    CommServClose();
    std::string literal = hostile;
    std::replace(literal.begin(), literal.end(), '"', '\'');
    std::string expected;
    for (const std::string& arg : {std::string(), std::string("128"), std::string("WATCHDOG"),
                                   std::string("ROOT.tester"), literal, std::string()}) {
        expected += arg + '\0';
    }
    EXPECT_EQ(read_file(file("alerts")), expected + "\n");
    EXPECT_FALSE(std::filesystem::exists(file("pwned")));
    EXPECT_NE(output_->text().find("[WD] " + hostile), std::string::npos);

    // A stopped service answers no ping: reported once as hung, and again when it answers.
    ASSERT_TRUE(wait_until([&] { return child_of(gavrel_->pid(), "subject.ini") != 0; }));
    const pid_t subject = child_of(gavrel_->pid(), "subject.ini");
    ASSERT_TRUE(output_->wait("subject: running"));
    ::kill(subject, SIGSTOP);
    EXPECT_TRUE(output_->wait("[WD] Ping: Process [SUBJ] hangs")) << output_->text();
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(file("alerts")), "PROCESS_HUNG") == 1; }));
    ::kill(subject, SIGCONT);
    EXPECT_TRUE(output_->wait("[WD] Ping: Process [SUBJ] answers again")) << output_->text();

    // An exit with 13: no restart, the others are asked to close and the stubborn one is
    // terminated after the exit time-out.
    std::ofstream(fatal) << "now\n";
    EXPECT_EQ(gavrel_->wait_exit(60s), 0) << output_->text();
    const std::string out = output_->text();
    for (const char* line : {"[WD] Process [FATAL] terminated (exit code 13)",
                             "[WD] Fatal error in process", "[WD] Closing process [STUBBORN]: SIGTERM sent.",
                             "[WD] Terminating processes on timeout",
                             "[WD] Terminating process [STUBBORN]...",
                             "[WD] Can't load Verba library for key reset"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("Process [FATAL] terminated (exitCode"), std::string::npos) << "restarted";
    EXPECT_EQ(count_of(read_file(file("alerts")), "FATAL"), 1u);
}

// With the shutdown window (drawn off-screen here) the operator is asked when the exit time-out
// passes; answered No, the watchdog waits on, and a shutdown after a master's end that took longer
// than the time-out is learnt into user.ini for the next start.
TEST_F(Watchdog, ALongerShutdownIsLearnt) {
    write_watchdog("GUI_MODE=1\nEXITTIMEOUT=1\nMASTER=M\nSLAVE=SLOW\n",
                   app("M", wd_app("exit-on " + file("master-ends") + " 0")) +
                       app("SLOW", wd_app("slow 4000")));
    const char* display = getenv("DISPLAY");
    const std::string saved_display = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    setenv("MERIDEL_BOX_SCRIPT", "no,no,no,no,no,no", 1);
    start();
    unsetenv("MERIDEL_BOX_SCRIPT");
    if (!saved_display.empty()) setenv("DISPLAY", saved_display.c_str(), 1);
    ASSERT_TRUE(output_->wait("[WD] Process [SLOW] running")) << output_->text();
    std::ofstream(file("master-ends")) << "now\n";
    EXPECT_EQ(gavrel_->wait_exit(60s), 0) << output_->text();
    EXPECT_NE(output_->text().find("[WD] Process [SLOW] closed"), std::string::npos)
        << "answered No, the watchdog waits for the application\n" << output_->text();
    const std::string user_ini = read_file(file("user.ini"));
    const size_t at = user_ini.find("EXITTIMEOUT=");
    ASSERT_NE(at, std::string::npos) << user_ini;
    EXPECT_GE(atoi(user_ini.c_str() + at + 12), 2) << user_ini;
}

// However the watchdog is stopped, an application that needs a moment to stop (longer than the
// watchdog's own short waits) gets it, up to the exit time-out, and is not terminated.
TEST_F(Watchdog, StopGrantsTheApplicationsTheExitTimeout) {
    write_watchdog("EXITTIMEOUT=30\nSLAVE=SLOW\n", app("SLOW", wd_app("slow 1000")));
    for (const char* how : {"SIGTERM", "SIGINT", "EXIT"}) {
        SCOPED_TRACE(how);
        output_.reset();
        gavrel_.reset();
        start();
        ASSERT_TRUE(output_->wait("[WD] Process [SLOW] running")) << output_->text();
        if (how == std::string("EXIT")) {
            // carrow-cmd ends with 3 for an answer that reports an error.
            const CommandRun refused = run_command(
                {CARROW_CMD, cmd_ini("ROOT"), "E@FIRM.WatchDog", "SUSPEND", "NOSUCH"});
            EXPECT_EQ(refused.code, 3) << refused.err;
            EXPECT_EQ(refused.out, "*ERROR*: no such application\n");
            EXPECT_EQ(command("EXIT"), "*OK*");
        } else {
            ::kill(gavrel_->pid(), how == std::string("SIGTERM") ? SIGTERM : SIGINT);
        }
        EXPECT_EQ(gavrel_->wait_exit(60s), 0) << output_->text();
        const std::string out = output_->text();
        EXPECT_NE(out.find("[WD] Process [SLOW] closed"), std::string::npos) << out;
        EXPECT_EQ(out.find("Terminating process"), std::string::npos) << out;
    }
}

// The gavrel processes working in folder (the successors of a RESTART belong to no test process).
std::vector<pid_t> gavrels_in(const std::string& folder) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::error_code error;
        const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
        if (error || cwd != folder) continue;
        if (read_file(entry.path() / "cmdline").rfind(GAVREL, 0) == 0) found.push_back(pid);
    }
    return found;
}

// True once the process has ended (gone, or a zombie nobody waits for).
bool ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// RESTART starts a new watchdog, which starts the applications only once the old watchdog has
// stopped its own: an application that needs a second to stop and holds a lock, as a data server
// holds its work folder, never runs twice at once, and the new watchdog supervises it.
TEST_F(Watchdog, RestartStartsTheApplicationsOnceTheOldOnesEnded) {
    write_watchdog("EXITTIMEOUT=30\nSLAVE=SLOW\n",
                   app("SLOW", wd_app("locked " + file("slow.lock") + " 1000")) +
                       app("LAUNCHER", std::string("\"") + GAVREL + "\" gavrel.ini",
                           "CURRENTDIR=" + site_.dir() + "\n"));
    start();
    ASSERT_TRUE(output_->wait("[WD] Process [SLOW] running")) << output_->text();
    EXPECT_EQ(command("RESTART"), "*OK*");
    EXPECT_EQ(gavrel_->wait_exit(60s), 0) << output_->text();
    std::vector<pid_t> successor;
    ASSERT_TRUE(wait_until([&] { return (successor = gavrels_in(site_.dir())).size() == 1; }))
        << output_->text();
    // The successor's output comes through the same pipe.
    ASSERT_TRUE(output_->wait("[WD] Process [SLOW] running", 2)) << output_->text();
    const bool answered = wait_until([&] { return command("LIST").find("SLOW") != std::string::npos; });
    EXPECT_TRUE(answered) << output_->text();
    EXPECT_EQ(command("EXIT"), "*OK*") << output_->text();
    if (!wait_until([&] { return ended(successor[0]); })) ::kill(successor[0], SIGKILL);
    const std::string out = output_->text();
    EXPECT_EQ(count_of(out, "[WD] Process [SLOW] closed"), 2u) << out;
    EXPECT_EQ(out.find("Fatal error in process"), std::string::npos) << out;
    EXPECT_EQ(out.find("Terminating process"), std::string::npos) << out;
}

// The reason goes to the log (standard output here) and to standard error.
TEST_F(Watchdog, RefusesWhatItCannotStartAndSaysWhy) {
    std::string too_many = "EXITTIMEOUT=2\n";
    for (int i = 0; i < 63; ++i)
        too_many += "SLAVE=APP" + std::to_string(i) + "\n";
    const struct {
        std::string header, lines, sections, text;
    } cases[] = {
        {"WATCHDOG", too_many, app("APP0", wd_app("ignore")), "More than 62 applications"},
        {"WATCHDOG", "MASTER=APP\nSLAVE=BROKER\n", app("APP", wd_app("ignore"), "EXITEVENT=1\n"),
         "Cannot create process: no COMMANDLINE in section [BROKER] of gavrel.ini"},
        {"WATCHDGO", "MASTER=APP\n", app("APP", wd_app("ignore")),
         "no section [WATCHDOG] in gavrel.ini: nothing to supervise"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_watchdog(c.lines, c.sections, c.header);
        const CommandRun run = run_command({GAVREL, "gavrel.ini"}, in_folder(site_.dir()));
        EXPECT_EQ(run.code, 13) << run.out << run.err;
        EXPECT_NE(run.out.find("[WD] " + c.text), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("gavrel: " + c.text), std::string::npos) << run.err;
    }
}

// A master's end stops the watchdog with the master's outcome, so that a restart on failure
// above the watchdog restarts the site: 0 after 0, the master's own code after a failure (the
// fatal 13 too), 128 + the signal when it was killed.
TEST_F(Watchdog, EndsWithItsMastersFailure) {
    const struct {
        const char* args;
        bool killed;
        int exit_code;
    } cases[] = {{"exit 0 0", false, 0},
                 {"exit 3 0", false, 3},
                 {"exit 13 0", false, 13},
                 {"ignore", true, 128 + SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        output_.reset();  // its reader stops before the program's pipes go
        gavrel_.reset();
        write_watchdog("EXITTIMEOUT=2\nMASTER=M\n", app("M", wd_app(c.args)));
        start();
        if (c.killed) {
            pid_t master = 0;
            ASSERT_TRUE(wait_until([&] { return (master = child_of(gavrel_->pid(), "ignore")) != 0; }))
                << output_->text();
            ::kill(master, SIGKILL);
        }
        EXPECT_EQ(gavrel_->wait_exit(60s), c.exit_code) << output_->text();
    }
}

// The service wrapper runs the watchdog as its program: a stop reaches the watchdog through its
// exit event, and the watchdog stops its applications in order.
TEST_F(Watchdog, RunsUnderTheServiceWrapper) {
    write_watchdog("EXITTIMEOUT=5\nSLAVE=APP\n",
                   app("APP", wd_app("honour " + file("app")), "EXITEVENT=1\n"));
    std::filesystem::copy_file(WARDLE, file("wardle"));
    std::filesystem::permissions(file("wardle"), std::filesystem::perms::owner_all);
    std::ofstream(file("wardle.INI")) << "[OPTIONS]\nLOGFILE=" << file("wardle.log")
                                      << "\n[START]\nCOMMANDLINE=\"" << GAVREL
                                      << "\" gavrel.ini\nCURRENTDIR=" << site_.dir() << "\n";
    Child wardle({file("wardle"), "-debug"}, site_.dir());
    ASSERT_TRUE(wait_until([&] { return !read_file(file("app")).empty(); }))
        << read_file(file("wardle.log"));
    ::kill(wardle.pid(), SIGINT);
    EXPECT_EQ(wardle.wait_exit(60s), 0);
    const std::string log = read_file(file("wardle.log"));
    EXPECT_NE(log.find("Generating KVXExitEvent..."), std::string::npos) << log;
    EXPECT_EQ(log.find("Terminating process..."), std::string::npos) << "the watchdog ended in time";
}

TEST(WatchdogInfo, VersionListsThePlainFilesOfTheFolder) {
    TempDir dir;
    const std::string old = std::filesystem::current_path();
    std::ofstream(dir.path("exactly16chars.x")) << "0123456789";
    std::ofstream(dir.path("Beta")) << "";
    std::ofstream(dir.path("a~b")) << "x";
    std::ofstream(dir.path(".hidden")) << "x";
    std::ofstream(dir.path("readonly")) << "x";
    std::filesystem::permissions(dir.path("readonly"), std::filesystem::perms::owner_read);
    std::filesystem::create_directory(dir.path("folder"));
    std::filesystem::current_path(dir.dir());
    std::string report;
    ASSERT_TRUE(wd_info("version", &report));
    std::filesystem::current_path(old);
    std::istringstream lines(report);
    std::string first, second, more;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, more)) << report;
    EXPECT_EQ(first.substr(0, 27), "Beta                     0 ") << report;
    EXPECT_EQ(second.substr(0, 27), "exactly16chars.x        10 ") << "no blank after 16 characters";
    EXPECT_FALSE(wd_info("DISK", &report));
}

}  // namespace
