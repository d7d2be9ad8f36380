// The site's limits on a real nats-server: a login that opens more subscriptions on a connection,
// or more connections, than the site file allows is refused, while the peers within the limits go
// on working; a login that the server cuts for time is not taken for one beyond the limit. This
// test process is A@FIRM.main.
#include <string>

#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"

namespace {

using namespace carrow_testing;

class CarrowLimits : public ::testing::Test {
  protected:
    void TearDown() override { CommServClose(); }
};

// The number at the start of text ("12 ..." -> 12), or -1.
int leading_number(const std::string& text) {
    return text.empty() || text[0] < '0' || text[0] > '9' ? -1 : std::stoi(text);
}

TEST_F(CarrowLimits, AnOverLimitClientIsRefusedWhileTheOthersGoOn) {
    Site site;
    site.set_limits(200, 12);
    login_recording(site, "A@FIRM", "main");
    auto b = site.peer("B@FIRM", "svc");
    ASSERT_EQ(send_text(0, 0, "B@FIRM.svc", "before"), "echo:before");

    // Subscriptions beyond the limit end the connection that asks for them.
    auto subscriber = site.raw("C@FIRM", {"cmd"});
    ASSERT_EQ(subscriber->expect("READY"), "READY");
    subscriber->send("subs 150 cwp.*.*");
    EXPECT_EQ(subscriber->expect("OPEN"), "OPEN") << "within the limit";
    subscriber->send("subs 1000 cwp.*.*");
    const std::string closed = subscriber->expect("CLOSED");
    EXPECT_NE(closed.find("aximum"), std::string::npos) << closed;
    EXPECT_NE(closed.find("ubscriptions"), std::string::npos) << closed;
    EXPECT_EQ(send_text(0, 0, "B@FIRM.svc", "after subscriptions"), "echo:after subscriptions");

    // Connections beyond the limit are refused; the peers that are in stay in.
    auto connector = site.raw("C@FIRM", {"cmd"});
    ASSERT_EQ(connector->expect("READY"), "READY");
    connector->send("conns 50");
    const std::string conns = connector->expect("CONNS");
    ASSERT_EQ(conns.rfind("CONNS ", 0), 0u) << conns;
    const int opened = leading_number(conns.substr(6));
    EXPECT_GE(opened, 1) << conns;
    EXPECT_LT(opened, 12) << conns;  // the server's refusal text may not reach the client
    EXPECT_EQ(send_text(0, 0, "B@FIRM.svc", "after connections"), "echo:after connections");
    // A login that finds the server full is told so, not that the protocol failed.
    EXPECT_EQ(CommServIdentify("D@FIRM", Site::password("D@FIRM").c_str(), ""), 0);
    const std::string refused = CommServGetLastError();
    EXPECT_NE(refused.find("refuses more connections"), std::string::npos) << refused;
    EXPECT_NE(refused.find("maximum connections exceeded"), std::string::npos) << refused;
}

// A server cuts a login it has not finished within its authorization time-out, as a late login
// on a busy machine meets it: here every login, at once. The login did not reach the network (a
// later try may succeed), and the failure says the server's reason, not the connection limit.
// Now and then the server takes a login before its timer runs out: that login is closed and the
// next one tried.
TEST_F(CarrowLimits, ALoginCutForTimeIsUnreachableWithTheServersReason) {
    Site site;
    site.set_login_timeout("0.000001");
    int taken = 0;
    for (;;) {
        ASSERT_EQ(CommServOpenPath(site.ini().c_str()), 1) << CommServGetLastError();
        if (CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), "") == 0) break;
        CommServClose();
        ASSERT_LT(++taken, 10) << "the server took every login despite its time-out";
    }
    const std::string cut = CommServGetLastError();
    EXPECT_EQ(CommServLoginUnreachable(), 1) << cut;
    EXPECT_NE(cut.find("cannot reach the network at " + site.url() + ": Authentication Timeout"),
              std::string::npos)
        << cut;
}

}  // namespace
