// Carrow on a cluster of three real nats-server nodes joined by routes (carrow-site writes every
// node's configuration from one site file): peers on different nodes reach each other, start
// and fail over while any node is up, and a server that is not one of the site's nodes is
// refused at the route port. This test process is A@FIRM.main on the first node.
#include <fstream>
#include <string>
#include <vector>

#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/loopback.h"
#include "testing/text_file.h"

namespace {

using namespace carrow_testing;

class CarrowCluster : public ::testing::Test {
  protected:
    void SetUp() override { Recorder::get().reset(); }
    void TearDown() override { CommServClose(); }

    // True once every peer answers every other and this process (bounded wait).
    static bool all_reach_each_other(const std::vector<Child*>& peers,
                                     const std::vector<std::string>& addresses) {
        return wait_until([&] {
            for (size_t i = 0; i < peers.size(); ++i) {
                if (send_text(0, 0, addresses[i].c_str(), "x") != "echo:x") return false;
                const std::string& next = addresses[(i + 1) % peers.size()];
                peers[i]->send("send " + next + " y");
                if (peers[i]->expect("ANSWER") != "ANSWER echo:y") return false;
            }
            return true;
        });
    }
};

TEST_F(CarrowCluster, PeersOnEveryNodeReachEachOtherAndFailOver) {
    Site site(Cluster{3});
    login_recording(site, "A@FIRM", "main");
    auto b = site.peer("B@FIRM", "svc", "", 1);
    auto c = site.peer("C@FIRM", "svc", "", 2);
    const std::vector<Child*> peers{b.get(), c.get()};
    const std::vector<std::string> addresses{"B@FIRM.svc", "C@FIRM.svc"};
    ASSERT_TRUE(all_reach_each_other(peers, addresses));

    // kill -9 of the second node: its peer goes on through the third.
    site.kill_node(1);
    EXPECT_TRUE(all_reach_each_other(peers, addresses)) << "after kill -9 of N2";
    // A peer whose first server is down starts on the next one (reachable from this node once its
    // node has told the others of its subscriptions).
    auto d = site.peer("D@FIRM", "svc", "", 1);
    EXPECT_TRUE(wait_until([] { return send_text(0, 0, "D@FIRM.svc", "z") == "echo:z"; }));
    site.start_node(1);

    // A frozen node: this process notices it and moves on.
    Recorder::get().reset();
    site.freeze_node(0);
    EXPECT_TRUE(Recorder::get().wait_for([](const Seen& s) {
        return s.msg_class == COMMSERV_CLASS_SYSTEM && s.code == COMMSERV_NET_REGAINED;
    })) << "no reconnection away from the frozen node";
    EXPECT_TRUE(all_reach_each_other(peers, addresses)) << "with N1 frozen";
    site.thaw_node(0);
}

// A peer whose node is killed is back on another node within a fraction of its heartbeats'
// allowance, but it gave up everything it held for its peers when its connection was lost: it
// says goodbye before its first heartbeat, so that the peers following it hear it gone (0xFF18)
// and can ask again, and it is reachable at once afterwards.
TEST_F(CarrowCluster, APeerBackFromALostConnectionIsReportedGoneOnce) {
    Site site(Cluster{3});
    site.write_ini("heartbeat = 1000\n");  // a second of heartbeats: the move takes far less
    login_recording(site, "A@FIRM", "main");
    auto b = site.peer("B@FIRM", "svc", "", 1);
    ASSERT_EQ(send_text(0, 0, "B@FIRM.svc", "x"), "echo:x");  // this process follows B@FIRM
    auto gone = [](const Seen& s) {
        return s.msg_class == COMMSERV_CLASS_SYSTEM && s.code == COMMSERV_ADDRESSES_GONE &&
               s.text.find("B@FIRM.svc") != std::string::npos;
    };
    Recorder::get().reset();
    site.kill_node(1);
    EXPECT_TRUE(Recorder::get().wait_for(gone)) << "the peer's loss was not reported";
    EXPECT_EQ(send_text(0, 0, "B@FIRM.svc", "y"), "echo:y");
    int reports = 0;
    for (const Seen& s : Recorder::get().seen())
        reports += gone(s) ? 1 : 0;
    EXPECT_EQ(reports, 1);
}

// A nats-server of its own with a route to the first node's route port, and a client of it that
// publishes a record to this process in ROOT.master's name; the client first publishes through a
// genuine node to show that a record would get through a route.
TEST_F(CarrowCluster, AServerOutsideTheSiteIsRefusedAtTheRoutePort) {
    Site site(Cluster{2});
    login_recording(site, "A@FIRM", "main");
    const std::string forged_record = "0100ff00000000000000";  // class 0xFF, no fields
    auto hex = [](const std::string& text) {
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned char ch : text) {
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
        return out;
    };
    auto publish_through = [&](const std::string& url, const std::string& text) {
        auto client = site.raw_at(url, "ROOT", {"cmd"});
        ASSERT_EQ(client->expect("READY"), "READY") << url;
        client->send("repeat 20 cw.A@FIRM.main.ROOT.master " + forged_record + hex(text));
        EXPECT_EQ(client->expect("DONE"), "DONE");
    };
    auto arrived = [](const std::string& text, std::chrono::milliseconds limit) {
        return Recorder::get().wait_for([&](const Seen& s) { return s.text == text; }, nullptr,
                                        limit);
    };
    const std::string second_node = site.url_on(1).substr(0, site.url_on(1).find(','));
    publish_through(second_node, "genuine");
    ASSERT_TRUE(arrived("genuine", kWait)) << "no record through the route";

    const Certificate own = site.make_certificate("rogue");
    const std::string site_cert = site.route_certificate().certificate,
                      site_key = site.route_certificate().key;
    struct Case {
        const char* what;
        std::string credentials;  // of the route URL
        std::string tls;          // the rogue's route TLS block
    } cases[] = {
        {"no login, no TLS", "", ""},
        {"the route login, TLS with its own certificate", "route:pw-route@",
         "tls { cert_file: \"" + own.certificate + "\", key_file: \"" + own.key +
             "\", ca_file: \"" + site_cert + "\" }"},
        {"the site's certificate, a wrong route password", "route:guess@",
         "tls { cert_file: \"" + site_cert + "\", key_file: \"" + site_key + "\", ca_file: \"" +
             site_cert + "\" }"},
    };
    const int route_port = site.route_port(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int port = loopback_free_port();
        const std::string conf = site.dir() + "/rogue.conf", log = site.dir() + "/rogue.log";
        std::ofstream(conf) << "listen: \"127.0.0.1:" << port
                            << "\"\ncluster {\n  name: \"carrow\"\n"
                            << "  listen: \"127.0.0.1:" << loopback_free_port()
                            << "\"\n  routes: [\"nats-route://" << c.credentials
                            << "127.0.0.1:" << route_port << "\"]\n  " << c.tls << "\n}\n";
        std::remove(log.c_str());
        Child rogue({"/usr/sbin/nats-server", "-c", conf, "-l", log});
        ASSERT_TRUE(wait_until([&] { return loopback_port_open(port); })) << read_file(log);
        // An attempt of the rogue's route, ended by the node.
        ASSERT_TRUE(wait_until([&] {
            return count_of(read_file(log), "Router connection closed") >= 1;
        })) << read_file(log);
        publish_through("nats://127.0.0.1:" + std::to_string(port), c.what);
        EXPECT_FALSE(arrived(c.what, std::chrono::milliseconds(1000))) << read_file(log);
    }
}

}  // namespace
