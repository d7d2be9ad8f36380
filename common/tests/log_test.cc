/*
 * Checks what the log writes to standard output, to its file and to the file for critical events.
 * A test writes an INI file, loads it, logs under a clock it sets itself, and compares the
 * captured output and the files with exact texts. The log and the INI tree are state of the whole
 * process, so a test that needs other settings or a new start resets both before loading again.
 * Rotation, daily files, the choice of outputs and writing from several threads are covered this
 * way.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ini.h"
#include "testing/log_env.h"
#include "testing/rc.h"

namespace {

class LogTest : public LogEnv {
  protected:
    // Loads an INI file whose [options] hold the given lines.
    void load_options(const std::string& options) {
        // INI_QUIET keeps the warnings about missing items out of the captured output. A failed
        // ASSERT here returns from this helper only, and the calling test goes on.
        const std::string ini = write("log.ini", "[options]\n" + options);
        ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    }
    // A process start: the log and the INI tree start again from the same file.
    void restart() {
        // Needs an earlier load_options, which wrote log.ini. The reset must also forget the last
        // stamp: the clock stands still, yet the tests expect a stamp line after each start.
        ini_cleanup();
        log_reset_for_test();
        ASSERT_RC_OK(ini_startup(path("log.ini").c_str(), INI_QUIET));
    }
};

TEST_F(LogTest, BeforeTheIniIsLoadedOnlyStandardOutput) {
    // Without settings the line goes out bare, with no stamp line before it.
    EXPECT_EQ("early 1\n", capture([] { log_printf("early %d\n", 1); }));
    load_options("console=-1\nlogfile=" + path("ds.log") + "\n");
    // There is no reset between the two lines: one logged early must not fix the settings, so the
    // file and console=-1 apply as soon as the INI is loaded.
    EXPECT_EQ("", capture([] { log_printf("late\n"); }));
    EXPECT_EQ("\n07 Mar 2008 14:05:09\nlate\n", read("ds.log"));
}

TEST_F(LogTest, StampLineWhenTheTimeChanges) {
    // A stamp line appears when its printed text would change. Without milliseconds, b at .579 is
    // still the same second and gets none. With them the time is cut to hundredths, so 579 prints
    // as .570 and b gets its own.
    const struct {
        std::string options, expected;
    } cases[] = {
        {"", "\n07 Mar 2008 14:05:09\na\nb\nc\n\n07 Mar 2008 14:05:10\nd\n"},
        {"printmilliseconds=1\n",
         "\n07 Mar 2008 14:05:09.120\na\n\n07 Mar 2008 14:05:09.570\nb\nc\n"
         "\n07 Mar 2008 14:05:10.000\nd\n"},
    };
    for (const auto& c : cases) {
        log_reset_for_test();
        ini_cleanup();
        load_options(c.options);
        EXPECT_EQ(c.expected, capture([] {
                      set_clock(2008, 3, 7, 14, 5, 9, 120);
                      log_printf("a\n");
                      set_clock(2008, 3, 7, 14, 5, 9, 579);
                      log_printf("b\n");
                      set_clock(2008, 3, 7, 14, 5, 9, 999);
                      // The time has moved to .999, which log_printf would stamp in the
                      // milliseconds case; log_print with 0 leaves the stamp out.
                      log_print(0, "c\n");  // no stamp asked for
                      set_clock(2008, 3, 7, 14, 5, 10, 0);
                      log_printf("d\n");
                  }))
            << c.options;
    }
}

// The console copy is off when the setting is negative; without the setting, it is off when a log
// file takes the lines and standard output is the journal (systemd names the journal's stream in
// $JOURNAL_STREAM; here the capture file plays it), so that a service does not log twice.
TEST_F(LogTest, ConsoleCopyOffWhenNegativeOrUnsetBesideALogFileUnderTheJournal) {
    const std::string file = "logfile=" + path("ds.log") + "\n";
    const struct {
        std::string options;
        bool journal, on;
    } cases[] = {
        {"console=1\n", false, true},
        {"console=0\n", false, true},
        {"console=-1\n", false, false},
        {"", false, true},
        {"", true, true},
        {file, false, true},
        {file, true, false},
        {file + "console=0\n", true, true},
        {file + "console=-1\n", false, false},
    };
    for (const auto& c : cases) {
        log_reset_for_test();
        ini_cleanup();
        load_options(c.options);
        const std::string out = capture([&] {
            // Must run inside the capture, since only there is standard output the capture file.
            // The journal is recognised by the pair device:inode in $JOURNAL_STREAM.
            struct stat st;
            ASSERT_EQ(0, fstat(STDOUT_FILENO, &st));
            const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            if (c.journal) setenv("JOURNAL_STREAM", stream.c_str(), 1);
            log_printf("line\n");
            // The environment outlives this case, so a value left behind could affect the next
            // one.
            unsetenv("JOURNAL_STREAM");
        });
        EXPECT_EQ(c.on ? "\n07 Mar 2008 14:05:09\nline\n" : "", out) << c.options << c.journal;
    }
}

TEST_F(LogTest, MissingSettingsTakeDefaultsWithWarnings) {
    const std::string ini = write("log.ini", "[options]\n");
    // Flag 0 instead of INI_QUIET lets the warnings through. They fall inside the capture, so the
    // settings are looked up at the first log line and not while the INI loads. The expected text
    // fixes the order of the lookups, and a new setting adds a line to it.
    ASSERT_RC_OK(ini_startup(ini.c_str(), 0));
    EXPECT_EQ(
        "ini: warning - item 'logfile' in section 'options' not found\n"
        "ini: warning - item 'logfileperday' in section 'options' not found\n"
        "ini: warning - item 'console' in section 'options' not found\n"
        "ini: warning - item 'printmilliseconds' in section 'options' not found\n"
        "ini: warning - item 'logfiledepth' in section 'options' not found\n"
        "\n07 Mar 2008 14:05:09\nline\n",
        capture([] { log_printf("line\n"); }));
}

TEST_F(LogTest, RotationOverSeveralStarts) {
    load_options("console=-1\nlogfile=" + path("ds.log") + "\n");
    log_printf("start 1\n");
    // Each start moves ds.log to .1 and .1 to .2 before it writes. At the default depth three
    // files remain, so after the fourth start the lines of start 1 are gone.
    for (int start = 2; start <= 4; ++start) {
        restart();
        log_printf("start %d\n", start);
    }
    EXPECT_EQ("\n07 Mar 2008 14:05:09\nstart 4\n", read("ds.log"));
    EXPECT_EQ("\n07 Mar 2008 14:05:09\nstart 3\n", read("ds.log.1"));
    EXPECT_EQ("\n07 Mar 2008 14:05:09\nstart 2\n", read("ds.log.2"));
    EXPECT_EQ("<missing>", read("ds.log.3"));
}

// The rotation at the default depth renames only regular files: a FIFO or a symbolic link named as
// the log file stays where it is and the log is appended through it.
TEST_F(LogTest, RotationLeavesFifosAndSymlinksInPlace) {
    // The reader below is opened with O_NONBLOCK, so it does not wait for a writer either.
    ASSERT_EQ(0, mkfifo(path("fifo.log").c_str(), 0600));
    // A reader, so the log's open for writing does not wait.
    const int reader = open(path("fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    write("target.log", "before\n");
    std::filesystem::create_symlink(path("target.log"), path("link.log"));

    for (const char* name : {"fifo.log", "link.log"}) {
        for (int start = 1; start <= 2; ++start) {
            log_reset_for_test();
            ini_cleanup();
            load_options("console=-1\nlogfile=" + path(name) + "\n");
            log_printf("%s start %d\n", name, start);
        }
        // symlink_status looks at the name itself and does not follow a link, so a renamed link
        // would be noticed too.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path(name) + ".1")))
            << name;
    }
    log_reset_for_test();
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(path("fifo.log"))));
    char buf[256] = {};
    // The pipe keeps its data while the reader is open, so one read returns the lines of both
    // starts. The buffer's last byte stays zero, and a failed read gives an empty text below.
    const ssize_t n = ::read(reader, buf, sizeof buf - 1);
    close(reader);
    EXPECT_EQ(
        "\n07 Mar 2008 14:05:09\nfifo.log start 1\n\n07 Mar 2008 14:05:09\nfifo.log start 2\n",
        std::string(buf, n > 0 ? n : 0));
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.log")));
    EXPECT_EQ(
        "before\n\n07 Mar 2008 14:05:09\nlink.log start 1\n"
        "\n07 Mar 2008 14:05:09\nlink.log start 2\n",
        read("target.log"));
    // The file behind the link must not be rotated in place of the link.
    EXPECT_EQ("<missing>", read("target.log.1"));
}

TEST_F(LogTest, DepthOneAppends) {
    // Depth 1 keeps no older files, so a new start adds to the file instead of renaming or
    // emptying it.
    load_options("console=-1\nlogfiledepth=1\nlogfile=" + path("ds.log") + "\n");
    log_printf("start 1\n");
    restart();
    log_printf("start 2\n");
    EXPECT_EQ("\n07 Mar 2008 14:05:09\nstart 1\n\n07 Mar 2008 14:05:09\nstart 2\n", read("ds.log"));
    EXPECT_EQ("<missing>", read("ds.log.1"));
}

TEST_F(LogTest, FilePerDay) {
    load_options("console=-1\nlogfileperday=1\nlogfile=" + path("ds.log") + "\n");
    log_printf("seventh\n");
    // The file changes within a running process: the date in its name follows the clock at each
    // line, not at the start.
    set_clock(2008, 3, 8, 0, 0, 1, 0);
    log_printf("eighth\n");
    // A check of the day number alone would see no change from 8 March to 8 April and would put
    // this line into the March file.
    set_clock(2008, 4, 8, 9, 0, 0, 0);  // the same day of the month, a month later
    log_printf("april\n");
    EXPECT_EQ("\n07 Mar 2008 14:05:09\nseventh\n", read("ds.log.20080307"));
    EXPECT_EQ("\n08 Mar 2008 00:00:01\neighth\n", read("ds.log.20080308"));
    EXPECT_EQ("\n08 Apr 2008 09:00:00\napril\n", read("ds.log.20080408"));
    EXPECT_EQ("<missing>", read("ds.log"));
}

TEST_F(LogTest, ErrorSuffixAndLocation) {
    load_options("");
    const std::string out = capture([] {
        // log_error returns the code it was given, so a caller can log and return in one
        // statement. It adds the suffix and the line end itself; the formats here have neither.
        EXPECT_EQ(ERR_NOT_FOUND, log_error(ERR_NOT_FOUND, "lookup of %s", "x"));
        EXPECT_EQ(ERR_ERRNO_BASE + 2, log_error(ERR_ERRNO_BASE + 2, "open"));
        log_location(ERR_NO_MEMORY, "ini", 42);
    });
    EXPECT_EQ(
        "\n07 Mar 2008 14:05:09\n"
        "lookup of x (error 0x80000004 - 'Object not found')\n"
        "open (error 2147483394=0x7FFFFF02 - '" +
            std::string(strerror(2)) +
            "')\n"
            "Error in ini(42):\n\tOut of memory\n",
        out);
}

// Runs fn with the temporary directory as the current directory.
void in_directory(const std::string& dir, const std::function<void()>& fn) {
    // Core_Critical.log is opened relative to the current directory. That directory belongs to the
    // whole process, so the old one is put back for the tests that follow.
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    fn();
    std::filesystem::current_path(old);
}

TEST_F(LogTest, CriticalGoesToItsFileAndToTheLog) {
    load_options("");
    in_directory(dir_, [&] {
        EXPECT_EQ("\n07 Mar 2008 14:05:09\ndisk full\n",
                  capture([] { log_critical("disk %s\n", "full"); }));
    });
    // This file has its own form, with date, time and text on one line, while the log gets the
    // usual stamp line.
    EXPECT_EQ("2008/03/07 14:05:09 >disk full\n", read("Core_Critical.log"));
}

// When Core_Critical.log cannot be opened the event still reaches the log.
TEST_F(LogTest, CriticalWithoutItsFileStillReachesTheLog) {
    load_options("");
    // A directory cannot be opened for writing whatever rights the user has, so this fails even
    // for root, unlike a file without write permission.
    std::filesystem::create_directory(path("Core_Critical.log"));
    in_directory(dir_, [&] {
        EXPECT_EQ("\n07 Mar 2008 14:05:09\ndisk full\n",
                  capture([] { log_critical("disk %s\n", "full"); }));
    });
}

TEST_F(LogTest, UnopenableLogFileLeavesTheConsole) {
    // The missing directories are not created, and standard output carries the line alone, without
    // a notice about the file.
    load_options("logfile=" + path("no/such/dir/ds.log") + "\n");
    EXPECT_EQ("\n07 Mar 2008 14:05:09\nline\n", capture([] { log_printf("line\n"); }));
}

// Lines logged from several threads at once stay whole: each call is written as one piece.
TEST_F(LogTest, ThreadsDoNotInterleave) {
    load_options("console=-1\nlogfile=" + path("ds.log") + "\n");
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop goes on changing it while the thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                log_printf("thread %d line %d %s\n", t, i, "with some text to write");
                log_error(ERR_TIMEOUT, "thread %d error %d", t, i);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();

    std::istringstream lines(read("ds.log"));
    std::string line;
    // The next number expected from each thread. Lines of different threads may mix, but those of
    // one thread must come in order, counted separately for the two kinds.
    int seen[kThreads] = {};
    int errors[kThreads] = {};
    while (std::getline(lines, line)) {
        // Stamp lines have no fixed place among the threads' lines, so they are skipped; the clock
        // stands still, so one text matches them.
        if (line.empty() || line == "07 Mar 2008 14:05:09") continue;
        int t = -1, i = -1;
        char tail[64] = {};
        // An error line stops matching at the word "line" and yields 1, which leads to the other
        // branch. The width 63 leaves room for the terminator in tail.
        if (sscanf(line.c_str(), "thread %d line %d %63[^\n]", &t, &i, tail) == 3) {
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(seen[t]++, i) << line;
            EXPECT_STREQ("with some text to write", tail);
        } else {
            ASSERT_EQ(2, sscanf(line.c_str(), "thread %d error %d", &t, &i)) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(errors[t]++, i) << line;
            char expected[96];
            snprintf(expected, sizeof expected, "thread %d error %d (error 0x8000000A - 'Timeout')",
                     t, i);
            // Comparing the whole line shows that the suffix was written in one piece with the
            // message.
            EXPECT_EQ(expected, line);
        }
    }
    // The order checks cannot notice lines missing at the end of a thread's run; these totals do.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(kLines, seen[t]);
        EXPECT_EQ(kLines, errors[t]);
    }
}

}  // namespace
