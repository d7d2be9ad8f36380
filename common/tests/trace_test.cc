/*
 * Checks when a trace line is printed and when it is suppressed, by comparing captured log output
 * with exact text. A test writes an INI file, starts the INI layer on it and fires traces inside a
 * capture. Switches, log and INI state outlive a single start, so they are reset before the next
 * one.
 */
#include "common/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ini.h"
#include "testing/log_env.h"
#include "testing/rc.h"

namespace {

// The expected text holds one fixed time, so the log has to run on a clock that reads exactly
// this.
constexpr const char* kStamp = "\n07 Mar 2008 14:05:09\n";

// The format itself, before its argument is filled in, is the key under [trace], so all step
// numbers share one switch.
void trace_step(int n) {
    XTRACE("test: step %d", n);
}
void trace_bad() {
    XTRACE("test:\tbad");
}

class TraceTest : public LogEnv {
  protected:
    void SetUp() override {
        LogEnv::SetUp();
        xtrace_reset();
    }
    // A process start with the INI file text: every switch is read again.
    void start(const std::string& text) {
        ini_cleanup();
        log_reset_for_test();
        xtrace_reset();
        const std::string ini = write("main.ini", text);
        // A fatal assertion here returns from this helper only; the test body still goes on after
        // a failed start.
        ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    }
};

// A trace missing from [trace] is on, and the INI file stays as the operator wrote it.
TEST_F(TraceTest, NewTraceIsOnWithoutChangingTheIniThenSwitchedOffByTheIni) {
    start("[options]\n");
    EXPECT_EQ(std::string(kStamp) + "test: step 1\ntest: step 2\n", capture([] {
                  trace_step(1);
                  trace_step(2);
              }));
    EXPECT_EQ("[options]\n", read("main.ini"));

    // The operator sets it to 0; the next start no longer prints it.
    start("[options]\n[trace]\ntest: step %d=0\n");
    EXPECT_EQ("", capture([] { trace_step(3); }));
    EXPECT_EQ("[options]\n[trace]\ntest: step %d=0\n", read("main.ini"));
}

TEST_F(TraceTest, SwitchIsReadOnceUntilReset) {
    start("[trace]\ntest: step %d=1\n");
    EXPECT_EQ(std::string(kStamp) + "test: step 1\n", capture([] { trace_step(1); }));
    ASSERT_RC_OK(ini_write_int("trace", "test: step %d", 0));
    EXPECT_EQ("test: step 2\n", capture([] { trace_step(2); }));
    // The 0 written above takes effect only now, because step 2 still used the switch read for
    // step 1.
    xtrace_reset();
    EXPECT_EQ("", capture([] { trace_step(3); }));
}

TEST_F(TraceTest, MissingSectionWarnsBeforeTheTraceIsAdded) {
    const std::string ini = write("main.ini",
                                  "[options]\nconsole=1\nlogfile=\n"
                                  "logfileperday=0\nprintmilliseconds=0\n"
                                  "logfiledepth=3\n");
    // start() is not used because it passes INI_QUIET, and this test needs the warning.
    ASSERT_RC_OK(ini_startup(ini.c_str(), 0));
    EXPECT_EQ("ini: warning - section 'trace' not found\n" + std::string(kStamp) + "test: step 1\n",
              capture([] { trace_step(1); }));
}

TEST_F(TraceTest, BadFormatIsReportedOnceAndNeverPrinted) {
    start("");
    EXPECT_EQ(std::string(kStamp) + "xtrace: bad format 'test:\tbad'\n", capture([] {
                  trace_bad();
                  trace_bad();
              }));
    EXPECT_EQ("", read("main.ini"));
}

TEST_F(TraceTest, LongTraceLineIsCut) {
    start("[trace]\ntest: long %s=1\n");
    const std::string arg(2000, 'a');
    const std::string out = capture([&] { XTRACE("test: long %s", arg.c_str()); });
    // The prefix "test: long " takes 11 of the 1023 characters kept, leaving 1012 of the 2000
    // letters; the newline comes after the cut.
    EXPECT_EQ(std::string(kStamp) + "test: long " + std::string(1023 - 11, 'a') + "\n", out);
}

}  // namespace
