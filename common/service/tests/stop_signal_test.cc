// The service base as a real process that gets more stop signals while it is on its way out
// (tests/subject/stop_subject.cc): it must still end with the code its service returned.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/carrow/tests/carrow_testing.h"

namespace {

using carrow_testing::Child;

TEST(StopSignals, RepeatedSignalsKeepTheServiceExitCode) {
    char pattern[] = "/tmp/stop-signal-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string ini = dir + "/stop.ini";
    std::ofstream(ini) << "[APPLICATION]\n";
    const struct {
        int signal;
        const char* event;
        int code;
    } cases[] = {
        {SIGTERM, "CTRL Event: CLOSE", 0},
        {SIGINT, "CTRL Event: CTRL-C", 13},
        {SIGTERM, "CTRL Event: CLOSE", 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event + std::string(" code ") + std::to_string(c.code));
        Child subject({STOP_SUBJECT, std::to_string(c.code), ini});
        ASSERT_NE(subject.expect("stop-subject: running"), "");
        ::kill(subject.pid(), c.signal);
        EXPECT_EQ(subject.expect("CTRL Event:"), c.event);
        EXPECT_NE(subject.expect("stop-subject: stopping"), "");

        // Another signal while Done runs: the service takes it again.
        ::kill(subject.pid(), c.signal);
        EXPECT_EQ(subject.expect("CTRL Event:"), c.event);
        EXPECT_NE(subject.expect("CTRL Event: shutdown sequence initiated"), "");
        subject.send("go");

        // More after the service object is gone, until the process ends: taken as handled. The
        // second one also proves the first did not end the process.
        ASSERT_NE(subject.expect("stop-subject: gone"), "");
        for (int signal : {c.signal, SIGHUP}) {
            ::kill(subject.pid(), signal);
            EXPECT_NE(subject.expect("stop-subject: signal after the end"), "") << signal;
        }
        subject.send("go");
        EXPECT_EQ(subject.wait_exit(), c.code);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
