// The messaging service's system notifications, in this process on a real nats-server: each of
// 0xFF10 to 0xFF19 reaches its own hook (0xFF16 none), and a refused login (0xFF11) or connection
// (0xFF17) is also told to the requester of the last RELOGIN, as "LOGINFAILED" or
// "CONNECTFAILED" and the notification's text, by the services' variant of the frame only. This
// process is A@FIRM.tester, and the requester is its own address.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/service/cservice.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"

namespace {

using namespace carrow_testing;

// A service whose hooks note their names, with ".tester" as its RELOGIN requester.
class Hooked : public CService {
  public:
    explicit Hooked(CServiceVariant variant) : CService(variant) { requester_ = ".tester"; }
    const char* GetServiceName() override { return "hooked"; }
    void OnLoginOk(CommServMsg*) override { called.push_back("OnLoginOk"); }
    void OnConnectFailed(CommServMsg*) override { called.push_back("OnConnectFailed"); }
    void OnLoginFailed(CommServMsg*) override { called.push_back("OnLoginFailed"); }
    void OnSystemFF12(CommServMsg*) override { called.push_back("OnSystemFF12"); }
    void OnNetIntegrityOk(CommServMsg*) override { called.push_back("OnNetIntegrityOk"); }
    void OnNetIntegrityLost(CommServMsg*) override { called.push_back("OnNetIntegrityLost"); }
    void OnAddressesLost(CommServMsg*) override { called.push_back("OnAddressesLost"); }
    void OnSystemFF19(CommServMsg*) override { called.push_back("OnSystemFF19"); }
    void OnSystemFF15(CommServMsg*) override { called.push_back("OnSystemFF15"); }

    std::vector<std::string> called;
};

TEST(CServiceNotifications, EachReachesItsHookAndFailuresReachTheRequester) {
    const struct {
        uint16_t code;
        std::vector<std::string> hooks;
        const char* relay;  // the word told to the requester, or null
    } cases[] = {
        {0xFF10, {"OnLoginOk"}, nullptr},
        {0xFF11, {"OnLoginFailed"}, "LOGINFAILED"},
        {0xFF12, {"OnSystemFF12"}, nullptr},
        {0xFF13, {"OnNetIntegrityOk"}, nullptr},
        {0xFF14, {"OnNetIntegrityLost"}, nullptr},
        {0xFF15, {"OnSystemFF15"}, nullptr},
        {0xFF16, {}, nullptr},
        {0xFF17, {"OnConnectFailed"}, "CONNECTFAILED"},
        {0xFF18, {"OnAddressesLost"}, nullptr},
        {0xFF19, {"OnSystemFF19"}, nullptr},
        {0xFF1A, {}, nullptr},  // beyond the range
    };
    Site site;
    for (CServiceVariant variant : {CServiceVariant::service, CServiceVariant::watchdog}) {
        const bool relays = variant == CServiceVariant::service;
        SCOPED_TRACE(relays ? "service" : "watchdog");
        Recorder::get().reset();
        login_recording(site, "A@FIRM", "tester");
        Hooked service(variant);  // closes Carrow when it ends
        std::vector<std::string> told;
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.code);
            service.called.clear();
            CarrowRecord notification;
            notification.msg.msgClass = COMMSERV_CLASS_SYSTEM;
            notification.msg.code = c.code;
            const std::string text = "text of " + std::to_string(c.code);
            ASSERT_TRUE(CommServMsgCompose(&notification.msg, "c", text.c_str()));
            EXPECT_EQ(service.OnMessage(&notification.msg, nullptr), 0u);
            EXPECT_EQ(service.called, c.hooks);
            if (relays && c.relay != nullptr) told.push_back(c.relay + (" " + text));
        }
        // Posts to one address arrive in order: once the marker is there, every relay is.
        CarrowRecord marker;
        CommServSetMsgToAddress(&marker.msg, ".tester");
        CommServMsgCompose(&marker.msg, "c", "marker");
        ASSERT_EQ(CommServPostMsg(&marker.msg), 1) << CommServGetLastError();
        ASSERT_TRUE(Recorder::get().wait_for([](const Seen& s) { return s.text == "marker"; }));
        std::vector<std::string> heard;
        for (const Seen& s : Recorder::get().seen()) {
            if (s.msg_class != COMMSERV_CLASS_COMMAND || s.code != COMMSERV_CODE_TEXT_REPLY)
                continue;
            EXPECT_EQ(s.sender, "A@FIRM.tester");
            heard.push_back(s.text);
        }
        EXPECT_EQ(heard, told);
    }
}

}  // namespace
