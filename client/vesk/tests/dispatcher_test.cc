// The dispatcher's events for system notifications, transaction and time messages, given to it
// as a host that runs it by hand would; and the library's state events on the bus.
#include "client/vesk/dispatcher.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "client/vesk/connection.h"
#include "client/vesk/library.h"
#include "client/vesk/tests/vesk_fixture.h"
#include "platform/carrow/record_holder.h"
#include "testing/text_file.h"

namespace vesk_testing {
namespace {

struct Record : CarrowRecord {
    Record(uint8_t msg_class, uint16_t code) {
        msg.msgClass = msg_class;
        msg.code = code;
    }
};

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        Events::get().reset(false);
        veskManualRegisterCallback(&Events::callback);
    }
};

TEST_F(Dispatcher, NotificationsAndTransactionEvents) {
    struct Case {
        uint8_t msg_class;
        uint16_t code;
        const char* text;  // body "c", or null for no body
        uintptr_t arg;
        const char* event;  // null: no event
    } cases[] = {
        {COMMSERV_CLASS_SYSTEM, COMMSERV_LOGGED_IN, "A@FIRM", 0, "ev 35 A@FIRM"},
        {COMMSERV_CLASS_SYSTEM, COMMSERV_LOGIN_FAILED, "bad password", 0, "ev 36 bad password"},
        {COMMSERV_CLASS_SYSTEM, COMMSERV_NET_REGAINED, "A@FIRM", 0, "ev 14 A@FIRM"},
        {COMMSERV_CLASS_SYSTEM, COMMSERV_NET_LOST, nullptr, 7, "ev 15 0 arg"},
        {COMMSERV_CLASS_SYSTEM, COMMSERV_LOGGED_IN, nullptr, 0, nullptr},
        {COMMSERV_CLASS_SYSTEM, COMMSERV_CONNECT_FAILED, "x", 0, nullptr},
        {COMMSERV_CLASS_ORDINARY, LIBMSG_ONLINESRV_BEGINTRANS, nullptr, 7, "ev 40 0 arg"},
        {COMMSERV_CLASS_ORDINARY, LIBMSG_ONLINESRV_COMMIT, nullptr, 0, "ev 41 0 0"},
        {COMMSERV_CLASS_ORDINARY, LIBMSG_ONLINESRV_ROLLBACK, nullptr, 0, "ev 42 0 0"},
        {COMMSERV_CLASS_COMMAND, LIBMSG_ONLINESRV_COMMIT, nullptr, 0, nullptr},
        {COMMSERV_CLASS_ORDINARY, 0x1234, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        Events::get().reset(false);
        Record r(c.msg_class, c.code);
        if (c.text != nullptr) CommServMsgCompose(&r.msg, "c", c.text);
        EXPECT_EQ(COMMSERV_HANDLED, veskManualProcessMsg(&r.msg, c.arg));
        std::vector<std::string> expect;
        if (c.event != nullptr) expect.push_back(c.event);
        EXPECT_EQ(expect, Events::get().lines()) << std::hex << c.code;
    }
}

TEST_F(Dispatcher, IdleCallRaisesThePing) {
    EXPECT_EQ(COMMSERV_HANDLED, veskManualProcessMsg(nullptr, 0));
    EXPECT_EQ(1, Events::get().pings());
    veskManualProcessMsg(nullptr, 5);  // no record but an argument: nothing to read
    EXPECT_EQ(1, Events::get().pings());
}

TEST_F(Dispatcher, TimeMessageSetsTheOffsetAndRaisesTheTime) {
    vesk_library().time_offset = 0;
    vesk_set_own_login("A@FIRM");
    Record r(COMMSERV_CLASS_ORDINARY, WD_TIMESYNC);
    CommServSetMsgToAddress(&r.msg, "A@FIRM.wd");
    CommServMsgCompose(&r.msg, "211111", 2000, 1, 2, 3, 4, 5);
    veskManualProcessMsg(&r.msg, 0);
    EXPECT_EQ(std::vector<std::string>{"ev 37 2000-01-02 03:04:05 dow=0 ms=0"}, Events::get().lines());
    tm given{};
    given.tm_year = 100;
    given.tm_mon = 0;
    given.tm_mday = 2;
    given.tm_hour = 3;
    given.tm_min = 4;
    given.tm_sec = 5;
    given.tm_isdst = -1;
    const int64_t expect = static_cast<int64_t>(time(nullptr)) - mktime(&given);
    EXPECT_NEAR(expect, vesk_library().time_offset.load(), 5);

    // A short body raises nothing and keeps the offset.
    Events::get().reset(false);
    Record short_body(COMMSERV_CLASS_ORDINARY, WD_TIMESYNC);
    CommServMsgCompose(&short_body.msg, "21111", 2030, 1, 2, 3, 4);
    const int64_t offset = vesk_library().time_offset;
    veskManualProcessMsg(&short_body.msg, 0);
    EXPECT_TRUE(Events::get().lines().empty());
    EXPECT_EQ(offset, vesk_library().time_offset.load());
    vesk_set_own_login("");
}

// The time is taken only from the trusted forwarders' group (the chain test sends it as one of
// them) or from the own login; anyone else, a forged origin included, moves nothing.
TEST_F(Dispatcher, TimeMessageFromAnUntrustedSenderIsIgnored) {
    struct Case {
        const char* own_login;
        const char* address;
        const char* origin;  // null: not forwarded
        bool taken;
    } cases[] = {
        {"A@FIRM", "A@FIRM.wd", nullptr, true},
        {"A@FIRM", "B@FIRM.wd", nullptr, false},
        {"A@FIRM", "A@FIRM.wd", "B@FIRM.wd", false},
        {"A@FIRM", "", nullptr, false},
        {"", "", nullptr, false},
        {"", "A@FIRM.wd", nullptr, false},
    };
    for (const Case& c : cases) {
        Events::get().reset(false);
        vesk_library().time_offset = 12345;
        vesk_set_own_login(c.own_login);
        Record r(COMMSERV_CLASS_ORDINARY, WD_TIMESYNC);
        CommServSetMsgToAddress(&r.msg, c.address);
        r.msg.secondAddress = c.origin;
        CommServMsgCompose(&r.msg, "211111", 2000, 1, 2, 3, 4, 5);
        veskManualProcessMsg(&r.msg, 0);
        EXPECT_EQ(c.taken ? 1u : 0u, Events::get().lines().size()) << c.address << " " << c.own_login;
        EXPECT_EQ(c.taken, vesk_library().time_offset.load() != 12345) << c.address;
    }
    vesk_set_own_login("");
}

TEST(Settings, ServiceNameAndFlagsFromTheIniFile) {
    const std::string dir = testing::TempDir();
    struct Case {
        std::string online;  // the [Online] section's lines
        uint32_t flags;
        std::string service;
        bool always_send_time;
    } cases[] = {
        {"", 0, "online", false},
        {"ServiceName=vesk2\nALWAYSSENDTIME=1\n", 1, "vesk2", true},
        {"ALWAYSSENDTIME=2\n", 0, "online", false},
        {"ServiceName=" + std::string(100, 's') + "\n", 0, std::string(79, 's'), false},
    };
    for (const Case& c : cases) {
        const std::string ini = dir + "/settings.ini";
        std::ofstream(ini) << "[Carrow]\nurl = inproc:\n[Online]\n" << c.online;
        EXPECT_EQ(static_cast<int>(c.flags), veskSetIniPathEx(ini.c_str(), c.flags | 2));
        EXPECT_EQ(c.service, vesk_library().service_name);
        EXPECT_EQ(c.always_send_time, vesk_library().always_send_time.load());
        EXPECT_EQ(c.flags != 0, vesk_library().wide_text.load());
        veskClose();
    }
}

class Library : public VeskTest {};

TEST_F(Library, LoginConnectedAndDisconnectedEvents) {
    EXPECT_TRUE(Events::get().wait("ev 35 A@FIRM"));
    EXPECT_TRUE(Events::get().wait("ev 14 A@FIRM"));
    EXPECT_EQ(1u, Events::get().count("ev 16 0"));
    // Connected: idle calls send no probe, so nothing changes while idle calls pass.
    const int pings = Events::get().pings();
    ASSERT_TRUE(wait_until([&] { return Events::get().pings() >= pings + 2; }));
    EXPECT_EQ(1u, Events::get().count("ev 16 0"));
    ds_->Stop();
    EXPECT_TRUE(Events::get().wait("ev 17 0"));
    EXPECT_EQ(1u, Events::get().count("ev 17 0"));
}

// A data server slower to answer than the idle calls come (stalled here) finds one probe of the
// library in its queue, not one for each idle call: processes waiting for a busy data server
// would otherwise bury it under probes faster than it answers them. On the network the processes
// meet.
TEST(LibraryOnTheNetwork, SendsOneProbeAtATimeToADataServerSlowToAnswer) {
    carrow_testing::Site site;
    const std::string ini = write_vesk_ini(site);
    {
        // The probe's answer may take as long as the test.
        std::string text = carrow_testing::read_file(ini);
        const std::string answer_wait = "timeout = 3000";
        ASSERT_NE(std::string::npos, text.find(answer_wait));
        std::ofstream(ini) << text.replace(text.find(answer_wait), answer_wait.size(),
                                           "timeout = 600000");
    }
    Events::get().reset(false);
    FakeDs ds(ini);
    ASSERT_TRUE(ds.ok());
    ds.Stall();
    ASSERT_NO_FATAL_FAILURE(open_library(ini));
    const int pings = Events::get().pings();
    ASSERT_TRUE(wait_until([&] { return Events::get().pings() >= pings + 10; }));
    ds.Resume();
    EXPECT_TRUE(Events::get().wait("ev 16 0")) << Events::get().dump();
    // The open request comes to the data server behind every probe sent before it.
    VESK_HANDLE h = veskOpenConnection(0, "Quote", "number", "id", nullptr, nullptr, 0);
    ASSERT_TRUE(wait_until([&] { return ds.opens().size() == 1; }));
    EXPECT_EQ(1, ds.commands());
    veskCloseConnection(h);
    veskClose();
}

// A data server left too little of a processor to answer the probe within the answer wait still
// has it in its queue: after a second probe in a row that timed out the next waits, and twice as
// long after each further one, instead of going at the next idle call.
TEST(LibraryOnTheNetwork, ProbesADataServerThatLetsThemTimeOutEverMoreRarely) {
    QuickAnswerSite quick;
    FakeDs& ds = quick.ds;
    ASSERT_TRUE(ds.ok());
    ds.Stall();
    ASSERT_NO_FATAL_FAILURE(open_library(quick.ini));
    // Probes go at once and after its time-out, then 10 s and 20 s later; the next would go 40 s
    // later.
    ASSERT_NO_FATAL_FAILURE(pass_in_steps_letting_probes_time_out(5));
    // The server answers what waited, too late; the next probe, once due, in time.
    ds.Resume();
    vesk_advance_ticks_for_test(50000);
    ASSERT_TRUE(Events::get().wait("ev 16 0")) << Events::get().dump();
    EXPECT_EQ(5, ds.commands());
    veskClose();
}

TEST_F(Library, AsynchronousCloseAndReopen) {
    void* closing = veskCloseAsynch();
    EXPECT_NE(nullptr, closing);
    // Setting up again waits for the close first.
    ASSERT_NO_FATAL_FAILURE(open_library(ini_));
    EXPECT_TRUE(Events::get().wait("ev 16 0", 2));
}

class WideTexts : public VeskTest {
  protected:
    void SetUp() override { Start(true); }
};

TEST_F(WideTexts, UnicodeColumnsArriveAsUtf16) {
    ds_->SetTable(2, "o10,c5", {{1, [](CommServMsg* m) {
                                     CommServMsgCompose(m, "oc", u"\u0414\u0430\u043d\u043d\u044b\u0435", "x");
                                 }}});
    VESK_HANDLE h = veskOpenConnection(0, "News", "text,code", "id", nullptr, nullptr, 0);
    ASSERT_TRUE(synced(h));
    EXPECT_EQ(1u, Events::get().count("ev 23 " + H(h) + " 1 \u0414\u0430\u043d\u043d\u044b\u0435|x"))
        << Events::get().dump();
    Close(h);
}

}  // namespace
}  // namespace vesk_testing
