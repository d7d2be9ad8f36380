// The data server's command line as an operator meets it: the words that only print, unknown
// switches, an absolute INI path, failures to start on standard error (each saying once that the
// data server stops), a database without its tables, the work folder's lock, a log file or a
// driver settings folder that cannot be written, and fatal signals. Each case runs the real
// program.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/service/credentials.h"
#include "common/service/machine_key.h"
#include "server/ds/command_line.h"
#include "server/ds/tests/ds_fixture.h"
#include "testing/notify_socket.h"
#include "testing/run_command.h"
#include "testing/store_env.h"
#include "testing/temp_dir.h"

namespace {

using namespace ds_testing;

// A batch job's INI file: the tables in memory, [options] with the lines given (no log file
// unless they name one), then further sections.
std::string write_ini(const TempDir& dir, const std::string& options = "",
                      const std::string& sections = "") {
    return dir.write("ds.ini", "[options]\nconsole=-1\n" + options +
                                   "[repl]\nmode=master\nchildren=\n" + sections);
}

struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program; "@INI" is the test folder's ds.ini
    std::string options;            // lines of [options] in ds.ini
    int code;
    bool on_stdout;  // where text is expected: standard output, else standard error
    std::string text;
};

TEST(CommandLine, WordsSwitchesPathsAndStartFailures) {
    const Case cases[] = {
        {"help", {"--help"}, "", 0, true, "usage: meridel [INIFILE]"},
        {"short help", {"-h"}, "", 0, true, "usage: meridel [INIFILE]"},
        {"version", {"--version"}, "", 0, true, "meridel 1.0.0 (tables schema 80)\n"},
        {"one-dash word", {"-help"}, "", 2, false, "meridel: unknown switch '-help'\nusage:"},
        {"unknown slash switch",
         {"/bogus", "@INI"},
         "",
         2,
         false,
         "meridel: unknown switch '/bogus'\nusage:"},
        {"switch with more letters",
         {"/createdbx", "@INI"},
         "",
         2,
         false,
         "meridel: unknown switch '/createdbx'"},
        {"absolute INI path with a batch switch", {"/createdb", "@INI"}, "", 0, false, ""},
        {"missing absolute INI path",
         {"/nonexistent/meridel/ds.ini"},
         "",
         13,
         false,
         "meridel: cannot read the INI file /nonexistent/meridel/ds.ini: cannot open file "
         "'/nonexistent/meridel/ds.ini': No such file or directory\n"
         "meridel stops: Error in nt_qserv("},
        {"log folder missing",
         {"/createdb", "@INI"},
         "logfile=/nonexistent/logs/ds.log\n",
         0,
         false,
         "meridel: cannot open the log file /nonexistent/logs/ds.log: No such file or "
         "directory\n"},
        {"log disk full",
         {"/createdb", "@INI"},
         "logfile=/dev/full\nlogfiledepth=1\n",
         0,
         false,
         "meridel: cannot write the log file /dev/full: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("meridel-cli");
        const std::string ini = write_ini(dir, c.options);
        std::vector<std::string> argv{MERIDEL};
        for (const std::string& a : c.args)
            argv.push_back(a == "@INI" ? ini : a);
        const CommandRun run = run_command(argv, in_folder(dir.dir()));
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        const std::string& stream = c.on_stdout ? run.out : run.err;
        if (c.text.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(stream.find(c.text), std::string::npos) << stream;
            // Once, even when every line fails.
            EXPECT_EQ(count_of(stream, c.text), 1u) << stream;
        }
    }
}

// A failed start says on standard error what in the INI file is wrong, and leaves no lock file.
TEST(CommandLine, StartFailuresNameWhatIsWrongAndRemoveTheLock) {
    // The SQLite sample's sections with one key misspelt.
    const auto sqlite_with = [](const std::string& key, const std::string& typo) {
        std::string ini = test_config_text("sqlite.ini");
        const size_t at = ini.find("\n" + key + "=");
        EXPECT_NE(at, std::string::npos) << key;
        return "[repl]\nmode=master\nchildren=\n" + ini.replace(at + 1, key.size(), typo);
    };
    const struct {
        const char* name;
        std::string ini, text;
    } cases[] = {
        {"a misspelt mode", "[repl]\nmdoe=master\nchildren=\n",
         "meridel: the INI file ds.ini lacks the required key 'mode' of section [repl]\n"},
        {"a misspelt children", "[repl]\nmode=master\nchildern=\n",
         "meridel: the INI file ds.ini lacks the required key 'children' of section [repl]\n"},
        {"a misspelt select_cursor", sqlite_with("select_cursor", "select_cursr"),
         "meridel: the INI file ds.ini lacks the required key 'select_cursor' of section "
         "[db/driver]\n"},
        {"a misspelt left_bracket", sqlite_with("left_bracket", "left_brackt"),
         "meridel: the INI file ds.ini lacks the required key 'left_bracket' of section "
         "[db/driver]\n"},
        {"a duplicated section", "[repl]\nmode=master\nchildren=\n[trace]\n[trace]\n",
         "meridel: cannot read the INI file ds.ini: section 'trace' in file 'ds.ini' is already "
         "present in file 'ds.ini'\n"},
        {"a missing INI file", "",
         "meridel: cannot read the INI file ds.ini: cannot open file "
         "'ds.ini': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("meridel-start");
        if (!c.ini.empty()) dir.write("ds.ini", "[options]\nconsole=-1\n" + c.ini);
        // The batch job reads [repl] without the network; the service fails on the file first.
        for (const char* job : {"/createdb", ""}) {
            if (!*job && !c.ini.empty()) continue;
            std::vector<std::string> argv{MERIDEL, "ds.ini"};
            if (*job) argv.insert(argv.begin() + 1, job);
            const CommandRun run = run_command(argv, in_folder(dir.dir()));
            EXPECT_EQ(run.code, 13) << job << run.err;
            EXPECT_NE(run.err.find(c.text), std::string::npos) << job << run.err;
            EXPECT_EQ(count_of(run.err, "meridel stops: "), 1u) << job << run.err;
            EXPECT_EQ(count_of(run.err, ": exit code 13\n"), 1u) << job << run.err;
            EXPECT_EQ(dir.read("meridel.lock"), "<missing>") << job;
        }
    }
}

// A SQLite database in a folder the data server cannot write (SQLite keeps the -wal and -shm
// files beside the database): the start fails naming the database and its folder, whether the
// file is not there yet or was made earlier. Root writes anywhere, so as root the data server
// runs as the user nobody.
TEST(CommandLine, ADatabaseInAFolderItCannotWriteIsNamed) {
    TempDir dir("meridel-readonly");
    ASSERT_EQ(0, chmod(dir.dir().c_str(), 0777));
    ASSERT_EQ(0, mkdir(dir.path("db").c_str(), 0777));
    ASSERT_EQ(0, chmod(dir.path("db").c_str(), 0777));
    std::string sections = test_config_text("sqlite.ini");
    const std::string sample = "Database=meridel.db";
    ASSERT_NE(sections.find(sample), std::string::npos) << sections;
    sections.replace(sections.find(sample), sample.size(), "Database=db/meridel.db");
    ASSERT_EQ(0, chmod(write_ini(dir, "", sections).c_str(), 0644));
    std::vector<std::string> argv{MERIDEL, "/createdb", "ds.ini"};
    if (geteuid() == 0)
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const std::string expected = "meridel: cannot open the SQLite database " +
                                 dir.path("db/meridel.db") + ": its folder " + dir.path("db") +
                                 " must be writable (Permission denied): the database's -wal and "
                                 "-shm files live beside it\n";
    for (const bool made : {false, true}) {
        SCOPED_TRACE(made ? "made earlier" : "not there yet");
        if (made) {
            ASSERT_EQ(0, chmod(dir.path("db").c_str(), 0777));
            const CommandRun create = run_command(argv, in_folder(dir.dir()));
            ASSERT_EQ(0, create.code) << create.err;
        }
        ASSERT_EQ(0, chmod(dir.path("db").c_str(), 0555));
        const CommandRun run = run_command(argv, in_folder(dir.dir()));
        EXPECT_EQ(13, run.code) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(expected)) << run.err;
    }
}

// The sample SQLite configuration on the database file meridel.db in dir, with a log file.
std::string write_sqlite_ini(const TempDir& dir) {
    std::string sections = test_config_text("sqlite.ini");
    const std::string sample = "Database=meridel.db";
    sections.replace(sections.find(sample), sample.size(), "Database=" + dir.path("meridel.db"));
    return write_ini(dir, "logfile=ds.log\n", sections);
}

// A database whose tables were never made (a new file, or one that replaced a removed database):
// the job that opens the tables ends with 13, saying in its log and on standard error that the
// tables are not made and how to make them.
TEST(CommandLine, ADatabaseWithoutTheTablesNamesCreatedb) {
    TempDir dir("meridel-no-tables");
    write_sqlite_ini(dir);
    const CommandRun run =
        run_command({MERIDEL, "/exportfile=tables.exp", "ds.ini"}, in_folder(dir.dir()));
    EXPECT_EQ(run.code, 13) << run.err;
    const std::string log = dir.read("ds.log");
    for (const char* text :
         {"the tables are not made in the database (no ", "): 'meridel /createdb' makes them\n"}) {
        EXPECT_EQ(count_of(run.err, text), 1u) << run.err;
        EXPECT_EQ(count_of(log, text), 1u) << log;
    }
    EXPECT_EQ(count_of(run.err, "meridel: the tables are not made"), 1u) << run.err;
}

// The data server's own driver settings folder cannot be written: the start goes on with the
// system's settings and says so in its log and on standard error, leaving no part of a settings
// file behind; the folder missing, a file in its place, or the settings file a folder.
TEST(CommandLine, ADriverSettingsFolderItCannotWriteIsSaidAndLeftClean) {
    const struct {
        const char* name;
        std::function<void(const TempDir&)> spoil;
    } cases[] = {
        {"a file in the folder's place", [](const TempDir& d) { d.write("odbc", "a file\n"); }},
        {"the settings file a folder",
         [](const TempDir& d) { fs::create_directories(d.path("odbc/odbcinst.ini/x")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("meridel-odbc");
        write_sqlite_ini(dir);
        c.spoil(dir);
        const CommandRun run = run_command({MERIDEL, "/createdb", "ds.ini"}, in_folder(dir.dir()));
        EXPECT_EQ(run.code, 0) << run.err;
        const std::string text = "the database drivers log as the system sets them: ";
        EXPECT_EQ(count_of(run.err, "meridel: " + text), 1u) << run.err;
        EXPECT_EQ(count_of(dir.read("ds.log"), text), 1u) << dir.read("ds.log");
        EXPECT_FALSE(fs::exists(dir.path("odbc/odbcinst.ini.new")));
    }
}

TEST(CommandLine, LockedFolderNamesTheHolder) {
    TempDir dir("meridel-lock");
    const std::string ini = write_ini(dir, "logfile=ds.log\n");
    dir.write("ds.log", "the first data server's log\n");
    const int fd = open(dir.path("meridel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_GT(write(fd, "4242\n", 5), 0);

    const CommandRun run = run_command({MERIDEL, "/createdb", "ds.ini"}, in_folder(dir.dir()));
    EXPECT_EQ(run.code, 13);
    EXPECT_EQ(run.err, "meridel: another data server (pid 4242) works in this folder (" +
                           dir.path("meridel.lock") + ")\n");
    EXPECT_EQ(dir.read("ds.log"), "the first data server's log\n") << "the log is left alone";
    close(fd);

    // Free again: the job runs, and its clean end removes the lock file.
    EXPECT_EQ(run_command({MERIDEL, "/createdb", "ds.ini"}, in_folder(dir.dir())).code, 0);
    EXPECT_EQ(dir.read("meridel.lock"), "<missing>");
}

// A stored password made on another machine (or before this one changed) no longer decodes.
TEST(CommandLine, UndecodablePasswordNamesTheFix) {
    TempDir dir("meridel-pwd");
    char stored[STORED_FORM_SIZE] = "", plain[COMMSERVID_TEXT];
    for (uint32_t word = 1;
         stored[0] == '\0' || DecodeStoredPassword(plain, stored, GetMachineKey()); ++word)
        ASSERT_TRUE(EncodeStoredPassword(stored, "secret", word, GetMachineKey() ^ 0x5A5A));
    const std::string ini =
        write_ini(dir, "", std::string("[APPLICATION]\nNAME=A\nPASSWORD=") + stored + "\n");
    const CommandRun run = run_command({MERIDEL, ini}, in_folder(dir.dir()));
    EXPECT_EQ(run.code, 13);
    EXPECT_EQ(run.err, "meridel stops: the stored PASSWORD of [APPLICATION] in " + ini +
                           " does not decode on this machine (stored on another machine, or "
                           "before this one changed): store it again with kvxpwd " +
                           ini + " PASSWORD: exit code 13\n");
}

// A second data server on a running one's folder is refused before it touches anything.
TEST_F(DataServer, SecondOneInTheSameFolderIsRefused) {
    auto first = start({ds_ini()});
    login();
    await_service();
    const CommandRun second = run_command({MERIDEL, ds_ini()}, in_folder(folder()));
    EXPECT_EQ(second.code, 13);
    EXPECT_EQ(second.err, "meridel: another data server (pid " + std::to_string(first->pid()) +
                              ") works in this folder (" + folder() + "/meridel.lock)\n");
    EXPECT_FALSE(fs::exists(log_path() + ".1")) << "the first one's log was rotated away";
    EXPECT_EQ(stop(*first), 0);
}

// A second data server on the running one's address, from another folder, is refused before it
// does anything: exit 13 and a line naming the address on standard error and in its log. One
// that was killed holds nothing: the other folder's data server starts after it.
TEST_F(DataServer, SecondOneOnTheSameAddressIsRefused) {
    const std::string ini = ds_ini();
    auto first = start({ini});
    login();
    await_service();
    TempDir other("meridel-address");
    std::string text = read_file(ini);
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"directory = site.dir",
                                              "directory = " + folder() + "/site.dir"},
          {"logfile=" + log_path(), "logfile=" + other.path("ds.log")}}) {
        text.replace(text.find(from), from.size(), to);
    }
    const std::string other_ini = other.write("ds.ini", text);
    const std::string line = "meridel stops: another data server holds the address " +
                             std::string(kDs) +
                             " (in another folder or on another machine): this one does not "
                             "start: exit code 13\n";
    const CommandRun second = run_command({MERIDEL, other_ini}, in_folder(other.dir()));
    EXPECT_EQ(second.code, 13);
    EXPECT_EQ(count_of(second.err, line), 1u) << second.err;
    const std::string other_log = read_file(other.path("ds.log"));
    EXPECT_EQ(count_of(other_log, line), 1u) << other_log;
    EXPECT_EQ(other_log.find("QService starting"), std::string::npos) << other_log;
    EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "hello"),
              "ds: unknown command 'hello'")
        << "the first one goes on";

    ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
    first->wait_exit();
    const std::string other_log_path = other.path("ds.log");
    Child again({MERIDEL, other_ini}, other.dir());
    ASSERT_TRUE(wait_until([&] {
        return send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "hello") ==
               "ds: unknown command 'hello'";
    })) << read_file(other_log_path);
    EXPECT_EQ(stop(again), 0);
}

// A data server started while its messaging server is down waits for it, saying so with the
// server's address (in its log and to the service manager), and serves once it is up, reporting
// itself ready then; stopped while it waits, it ends in order. It tries again at least every 2 s
// and extends the service manager's start time-out by each wait, keeping the default 90 s for
// the rest of the start.
TEST_F(DataServer, StartedBeforeTheMessagingServerWaitsForIt) {
    site_.stop_server();
    const std::string waiting =
        "CService: no messaging server answers yet (cannot reach the network at ";
    {
        auto ds = start({ds_ini()});
        ASSERT_TRUE(log_has(waiting + site_.url())) << read_file(log_path());
        ASSERT_EQ(kill(ds->pid(), SIGTERM), 0);
        EXPECT_EQ(ds->wait_exit(), 0) << read_file(log_path());
    }
    const std::string notify = folder() + "/notify";
    Datagrams manager(notify);
    setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    auto ds = start({ds_ini()});
    unsetenv("NOTIFY_SOCKET");
    const std::string extend = "EXTEND_TIMEOUT_USEC=";
    EXPECT_EQ(manager.next(), "STATUS=waiting for the messaging network\n" + extend + "91000000");
    for (int wait = 2; wait <= 3; ++wait)
        EXPECT_EQ(manager.next(), extend + "92000000") << "wait " << wait;
    site_.start_server();
    std::string datagram;
    while ((datagram = manager.next()).rfind(extend, 0) == 0) {
    }
    EXPECT_EQ(datagram, "READY=1\nSTATUS=running");
    login();
    await_service();
    EXPECT_TRUE(log_has("CService: the messaging network answers: logged in"));
    EXPECT_EQ(stop(*ds), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

// A fatal signal, sent to a data server that waits for its messaging server, says which in the
// log and on standard error, once, and then ends the process as it would have without the line:
// by the signal, or in a sanitized build where the sanitizer handles it, by the sanitizer's own
// end after its report.
TEST_F(DataServer, AFatalSignalSaysWhichAndEndsTheProcessByIt) {
    site_.stop_server();
    const std::string ini = ds_ini();
    const struct {
        int number;
        const char* line;
        bool sanitizer_handles;  // the sanitizer's own handler stays on, where it has one
    } cases[] = {
        {SIGSEGV, "meridel stops: the fatal signal SIGSEGV (invalid memory access)\n", false},
        {SIGBUS, "meridel stops: the fatal signal SIGBUS (bus error)\n", false},
        {SIGFPE, "meridel stops: the fatal signal SIGFPE (arithmetic error)\n", false},
        {SIGILL, "meridel stops: the fatal signal SIGILL (illegal instruction)\n", false},
        {SIGABRT, "meridel stops: the fatal signal SIGABRT (abort)\n", false},
        {SIGBUS, "meridel stops: the fatal signal SIGBUS (bus error)\n", true},
    };
#if defined(__SANITIZE_ADDRESS__)
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    for (const auto& c : cases) {
        if (c.sanitizer_handles && !sanitized) continue;
        SCOPED_TRACE(c.line);
        fs::remove(log_path());
        // Standard error into a file; no core file; the sanitizer's handlers off unless the case
        // keeps them.
        const std::string asan =
            c.sanitizer_handles ? "" : ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
        Child ds({"/bin/sh", "-c",
                  "ulimit -c 0; ASAN_OPTIONS=\"$ASAN_OPTIONS" + asan +
                      "\" exec \"$0\" \"$1\" 2>stderr.txt",
                  MERIDEL, ini},
                 folder());
        ASSERT_TRUE(log_has("CService: no messaging server answers yet")) << read_file(log_path());
        ASSERT_EQ(kill(ds.pid(), c.number), 0);
        const int status = ds.wait_status();
        const std::string err = read_file(folder() + "/stderr.txt");
        if (c.sanitizer_handles) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n" << err;
            const size_t line = err.find(c.line);
            EXPECT_LT(line, err.find("AddressSanitizer")) << err;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.number) << status << "\n"
                                                                             << err;
        }
        EXPECT_EQ(count_of(err, c.line), 1u) << err;
        EXPECT_EQ(log_count(c.line), 1u) << read_file(log_path());
    }
}

// A log path that is a FIFO nobody reads does not hold the start: the data server says so once
// on standard error, serves without the file and stops at SIGTERM.
TEST_F(DataServer, LogFifoWithoutReaderIsPassedOver) {
    ASSERT_EQ(mkfifo(log_path().c_str(), 0600), 0);
    const std::string err = folder() + "/meridel.err";
    const std::string ini = ds_ini();
    Child ds({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", MERIDEL, ini, err}, folder());
    login();
    ASSERT_TRUE(wait_until([&] {
        return send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "hello") ==
               "ds: unknown command 'hello'";
    })) << read_file(err);
    ASSERT_EQ(kill(ds.pid(), SIGTERM), 0);
    EXPECT_EQ(ds.wait_exit(), 0);
    const std::string text =
        "meridel: cannot open the log file " + log_path() + ": no process reads it\n";
    EXPECT_EQ(count_of(read_file(err), text), 1u) << read_file(err);
}

// True when the process holds SIGTERM blocked (its SigBlk mask in /proc).
bool holds_sigterm(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigBlk:\t");
    return at != std::string::npos &&
           (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
}

// A stop signal at any moment of the start stops the data server in order (exit code 0) instead
// of ending it by the signal: from the program's first code, which holds the stop signals until
// the service's handler takes them. Before that only the loader (and a sanitizer's runtime) run,
// which no code of the program can answer for. The points are counted from that first code.
TEST_F(DataServer, StopSignalEarlyInTheStartStopsInOrder) {
    const std::string ini = ds_ini();
    for (const int after_us : {0, 200, 1000, 3000, 10000, 30000, 100000}) {
        SCOPED_TRACE(after_us);
        auto ds = start({ini});
        // Watched closely (wait_until's few milliseconds are too coarse): the first points fall
        // into the program's first milliseconds, which load may delay by seconds.
        const auto end = std::chrono::steady_clock::now() + kTestWait;
        bool held;
        while (!(held = holds_sigterm(ds->pid())) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_TRUE(held) << "the program never held SIGTERM\n" << read_file(log_path());
        std::this_thread::sleep_for(std::chrono::microseconds(after_us));
        ASSERT_EQ(kill(ds->pid(), SIGTERM), 0);
        EXPECT_EQ(ds->wait_exit(), 0) << read_file(log_path());
    }
}

// A login the site refuses ends the start with 13 and says the stop line, why, in the log and on
// standard error.
TEST_F(DataServer, FailedLoginSaysWhyOnStandardError) {
    std::string ini = ds_ini();
    std::string text = read_file(ini);
    text.replace(text.find("PASSWORD=pw-A@FIRM"), 18, "PASSWORD=wrong");
    std::ofstream(ini) << text;
    const CommandRun run = run_command({MERIDEL, ini}, in_folder(folder()));
    EXPECT_EQ(run.code, 13);
    EXPECT_EQ(run.err.rfind("meridel stops: cannot log in: ", 0), 0u) << run.err;
    EXPECT_EQ(count_of(run.err, ": exit code 13\n"), 1u) << run.err;
    const std::string log = read_file(log_path());
    EXPECT_NE(log.find("Error in CommServIdentify:"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "meridel stops: cannot log in: "), 1u) << log;
}

// carrow-cmd's exit code follows the answer: 0 for an answer, 3 for a refusal or an unknown
// command, 1 without an INI file.
TEST_F(DataServer, CommandToolExitCodes) {
    auto ds = start({ds_ini()});
    login();
    await_service();
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {{site_.ini(), kDs, "conn", "list"}, 0, "ds: online connections: 0\n", ""},
        {{site_.ini(), kDs, "hello"}, 3, "ds: unknown command 'hello'\n", ""},
        {{site_.ini(), kDs, "repl", "start"}, 3, "'start' command is not allowed\n", ""},
        {{folder() + "/missing.ini", kDs, "help"},
         1,
         "",
         "carrow-cmd: cannot read the INI file " + folder() +
             "/missing.ini: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{CARROW_CMD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandRun run = run_command(argv);
        EXPECT_EQ(run.code, c.code) << testing::PrintToString(c.args) << run.err;
        EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(run.err, c.err) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(stop(*ds), 0);
}

}  // namespace
