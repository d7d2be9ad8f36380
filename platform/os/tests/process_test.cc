/*
 * Runs real child processes to check how they are started, waited for, terminated and collected
 * through handles. A child plays the role named by its first words; the tests start it with
 * child_start or, where the command line itself matters, with os_process_start_command. In the
 * report role it writes its arguments, working directory and environment to the file named by
 * OS_TEST_REPORT. The parent reads such files only after child_finish has returned the exit code,
 * so the content is complete by then.
 */
#include "platform/os/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/tests/child.h"
#include "platform/os/wait.h"

namespace {

TEST(Process, ExitCodes) {
    struct Case {
        std::vector<std::string> role;
        uint32_t code;
    };
    // A normal end gives the exit status itself, a death by signal gives 128 plus the signal's
    // number: SIGKILL is 9, so the code is 137.
    const Case cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "13"}, 13},
        {{"exit", "255"}, 255},
        {{"raise", std::to_string(SIGINT)}, 128 + SIGINT},
        {{"raise", std::to_string(SIGTERM)}, 128 + SIGTERM},
        {{"raise", std::to_string(SIGKILL)}, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        const os_handle child = child_start(c.role);
        ASSERT_NE(OS_INVALID_HANDLE, child);
        // The wait has to come first, since the exit code of a running process reads as
        // OS_STILL_ACTIVE.
        ASSERT_EQ(OS_WAIT_OBJECT_0, os_wait_one(child, 30000)) << c.role[0] << " never ended";
        uint32_t code = 0;
        ASSERT_TRUE(os_process_exit_code(child, &code));
        EXPECT_EQ(c.code, code) << c.role[0] << " " << c.role[1];
        // The kernel gives up a child's status once it has been reaped, so the code has to be
        // remembered for later queries.
        ASSERT_TRUE(os_process_exit_code(child, &code)) << "asked again after the end";
        EXPECT_EQ(c.code, code);
        EXPECT_TRUE(os_close_handle(child));
    }
}

TEST(Process, TerminateSetsTheExitCode) {
    const os_handle child = child_start({"sleep"});
    ASSERT_NE(OS_INVALID_HANDLE, child);
    uint32_t code = 0;
    ASSERT_TRUE(os_process_exit_code(child, &code));
    EXPECT_EQ(OS_STILL_ACTIVE, code);
    // 0xDEAD does not fit into the eight bits of a Unix exit status, so the code read back below
    // cannot come from the kernel's status alone.
    EXPECT_TRUE(os_process_terminate(child, 0xDEAD));
    // No wait stands between the two calls: the new code must be visible as soon as terminate has
    // returned.
    ASSERT_TRUE(os_process_exit_code(child, &code));
    EXPECT_EQ(0xDEADu, code);
    EXPECT_FALSE(os_process_terminate(child, 13)) << "it has already ended";
    ASSERT_TRUE(os_process_exit_code(child, &code));
    EXPECT_EQ(0xDEADu, code);
    EXPECT_TRUE(os_close_handle(child));

    const os_handle ended = child_start({"exit", "3"});
    // Waiting first makes sure that the process ended by itself, so the refusal and the code 3
    // below do not depend on timing.
    ASSERT_EQ(OS_WAIT_OBJECT_0, os_wait_one(ended, 30000));
    EXPECT_FALSE(os_process_terminate(ended, 13));
    EXPECT_EQ(3u, child_finish(ended)) << "a process that ended keeps its own code";
}

// Cuts the report at its null bytes, which cannot occur inside an argument or a variable, while
// blanks and line breaks can. Two null bytes in a row give an empty text, so an empty argument
// keeps its place in the list.
std::vector<std::string> report_texts(const std::string& path) {
    const std::string content = read_whole_file(path);
    std::vector<std::string> texts;
    for (size_t pos = 0; pos < content.size();) {
        const size_t end = content.find('\0', pos);
        texts.push_back(content.substr(pos, end - pos));
        pos = end + 1;
    }
    return texts;
}

class ProcessReport : public ::testing::Test {
  protected:
    // The child learns the path of its report from the environment it inherits, so the variable
    // must be set before a child is started.
    void SetUp() override { setenv("OS_TEST_REPORT", dir_.file("report").c_str(), 1); }
    void TearDown() override { unsetenv("OS_TEST_REPORT"); }

    TempDir dir_;
};

TEST_F(ProcessReport, CommandLineWordsArriveLiterallyWithoutShell) {
    // Quotes join "a b" into one word and make "" an empty one, while \" stands for a quote
    // character. Nothing else is special: $(touch x) is simply split at its blank into two words.
    const std::string line = "\"" + child_self_path() +
                             R"(" --os-child report "a b" c;d $(touch x) `id` \"q\" "" 'r' >out)";
    os_start_options options;
    options.directory = dir_.path().c_str();
    const os_handle child = os_process_start_command(nullptr, line.c_str(), options, nullptr);
    ASSERT_NE(OS_INVALID_HANDLE, child);
    ASSERT_EQ(0u, child_finish(child));
    const std::vector<std::string> texts = report_texts(dir_.file("report"));
    const std::vector<std::string> expected = {"a b",   "c;d", "$(touch", "x)",  "`id`",
                                               "\"q\"", "",    "'r'",     ">out"};
    // Further texts follow the arguments in the report, so only the first nine are compared; this
    // check keeps begin() + 9 within the vector.
    ASSERT_GE(texts.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(texts.begin(), texts.begin() + 9));
    // The child ran in dir_, so a shell would have created x and out there.
    struct stat st;
    EXPECT_NE(0, stat(dir_.file("x").c_str(), &st)) << "no shell ran the command substitution";
    EXPECT_NE(0, stat(dir_.file("out").c_str(), &st)) << "no shell redirected the output";
}

TEST_F(ProcessReport, ImageNamesTheProgramAndTheLineGivesArgv) {
    const std::string self = child_self_path();
    // With an image given, the first word of the line is not looked up as a program, so "whatever"
    // need not exist.
    const os_handle child =
        os_process_start_command(self.c_str(), "whatever --os-child report one", {}, nullptr);
    ASSERT_EQ(0u, child_finish(child));
    EXPECT_EQ("one", report_texts(dir_.file("report")).at(0));
}

TEST_F(ProcessReport, EnvironmentEditsAndDirectory) {
    setenv("OS_TEST_REMOVED", "x", 1);
    setenv("OS_TEST_REPLACED", "old", 1);
    // NAME=value sets a variable, NAME= with nothing behind it removes one. The lower-case edits
    // hit the upper-case variables set above: os_test_replaced=new drops OS_TEST_REPLACED=old and
    // enters the environment in its own spelling.
    const char* edits[] = {"OS_TEST_ADDED=1", "os_test_removed=", "os_test_replaced=new", nullptr};
    os_start_options options;
    options.env_edits = edits;
    options.directory = dir_.path().c_str();
    ASSERT_EQ(0u, child_finish(child_start({"report"}, options)));
    unsetenv("OS_TEST_REMOVED");
    unsetenv("OS_TEST_REPLACED");

    const std::vector<std::string> texts = report_texts(dir_.file("report"));
    // Counts the texts that begin with the prefix. A count of 1 also rules out a variable that is
    // passed twice, which a mere search would miss.
    auto count = [&](const std::string& prefix) {
        int n = 0;
        for (const std::string& t : texts)
            n += t.compare(0, prefix.size(), prefix) == 0;
        return n;
    };
    EXPECT_EQ(1, count("cwd=" + dir_.path()));
    EXPECT_EQ(1, count("OS_TEST_ADDED=1"));
    EXPECT_EQ(0, count("OS_TEST_REMOVED="));
    EXPECT_EQ(0, count("OS_TEST_REPLACED=")) << "names compare without regard to case";
    EXPECT_EQ(1, count("os_test_replaced=new"));
    EXPECT_EQ(1, count("OS_TEST_REPORT=")) << "other variables pass unchanged";
}

TEST(Process, StartFailures) {
    const char* missing[] = {"no-such-program-os-test", nullptr};
    // errno is cleared before each call, so the value checked cannot be left over from an earlier
    // failure.
    errno = 0;
    EXPECT_EQ(OS_INVALID_HANDLE, os_process_start(missing, {}, nullptr));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    EXPECT_EQ(OS_INVALID_HANDLE,
              os_process_start_command("/no/such/image", "image a b", {}, nullptr));
    EXPECT_EQ(ENOENT, errno) << "the child's exec error comes back";
    errno = 0;
    // A line of blanks has no first word to serve as the program, which is an argument error and
    // not a missing file.
    EXPECT_EQ(OS_INVALID_HANDLE, os_process_start_command(nullptr, "  ", {}, nullptr));
    EXPECT_EQ(EINVAL, errno);
    TempDir dir;
    os_start_options options;
    const std::string missing_dir = dir.file("missing");
    options.directory = missing_dir.c_str();
    errno = 0;
    // The image exists this time, so ENOENT can only stem from the missing working directory.
    EXPECT_EQ(OS_INVALID_HANDLE, os_process_start_command(child_self_path().c_str(),
                                                          "x --os-child exit 0", options, nullptr));
    EXPECT_EQ(ENOENT, errno);
}

TEST(Process, NewProcessGroup) {
    for (const bool own_group : {false, true}) {
        os_start_options options;
        options.new_process_group = own_group;
        const os_handle child = child_start({"sleep"}, options);
        ASSERT_NE(OS_INVALID_HANDLE, child);
        // The number is read while the handle is open. A group leader's group number equals this
        // pid; without the option the child stays in the group of the test.
        const int pid = os_process_id(child);
        // The group is set in the child before exec; wait until the child has run that far.
        EXPECT_TRUE(child_poll([&] { return getpgid(pid) == (own_group ? pid : getpgrp()); }))
            << "own group " << own_group;
        EXPECT_TRUE(os_process_terminate(child, 1));
        EXPECT_TRUE(os_close_handle(child));
    }
}

// A supervisor's start options: a detached child leads a session (and group) of its own, and a
// nice value reaches the child.
TEST(Process, DetachedStartAndNiceValue) {
    struct Case {
        bool detached;
        int nice;
        bool own_session;
        int expected_nice;
    };
    // An unchanged nice value is inherited, so the expectation is the test's own value and not 0.
    // Without privilege a process may only raise its value, so the row with 7 needs a test process
    // running at 7 or below.
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    const Case cases[] = {
        {false, OS_NICE_UNCHANGED, false, own_nice},
        {true, OS_NICE_UNCHANGED, true, own_nice},
        {false, 7, false, 7},
        {true, 19, true, 19},
    };
    TempDir dir;
    for (const Case& c : cases) {
        os_start_options options;
        options.detached = c.detached;
        options.nice = c.nice;
        const std::string file = dir.file("identity");
        ASSERT_EQ(0u, child_finish(child_start({"identity", file}, options)));
        std::istringstream in(read_whole_file(file));
        int pid = 0, sid = 0, pgid = 0, nice = 0;
        in >> pid >> sid >> pgid >> nice;
        // A session leader's session number equals its own pid. A child that is not detached stays
        // in the session of the test, which getsid(0) gives.
        EXPECT_EQ(c.own_session, sid == pid) << "detached " << c.detached;
        EXPECT_EQ(c.own_session ? pid : getsid(0), sid);
        EXPECT_EQ(c.expected_nice, nice) << "nice " << c.nice;
    }
}

// The watchdog's restart: the old process hands a handle of itself to its successor, which waits
// for the old one's end.
TEST(Process, SuccessorWaitsForItsParentThroughAnInheritedHandle) {
    TempDir dir;
    const std::string marker = dir.file("parent-ended");
    // The first child's end and the successor's marker are awaited separately, because the
    // successor can write only after that end. The poll asks for content, as the file may exist
    // for a moment while still empty.
    EXPECT_EQ(0u, child_finish(child_start({"relaunch", marker})));
    EXPECT_TRUE(child_poll([&] { return !read_whole_file(marker).empty(); }))
        << "the successor never saw its parent end";
}

// A state letter of /proc/<pid>/stat, or 0 when the process is gone.
char process_state(int pid) {
    const std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may itself contain blanks and parentheses, so the last ')'
    // counts. In "42 (a) b) S 1" it is followed by a blank and then the state, hence paren + 2. An
    // empty text has no ')' and gives 0.
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

TEST(Process, ChildWhoseHandleWasClosedEarlyIsCollectedLater) {
    const os_handle child = child_start({"exit", "0"});
    ASSERT_NE(OS_INVALID_HANDLE, child);
    // The pid must be taken before the handle is closed; afterwards it is the only way to follow
    // the child.
    const int pid = os_process_id(child);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(os_close_handle(child));
    // It ends on its own; as our unwaited child it stays a zombie until collected.
    ASSERT_TRUE(child_poll([&] { return process_state(pid) == 'Z' || process_state(pid) == 0; }));
    // Nothing here names the first child any more: starting and finishing an unrelated one must be
    // enough to collect it.
    EXPECT_EQ(0u, child_finish(child_start({"exit", "0"})));
    EXPECT_EQ(0, process_state(pid)) << "the closed child's end was collected";
}

}  // namespace
