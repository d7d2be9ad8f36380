// The service base inside this process: the life cycle and exit codes, the inherited events and
// the environment, GetFlag's precedence, the console control matrix and the LOGFILE stream.
#include "common/service/bservice.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/console.h"
#include "platform/os/event.h"
#include "testing/temp_dir.h"

namespace {

// Drives the service base through a small derived class whose hooks note that they ran and collect
// the printed text. A test writes an INI file, prepares the environment, calls Execute on that
// file and then inspects the exit code, events, variables or output. With init_result false
// neither the base's Init nor Run is reached, which leaves the work Execute does around them. The
// environment belongs to the whole process, so the fixture unsets the variables after each test.
class TestService : public BService {
  public:
    bool init_result = true;
    bool ran = false;
    bool done = false;
    std::string printed;

    bool Init() override { return init_result && BService::Init(); }
    void Run() override {
        ran = true;
        Print("running\n");
        // Lets a test tell a completed run (7) from a failed Init (13).
        SetExit(7);
        BService::Run();
    }
    void Done() override {
        done = true;
        BService::Done();
    }
    void VPrint(const char* format, va_list args) override {
        char text[512];
        // Formatting uses up a va_list, and the base still needs args below, so the text is built
        // from a copy. The copy in printed is cut at 511 characters; the base gets the full
        // arguments.
        va_list copy;
        va_copy(copy, args);
        vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        printed += text;
        BService::VPrint(format, args);
    }
    // Overwrites the state Execute worked out, so that one object can play each combination of
    // service and master.
    void set_state(int nt_service, int master) {
        isNTService_ = nt_service;
        isMaster_ = master;
    }
};

class BServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_ = temp_.path("test.ini"); }
    void TearDown() override {
        for (const char* name :
             {"KVXExitEvent", "KVXMasterExitEvent", "SVC_TEST_A", "SVC_TEST_B", "SVC_FLAG", "TZ"}) {
            unsetenv(name);
        }
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // Execute reads it.
    void write_ini(const std::string& text) { std::ofstream(ini_) << text; }

    // Must stay declared before dir_, which is bound to a string inside it.
    TempDir temp_{"service-base"};
    const std::string& dir_ = temp_.dir();
    std::string ini_;
};

TEST_F(BServiceTest, LifeCycleAndExitCodes) {
    write_ini("");
    {
        TestService s;
        s.SetExit(5);
        s.init_result = false;
        EXPECT_EQ(s.Execute(ini_.c_str()), 13u) << "a failed Init wins over SetExit";
        EXPECT_TRUE(s.done) << "Done runs after a failed Init";
        EXPECT_FALSE(s.ran);
    }
    {
        TestService s;
        EXPECT_EQ(s.Execute(ini_.c_str()), 7u) << "the code given to SetExit";
        EXPECT_TRUE(s.ran);
        EXPECT_TRUE(s.done);
    }
}

TEST_F(BServiceTest, EventsAndEnvironment) {
    write_ini("[Environment]\nSVC_TEST_A=alpha\nSVC_TEST_B=\n");
    setenv("SVC_TEST_B", "old", 1);
    setenv("TZ", "UTC", 1);
    setenv("KVXExitEvent", "zz", 1);  // not a handle: refused and replaced
    {
        TestService s;
        // BService::Init is skipped here, so the events and variables checked below are set up
        // outside it.
        s.init_result = false;
        s.Execute(ini_.c_str());
        EXPECT_STREQ(getenv("SVC_TEST_A"), "alpha");
        EXPECT_EQ(getenv("SVC_TEST_B"), nullptr) << "\"NAME=\" removes the variable";
        EXPECT_EQ(getenv("TZ"), nullptr) << "a master drops TZ";
        EXPECT_EQ(s.IsMaster(), 1);
        EXPECT_NE(s.printed.find("BService: KVXExitEvent=zz"), std::string::npos) << s.printed;
        EXPECT_NE(s.printed.find("BService: created EXTERNEXITEVENT=0x"), std::string::npos);
        EXPECT_NE(s.printed.find("BService: created EXITEVENT=0x"), std::string::npos);
        EXPECT_TRUE(IsValidHandle(s.ExternalExitEvent()));
        EXPECT_TRUE(IsValidHandle(s.ExitEvent()));
        EXPECT_FALSE(IsValidHandle(s.MasterExitEvent()));
    }
    // The first run removed TZ, so it is set again. With KVXMasterExitEvent present the process is
    // no master and must keep it.
    setenv("TZ", "UTC", 1);
    setenv("KVXMasterExitEvent", "zz", 1);
    {
        TestService s;
        s.init_result = false;
        s.Execute(ini_.c_str());
        EXPECT_EQ(s.IsMaster(), 0) << "a master exists even when its event is refused";
        EXPECT_STREQ(getenv("TZ"), "UTC");
    }
}

// Row {"1", "0"} starts from default 9, the environment makes it 1 and the INI entry makes it 0.
// Text that is no number ("abc") counts as 0 and does not fall back to 9. The lower-case section
// and key show that letter case is ignored.
TEST_F(BServiceTest, GetFlagEnvironmentGivesDefaultIniWins) {
    const struct {
        const char* env;  // null: unset
        const char* ini;  // null: no entry
        int expected;
    } cases[] = {
        {nullptr, nullptr, 9}, {"1", nullptr, 1},   {"1", "0", 0},
        {nullptr, "4", 4},     {"abc", nullptr, 0},
    };
    for (const auto& c : cases) {
        write_ini(c.ini != nullptr ? std::string("[application]\nsvc_flag=") + c.ini + "\n" : "");
        if (c.env != nullptr) {
            setenv("SVC_FLAG", c.env, 1);
        } else {
            unsetenv("SVC_FLAG");
        }
        TestService s;
        s.init_result = false;
        s.Execute(ini_.c_str());
        EXPECT_EQ(s.GetFlag("SVC_FLAG", 9), c.expected)
            << (c.env ? c.env : "-") << " / " << (c.ini ? c.ini : "-");
    }
}

// CLOSE and BREAK shut down even a service that is no master. SHUTDOWN needs a master, and LOGOFF
// needs a master that is not an NT service. An unknown event (3) still shuts a master down.
TEST_F(BServiceTest, ConsoleControlMatrix) {
    write_ini("");
    TestService s;
    s.init_result = false;
    s.Execute(ini_.c_str());
    const struct {
        int nt_service;
        int master;
        unsigned event;
        bool shuts_down;
        const char* line;
    } cases[] = {
        {0, 1, OS_CTRL_C_EVENT, true, "CTRL Event: CTRL-C\n"},
        {1, 0, OS_CTRL_BREAK_EVENT, true, "CTRL Event: CTRL-BREAK\n"},
        {1, 0, OS_CTRL_CLOSE_EVENT, true, "CTRL Event: CLOSE\n"},
        {0, 1, OS_CTRL_SHUTDOWN_EVENT, true, "CTRL Event: SHUTDOWN\n"},
        {0, 0, OS_CTRL_SHUTDOWN_EVENT, false, "CTRL Event: ignored (!IsMaster)\n"},
        {1, 1, OS_CTRL_LOGOFF_EVENT, false, "CTRL Event: ignored (IsNTService)\n"},
        {0, 1, OS_CTRL_LOGOFF_EVENT, true, "CTRL Event: LOGOFF\n"},
        {0, 0, OS_CTRL_LOGOFF_EVENT, false, "CTRL Event: ignored (!IsMaster)\n"},
        {0, 1, 3, true, "CTRL Event: *UNKNOWN*\n"},
    };
    for (const auto& c : cases) {
        // The event stays set after a row that shuts down, so without the reset the next ignored
        // event would seem to have set it.
        ASSERT_TRUE(os_event_reset(s.ExitEvent()));
        s.set_state(c.nt_service, c.master);
        s.printed.clear();
        // The handler takes no object and finds s by itself; it returns 1 for ignored events too.
        EXPECT_EQ(BService::CtrlHandler(c.event), 1);
        EXPECT_EQ(os_event_is_set(s.ExitEvent()), c.shuts_down) << c.line;
        EXPECT_NE(s.printed.find(c.line), std::string::npos) << s.printed;
        EXPECT_EQ(s.printed.find("shutdown sequence initiated") != std::string::npos, c.shuts_down);
    }
}

TEST_F(BServiceTest, LogFileHoldsThePrintedLines) {
    const std::string log = dir_ + "/frame.log";
    std::ofstream(log) << "old content\n";
    write_ini("[APPLICATION]\nLOGFILE=" + log + "\n");
    {
        // The inner scope destroys the service before the file is read, so the check does not
        // depend on a stream that is still open.
        TestService s;
        EXPECT_EQ(s.Execute(ini_.c_str()), 7u);
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("old content"), std::string::npos) << "the file is truncated";
    EXPECT_NE(text.str().find("running\n"), std::string::npos) << text.str();
}

}  // namespace
