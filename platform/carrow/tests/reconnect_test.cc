// Carrow getting its connection back on real nats-servers: from a node named alone in the url to
// the other nodes of its cluster, again from the node it moved to, and past logins that the
// network refuses meanwhile; and what it says while off the network. This test process is
// A@FIRM.main; B@FIRM is a raw client (hostile.h).
#include "platform/carrow/tests/hostile.h"
#include "testing/poll.h"
#include "testing/tcp_relay.h"
#include "testing/text_file.h"

namespace {

using CarrowReconnect = CarrowHostile;

// A process whose url names one node of a cluster alone (INI files written before every node
// was listed) moves, when that node is killed (kill -9) while it posts, to a node that the
// cluster announced to it: its records reach B on another node again, behind its goodbye, and
// B's reach it. The same with TLS between the processes and the nodes.
TEST_F(CarrowReconnect, AProcessWhoseUrlNamesOneNodeMovesToTheNodesItWasTold) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Site site(Cluster{3});
        std::string ca;
        if (tls) {
            const Certificate c = site.make_certificate("client");
            site.use_tls(c.certificate, c.key, c.certificate);
            ca = c.certificate;
        }
        Recorder::get().reset();
        ASSERT_EQ(CommServOpenPath(site.ini_alone(0).c_str()), 1) << CommServGetLastError();
        ASSERT_EQ(CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), ""), 1)
            << CommServGetLastError();
        ASSERT_EQ(CommServRegisterCallback("main", on_message), 1) << CommServGetLastError();
        const std::string second = site.url_on(1);
        auto b = site.raw_at(second.substr(0, second.find(',')), "B@FIRM", {"cmd"}, ca);
        ASSERT_EQ(b->expect("READY"), "READY");
        command(*b, "sub cwp.A@FIRM.main");
        command(*b, "sub cw.B@FIRM.x.A@FIRM.main");
        CutPoster poster(*b);
        ASSERT_TRUE(poster.flowing()) << "records do not arrive before the kill";
        site.kill_node(0);
        poster.cut();
        ASSERT_TRUE(poster.flowing()) << "records do not arrive after the kill";
        marker(*b, "from B");
        poster.stop();
        CommServClose();
        poster.check();
    }
}

// The first server of a url.
std::string first_server(const std::string& url) {
    return url.substr(0, url.find(','));
}

// The server that the log says the process got back on last ("" none).
std::string back_on() {
    const std::string said = "Carrow: back on the network at ";
    const std::string log = Log::get().text();
    const size_t at = log.rfind(said);
    if (at == std::string::npos) return "";
    const size_t from = at + said.size();
    return log.substr(from, log.find('\n', from) - from);
}

// A process that moved from the node its url names alone moves again when the node it moved to
// is lost too: it reaches the third node, which the cluster announced to an earlier connection,
// although neither its url's node nor the node it was on answers; and once its url's node is back
// and the third killed, it returns there. Each time its records reach B on a node that stays up,
// behind its goodbye, and B's reach it; and it says which server it is back on.
TEST_F(CarrowReconnect, AProcessThatMovedMovesAgainWhenItsNewNodeIsLost) {
    Site site(Cluster{3});
    ASSERT_EQ(CommServOpenPath(site.ini_alone(0).c_str()), 1) << CommServGetLastError();
    ASSERT_EQ(CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), ""), 1)
        << CommServGetLastError();
    ASSERT_EQ(CommServRegisterCallback("main", on_message), 1) << CommServGetLastError();
    // B on node b_node takes A's records while node killed is killed; returns the server A said
    // it is back on.
    auto fail_over = [&](int b_node, int killed) {
        SCOPED_TRACE("node " + std::to_string(killed) + " killed, B on node " +
                     std::to_string(b_node));
        auto b = site.raw_at(first_server(site.url_on(b_node)), "B@FIRM", {"cmd"});
        EXPECT_EQ(b->expect("READY"), "READY");
        command(*b, "sub cwp.A@FIRM.main");
        command(*b, "sub cw.B@FIRM.x.A@FIRM.main");
        Log::get().reset();
        CutPoster poster(*b);
        EXPECT_TRUE(poster.flowing()) << "records do not arrive before the kill";
        site.kill_node(killed);
        poster.cut();
        if (!poster.flowing()) {
            ADD_FAILURE() << "records do not arrive after the kill\n" << Log::get().text();
            return std::string();
        }
        marker(*b, "from B after node " + std::to_string(killed));
        poster.stop();
        poster.check();
        EXPECT_TRUE(Log::get().wait_for("Carrow: back on the network at ")) << Log::get().text();
        return back_on();
    };
    auto node_of = [&](const std::string& server) {
        for (int node = 0; node < site.nodes(); ++node) {
            if (first_server(site.url_on(node)) == server) return node;
        }
        return -1;
    };
    const int moved = node_of(fail_over(1, 0));
    ASSERT_TRUE(moved == 1 || moved == 2) << moved;
    const int third = 3 - moved;
    ASSERT_EQ(node_of(fail_over(third, moved)), third);
    site.start_node(0);
    ASSERT_EQ(node_of(fail_over(0, third)), 0);
}

// A process off the network says so a while after the loss, once, with the servers it tries,
// however many attempts follow; and when it is back, on which server. Its url names a relay to
// the server, which counts the attempts.
TEST_F(CarrowReconnect, AProcessOffTheNetworkSaysSoOnceAndSaysWhereItIsBack) {
    Site site;
    TcpRelay relay(site.port());
    const std::string url = "nats://127.0.0.1:" + std::to_string(relay.port());
    site.write_ini("url = " + url + "\n");
    login(site);
    auto regained = [](const Seen& s) {
        return s.msg_class == COMMSERV_CLASS_SYSTEM && s.code == COMMSERV_NET_REGAINED;
    };
    ASSERT_TRUE(Recorder::get().wait_for(regained));  // the login's notifications are in
    Log::get().reset();
    site.stop_server();
    const std::string off = "Carrow: no server of the network answers; trying " + url + "\n";
    ASSERT_TRUE(Log::get().wait_for(off)) << Log::get().text();
    const int attempts = relay.taken();
    EXPECT_TRUE(wait_until([&] { return relay.taken() >= attempts + 5; })) << relay.taken();
    Recorder::get().reset();
    site.start_server();
    ASSERT_TRUE(Recorder::get().wait_for(regained));
    EXPECT_EQ(Log::get().text(), off + "Carrow: back on the network at " + url + "\n");
}

// A process whose server cuts its logins for time as it reconnects (the server restarted with an
// authorization time-out that no login meets) is off the network, as when no server answers: it
// is never told that the network refuses more connections.
TEST_F(CarrowReconnect, ALoginCutForTimeAtReconnectionIsNotTheConnectionLimit) {
    Site site;
    login(site);
    auto regained = [](const Seen& s) {
        return s.msg_class == COMMSERV_CLASS_SYSTEM && s.code == COMMSERV_NET_REGAINED;
    };
    ASSERT_TRUE(Recorder::get().wait_for(regained));  // the login's notifications are in
    Log::get().reset();
    site.set_login_timeout("0.000001");
    const std::string off = "Carrow: no server of the network answers; trying " + site.url();
    ASSERT_TRUE(Log::get().wait_for(off)) << Log::get().text();
    EXPECT_EQ(Log::get().text().find("refuses more connections"), std::string::npos)
        << Log::get().text();
}

// A process whose login the network refuses when it reconnects (the site's passwords changed and
// the server restarted) tries again at every reconnection wait, and says so as at login, a log
// line and notification 0xFF11 with the reason, once; again when the reason changes (the network
// at its connection limit: 0xFF17, as at login; then the password again); and when the login is
// taken again (0xFF10, then 0xFF13).
TEST_F(CarrowReconnect, ARefusedLoginIsSaidWhenTheRefusalsBeginOrChangeAndEnd) {
    Site site;
    const std::string server_log = site.dir() + "/server.log";
    site.set_server_lines("log_file: \"" + server_log + "\"");
    login(site);
    const std::string refused = "the network refused login 'A@FIRM': wrong name or password";
    const std::string full = "refuses more connections: maximum connections exceeded";
    // Waits until the server has refused count more attempts of A's than so far.
    size_t attempts = 0;
    auto refusals = [&](const std::string& what, size_t count) {
        attempts += count;
        EXPECT_TRUE(wait_until([&] { return count_of(read_file(server_log), what) >= attempts; }))
            << read_file(server_log);
    };
    // What Carrow said: its log lines about the connection and its notifications, in order.
    auto said = [] {
        std::vector<std::string> lines;
        std::string log = Log::get().text();
        for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = log.substr(at, end - at);
            if (line.find("connection back") != std::string::npos ||
                line.find("again") != std::string::npos) {
                lines.push_back(line);
            }
        }
        for (const Seen& s : Recorder::get().seen()) {
            if (s.msg_class == COMMSERV_CLASS_SYSTEM)
                lines.push_back(std::to_string(s.code) + " " + s.text);
        }
        return lines;
    };
    // Carrow says a refusal in its log before its notification reaches the callback: waits
    // until what it said is what was meant (or the wait ends) and compares.
    auto says = [&](const std::vector<std::string>& meant) {
        wait_until([&] { return said() == meant; });
        EXPECT_EQ(said(), meant);
    };
    auto regained = [](const Seen& s) {
        return s.msg_class == COMMSERV_CLASS_SYSTEM && s.code == COMMSERV_NET_REGAINED;
    };
    ASSERT_TRUE(Recorder::get().wait_for(regained));  // the login's notifications are in
    Recorder::get().reset();
    site.set_extra_password("A@FIRM", "changed");
    refusals("authentication error", 3);
    says({
        "Carrow: cannot get the connection back: " + refused,
        std::to_string(COMMSERV_NET_LOST) + " A@FIRM.main ",
        std::to_string(COMMSERV_LOGIN_FAILED) + " " + refused + " ",
    });

    // The server takes one connection, which B holds (A's attempts may hold it for a moment).
    Log::get().reset();
    Recorder::get().reset();
    site.set_limits(0, 1);
    std::unique_ptr<Child> b;
    ASSERT_TRUE(wait_until([&] {
        b = site.raw("B@FIRM", {"cmd"});
        return b->expect("READY") == "READY";
    }));
    attempts = count_of(read_file(server_log), "maximum connections exceeded");
    refusals("maximum connections exceeded", 3);
    wait_until([&] { return said().size() >= 2; });
    std::vector<std::string> lines = said();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("cannot get the connection back: the network at "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(full), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(std::to_string(COMMSERV_CONNECT_FAILED) + " ")) << lines[1];
    EXPECT_NE(lines[1].find(full), std::string::npos) << lines[1];

    Log::get().reset();
    Recorder::get().reset();
    b.reset();
    attempts = count_of(read_file(server_log), "authentication error");
    refusals("authentication error", 3);
    says({
        "Carrow: cannot get the connection back: " + refused,
        std::to_string(COMMSERV_LOGIN_FAILED) + " " + refused + " ",
    });

    // The limit goes first, and the new server refuses the login; then the password changes back.
    site.set_limits(0, 0);
    attempts = count_of(read_file(server_log), "authentication error");
    refusals("authentication error", 2);
    Log::get().reset();
    Recorder::get().reset();
    site.set_extra_password("A@FIRM", "");
    ASSERT_TRUE(Recorder::get().wait_for(regained));
    says({
        "Carrow: the network took login 'A@FIRM' again",
        std::to_string(COMMSERV_LOGGED_IN) + " A@FIRM ",
        std::to_string(COMMSERV_NET_REGAINED) + " A@FIRM ",
    });
}

}  // namespace
