// Carrow's parts on their own: names, settings, the site directory and its server configuration,
// passwords, presence, the liveness judgement, the log of dropped records, what is said off the
// network, and records with their layout bodies.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/dt.h"
#include "common/msg.h"
#include "platform/carrow/carrow.h"
#include "platform/carrow/directory.h"
#include "platform/carrow/drop_log.h"
#include "platform/carrow/liveness.h"
#include "platform/carrow/names.h"
#include "platform/carrow/outage_log.h"
#include "platform/carrow/password.h"
#include "platform/carrow/presence.h"
#include "platform/carrow/record_holder.h"
#include "platform/carrow/settings.h"
#include "platform/carrow/site_config.h"
#include "platform/carrow/wire_format.h"
#include "testing/rc.h"

namespace {

using namespace carrow;

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/carrow-parts-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name) << text;
        return path_ + "/" + name;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(CarrowNames, ValidTokensOnly) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"ROOT", true},         {"A@FIRM", true}, {"ds", true},
        {"x_1-2+3=!#%&", true}, {"", false},      {"a.b", false},
        {"a*", false},          {"a>", false},    {"a b", false},
        {"a\"b", false},        {"~", false},     {"a$b", false},
        {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(name_is_valid(c.text), c.valid) << c.text;
    EXPECT_FALSE(name_is_valid(std::string(kMaxNameLength + 1, 'a')));
}

TEST(CarrowNames, Addresses) {
    Address a;
    std::string error;
    ASSERT_TRUE(address_parse("ROOT.master", "ME", &a, &error));
    EXPECT_EQ(a.login, "ROOT");
    EXPECT_EQ(a.service, "master");
    ASSERT_TRUE(address_parse(".ds", "ME@F", &a, &error));
    EXPECT_EQ(a.login, "ME@F");
    EXPECT_EQ(a.service, "ds");
    for (const char* bad : {"ROOT", "ROOT.", ".", "a.b.c", "R*.x", ""}) {
        EXPECT_FALSE(address_parse(bad, "ME", &a, &error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
    EXPECT_EQ(address_login(".ds", "ME"), "ME");
    EXPECT_EQ(address_login("ROOT.master", "ME"), "ROOT");
    EXPECT_EQ(address_login("ROOT", "ME"), "ROOT");
}

TEST(CarrowSettings, DefaultsValuesAndBounds) {
    TempDir dir;
    Settings s;
    std::string error;
    ASSERT_TRUE(settings_load(dir.path() + "/missing.ini", &s, &error));
    EXPECT_EQ(s.url, "nats://127.0.0.1:4222");
    EXPECT_EQ(s.trusted_group, "InfoSrc");
    EXPECT_EQ(s.send_timeout_ms, 30000u);

    std::string ini =
        dir.file("a.ini",
                 "[Other]\nurl = wrong\n[carrow]\nURL = inproc:\ndirectory = site.dir\n"
                 "timeout = 250\ntrusted = Feeds\n");
    ASSERT_TRUE(settings_load(ini, &s, &error)) << error;
    EXPECT_EQ(s.url, "inproc:");
    EXPECT_EQ(s.directory, dir.path() + "/site.dir");
    EXPECT_EQ(s.send_timeout_ms, 250u);
    EXPECT_EQ(s.trusted_group, "Feeds");

    for (const char* bad : {"timeout = 0", "timeout = x", "heartbeat = 600001", "ping = -1"}) {
        EXPECT_FALSE(
            settings_load(dir.file("b.ini", std::string("[Carrow]\n") + bad + "\n"), &s, &error))
            << bad;
        EXPECT_NE(error.find("is not a number"), std::string::npos) << error;
    }
}

TEST(CarrowDirectory, SaveLoadAndGroups) {
    TempDir dir;
    Directory d;
    d.users["ROOT"] = password_hash(password_derive("secret", "more"), 4);
    d.users["A@F"] = password_hash(password_derive("a", ""), 4);
    d.groups["InfoSrc"] = {"ROOT", "GATE"};

    d.nodes["N1"] = {"node1.example", 4222, 6222};
    d.nodes["N2"] = {"::1", 4223, 6223};
    d.route_hash = password_hash(password_derive("route", ""), 4);
    d.limits = {5000, 300};
    std::string path = dir.path() + "/site.dir", error;
    ASSERT_TRUE(directory_save(path, d, &error)) << error;

    Directory back;
    ASSERT_TRUE(directory_load(path, &back, &error)) << error;
    EXPECT_EQ(back.users, d.users);
    EXPECT_EQ(back.groups, d.groups);
    EXPECT_EQ(back.nodes, d.nodes);
    EXPECT_EQ(back.route_hash, d.route_hash);
    EXPECT_EQ(back.limits.subscriptions, 5000);
    EXPECT_EQ(back.limits.connections, 300);
    EXPECT_TRUE(directory_contains(back, "InfoSrc", "GATE"));
    EXPECT_FALSE(directory_contains(back, "InfoSrc", "A@F"));
    EXPECT_FALSE(directory_contains(back, "Admin", "ROOT"));

    std::string text;
    std::getline(std::ifstream(path), text, '\0');
    EXPECT_EQ(text.find("secret"), std::string::npos) << "a password in the clear";

    for (const char* bad :
         {"[users]\nROOT = plain\n", "[users]\nA.B = $2b$04$x\n", "[groups]\nInfoSrc = ROOT, A*B\n",
          "[nodes]\nN1 = host, 4222\n", "[nodes]\nN1 = host, 4222, 70000\n",
          "[nodes]\nN.1 = host, 4222, 6222\n", "[cluster]\nroute = plain\n",
          "[limits]\nsubscriptions = 0\n", "[limits]\nconnections = many\n"}) {
        EXPECT_FALSE(directory_load(dir.file("bad.dir", bad), &back, &error)) << bad;
    }
    EXPECT_FALSE(directory_load(dir.path(), &back, &error));
    EXPECT_NE(error.find("is a folder"), std::string::npos) << error;

    // Rewrites keep the file private, also when it was made readable by others.
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(directory_save(path, d, &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CarrowDirectory, OnlyWellFormedBcryptHashes) {
    const std::string salt_and_hash(53, 'a');
    struct Case {
        std::string hash;
        bool valid;
    } cases[] = {
        {password_hash(password_derive("p", ""), 4), true},
        {"$2a$10$" + salt_and_hash, true},
        {"$2y$31$" + salt_and_hash, true},
        {"$2b$03$" + salt_and_hash, false},            // cost too low
        {"$2b$32$" + salt_and_hash, false},            // cost too high
        {"$2c$10$" + salt_and_hash, false},            // unknown variant
        {"$2b$10$" + salt_and_hash + "a", false},      // too long
        {"$2b$10$" + salt_and_hash.substr(1), false},  // too short
        // What once reached the server's configuration unquoted.
        {"$2b$10$" + salt_and_hash.substr(2) + "\"}", false},
        {"$2b\", permissions: {publish: \">\"}}, {user: \"X\", password: \"y", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bcrypt_hash_is_valid(c.hash), c.valid) << c.hash;
        TempDir dir;
        Directory back;
        std::string error;
        EXPECT_EQ(
            directory_load(dir.file("site.dir", "[users]\nA = " + c.hash + "\n"), &back, &error),
            c.valid)
            << c.hash;
    }
}

TEST(CarrowPassword, DeriveHashVerify) {
    EXPECT_EQ(password_derive("p", "e"), password_derive("p", "e"));
    EXPECT_NE(password_derive("p", "e"), password_derive("pe", ""));
    EXPECT_NE(password_derive("p", ""), password_derive("p", "e"));
    EXPECT_EQ(password_derive("p", nullptr), password_derive("p", ""));
    EXPECT_EQ(password_derive("p", "").size(), 64u);

    std::string hash = password_hash(password_derive("p", "e"), 4);
    ASSERT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
    EXPECT_TRUE(password_verify(password_derive("p", "e"), hash));
    EXPECT_FALSE(password_verify(password_derive("p", "x"), hash));
    EXPECT_FALSE(password_verify(password_derive("p", "e"), "plain"));
}

// The single server of a site at host:port with tls.
SiteServer single(const std::string& host, int port, const SiteTls& tls = {}) {
    SiteServer server;
    server.host = host;
    server.port = port;
    server.tls = tls;
    return server;
}

TEST(CarrowSiteConfig, EachLoginMayOnlySpeakForItself) {
    Directory d;
    d.users["A@F"] = "$2b$04$hash";
    std::string text, error;
    ASSERT_TRUE(site_config_text(d, single("127.0.0.1", 4333), &text, &error)) << error;
    for (const char* part : {"listen: \"127.0.0.1:4333\"", "max_payload: 67108864", "user: \"A@F\"",
                             "password: \"$2b$04$hash\"",
                             "\"cw.*.*.A@F.*\", \"cwa.*.A@F.>\", \"cwp.A@F.*\", \"cwq.*\"",
                             "\"cw.A@F.*.*.*\", \"cwa.A@F.>\", \"cwp.*.*\", \"cwq.A@F\""}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // Nobody may answer on a reply subject it was handed: that let anyone publish anywhere.
    EXPECT_EQ(text.find("allow_responses"), std::string::npos) << text;
    EXPECT_EQ(text.find("tls"), std::string::npos) << text;

    ASSERT_TRUE(site_config_text(d, single("::1", 4333, {"/c/cert.pem", "/c/key \"x\".pem"}), &text,
                                 &error));
    EXPECT_NE(text.find("cert_file: \"/c/cert.pem\"\n  key_file: \"/c/key \\\"x\\\".pem\""),
              std::string::npos)
        << text;
    for (const char* host : {"", "a b", "h\"}", "h\nx"}) {
        EXPECT_FALSE(site_config_text(d, single(host, 4333), &text, &error)) << host;
    }
}

// A node of a three-node cluster: its name, listen and route addresses, the route login with
// its hash, route TLS both ways, a route to each other node carrying the route password, a short
// ping, and the same logins and limits as every other node.
TEST(CarrowSiteConfig, EveryNodeOfAClusterFromOneSiteFile) {
    Directory d;
    d.users["A@F"] = "$2b$04$hash";
    d.nodes = {{"N1", {"10.0.0.1", 4222, 6222}},
               {"N2", {"10.0.0.2", 4222, 6222}},
               {"N3", {"::1", 4223, 6223}}};
    d.limits = {500, 40};
    const std::string route_password = password_derive("route secret", "");
    d.route_hash = password_hash(route_password, 4);
    SiteServer node;
    node.node = "N2";
    node.route_tls = {"/c/route.pem", "/c/route.key"};
    node.route_ca = "/c/ca.pem";
    node.route_password = route_password;
    std::string text, error;
    ASSERT_TRUE(site_config_text(d, node, &text, &error)) << error;
    for (const std::string& part :
         {std::string("server_name: \"N2\""), std::string("listen: \"10.0.0.2:4222\""),
          std::string("max_subscriptions: 500\nmax_connections: 40\n"),
          std::string("ping_interval: \"1s\"\nping_max: 3\n"),
          std::string("  listen: \"10.0.0.2:6222\""),
          "    user: \"route\"\n    password: \"" + d.route_hash + "\"",
          std::string("    cert_file: \"/c/route.pem\"\n    key_file: \"/c/route.key\"\n"
                      "    ca_file: \"/c/ca.pem\"\n    verify: true\n"),
          "\"nats-route://route:" + route_password + "@10.0.0.1:6222\"",
          "\"nats-route://route:" + route_password + "@[::1]:6223\"",
          std::string("user: \"A@F\"")}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_EQ(text.find("@10.0.0.2:6222"), std::string::npos) << "a route to itself";
    EXPECT_EQ(text.find("route secret"), std::string::npos);

    // Without nodes: one server, the default limits, no routes and the server's own ping.
    Directory single_server;
    single_server.users = d.users;
    ASSERT_TRUE(site_config_text(single_server, single("127.0.0.1", 4333), &text, &error));
    EXPECT_NE(text.find("max_subscriptions: 1001\nmax_connections: 10000\n"), std::string::npos)
        << text;
    for (const char* absent : {"cluster", "server_name", "ping_interval"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;

    struct Case {
        const char* why;
        SiteServer server;
        std::string route_hash;
    } refused[] = {
        {"unknown node", node, d.route_hash},
        {"no route certificate", node, d.route_hash},
        {"no CA for the other nodes", node, d.route_hash},
        {"wrong route password", node, d.route_hash},
        {"no route login in the site file", node, ""},
    };
    refused[0].server.node = "N9";
    refused[1].server.route_tls = {};
    refused[2].server.route_ca.clear();
    refused[3].server.route_password = password_derive("guess", "");
    for (const Case& c : refused) {
        Directory changed = d;
        changed.route_hash = c.route_hash;
        EXPECT_FALSE(site_config_text(changed, c.server, &text, &error)) << c.why;
    }
}

TEST(CarrowWireFormat, FieldsTravelAsAPrefixOfTheBody) {
    struct Case {
        const char* origin;
        bool has_error;
        std::string error;
        size_t prefix;
    } cases[] = {
        {"", false, "", 10},
        {"ROOT.master", false, "", 10 + 2 + 11},
        {"", true, "", 10 + 2},
        {"", true, "refused by peer", 10 + 2 + 15},
        {"GATE.fwd", true, std::string(70000, 'e'), 10 + 2 + 8 + 2 + 65535},  // the error is cut
    };
    const std::string body("\x00\x01body", 6);
    for (const Case& c : cases) {
        Envelope e;
        e.msg_class = 0x7E;
        e.code = 0xFFFE;
        e.send_id = 0x12345678;
        e.priority = 9;
        e.origin = c.origin;
        e.has_error = c.has_error;
        e.error = c.error;
        std::string payload;
        wire_encode_prefix(e, &payload);
        EXPECT_EQ(payload.size(), c.prefix) << c.origin;
        payload += body;
        Envelope back;
        ASSERT_EQ(
            wire_decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &back),
            nullptr);
        EXPECT_EQ(back.msg_class, 0x7E);
        EXPECT_EQ(back.code, 0xFFFE);
        EXPECT_EQ(back.send_id, 0x12345678u);
        EXPECT_EQ(back.priority, 9);
        EXPECT_EQ(back.origin, c.origin);
        EXPECT_EQ(back.has_error, c.has_error);
        EXPECT_EQ(back.error, c.error.substr(0, WIRE_MAX_ERROR));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.body), back.body_length), body);
    }
    // Every prefix cut short is refused, never read as zeros.
    Envelope e;
    e.origin = "A.b";
    e.has_error = true;
    e.error = "x";
    std::string payload;
    wire_encode_prefix(e, &payload);
    for (size_t n = 0; n < payload.size(); ++n) {
        Envelope back;
        EXPECT_NE(wire_decode(reinterpret_cast<const uint8_t*>(payload.data()), n, &back), nullptr)
            << n;
    }
}

TEST(CarrowWireFormat, BundlesSplitIntoTheirRecordsOrAreRefusedWhole) {
    auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    const std::vector<std::string> records = {
        std::string("\x01\x00\xFF\x00\x01\x00\x00\x00\x00\x00a", 11), std::string(300, '\x01'),
        std::string(1, '\x01')};
    std::string bundle = records[0];
    for (size_t i = 1; i < records.size(); ++i)
        wire_bundle_add(&bundle, records[i].data(), records[i].size());
    uint16_t count = 0;
    ASSERT_TRUE(wire_is_bundle(bytes(bundle), bundle.size(), &count));
    EXPECT_EQ(count, records.size());
    std::vector<WireRecord> split;
    ASSERT_EQ(wire_bundle_split(bytes(bundle), bundle.size(), &split), nullptr);
    ASSERT_EQ(split.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(split[i].payload), split[i].length),
                  records[i]);
    }
    EXPECT_FALSE(wire_is_bundle(bytes(records[0]), records[0].size(), &count));
    Envelope e;
    EXPECT_STREQ(wire_decode(bytes(bundle), bundle.size(), &e),
                 "a bundle of records where one record is expected");

    struct Case {
        std::string bytes;
        const char* fault;
    } cases[] = {
        {std::string("\x80\x00\x00", 3), "a bundle without records"},
        {std::string("\x80\x02\x00\x01\x00\x01", 6), "a bundle shorter than its count of records"},
        {std::string("\x80\x01\x00\x00\x00", 5), "a bundled record's length is wrong"},
        {std::string("\x80\x01\x00\x05\x00\x01", 6), "a bundled record's length is wrong"},
        {std::string("\x80\x01\x00\x01\x00\x01\x01", 7), "bytes after the last record of a bundle"},
        {std::string("\x80\x01", 2), "not a bundle of records"},
    };
    for (const Case& c : cases) {
        const char* fault = wire_bundle_split(bytes(c.bytes), c.bytes.size(), &split);
        EXPECT_STREQ(fault, c.fault) << c.fault;
    }
    // Every cut of a good bundle is refused.
    for (size_t n = 0; n < bundle.size(); ++n)
        EXPECT_NE(wire_bundle_split(bytes(bundle), n, &split), nullptr) << n;
}

TEST(CarrowPresence, GoodbyeExpiryAndTheFormsOfTheList) {
    using namespace std::chrono_literals;
    Presence p;
    p.reset("ME", "self", 3, 100);
    auto t0 = Presence::Clock::now();
    EXPECT_TRUE(p.follow("B"));
    EXPECT_FALSE(p.follow("B"));
    p.heard("cwp.B.one", Presence::heartbeat_body("i1", 100), t0);
    p.heard("cwp.B.two", Presence::heartbeat_body("i2", 100), t0);
    p.heard("cwp.ME.ds", Presence::heartbeat_body("i3", 100), t0);
    p.heard("cwp.ME.main", Presence::heartbeat_body("self", 100), t0);  // this process: ignored

    using List = std::vector<std::string>;
    EXPECT_EQ(p.heard("cwp.B.one", Presence::goodbye_body("other"), t0), List{});
    EXPECT_EQ(p.heard("cwp.B.one", Presence::goodbye_body("i1"), t0), List{"B.one"});
    EXPECT_EQ(p.expire(t0 + 300ms), List{}) << "within three heartbeats and a fifth";
    p.pause();
    EXPECT_EQ(p.expire(t0 + 10s), List{}) << "nothing expires while disconnected";
    p.resume(t0 + 10s);
    EXPECT_EQ(p.expire(t0 + 10s + 300ms), List{});
    EXPECT_EQ(p.expire(t0 + 10s + 400ms), (List{"B.two", "ME.ds", ".ds", "B"}));
    EXPECT_EQ(p.expire(t0 + 20s), List{});
}

// An address known from its records before its first heartbeat is heard: gone after a goodbye of
// any of its instances, or after the heartbeats of this process's interval it missed; its first
// heartbeat takes over. A process without a service sends no heartbeats and is not followed.
TEST(CarrowPresence, AddressesKnownFromTheirRecords) {
    using namespace std::chrono_literals;
    using List = std::vector<std::string>;
    Presence p;
    p.reset("ME", "self", 3, 100);  // gone 340 ms after the last sign
    auto t0 = Presence::Clock::now();
    for (const char* address : {"B.one", "B.two", "C.~", "D.svc"})
        p.sign_of_life(address, t0);
    EXPECT_EQ(p.heard("cwp.B.one", Presence::goodbye_body("b1"), t0), List{"B.one"});
    p.heard("cwp.D.svc", Presence::heartbeat_body("d1", 1000), t0);
    p.sign_of_life("B.two", t0 + 200ms);
    EXPECT_EQ(p.expire(t0 + 400ms), List{});
    EXPECT_EQ(p.expire(t0 + 540ms), (List{"B.two", "B"}));
    EXPECT_EQ(p.heard("cwp.D.svc", Presence::goodbye_body("d2"), t0 + 1s), List{})
        << "another instance than the one heard";
    EXPECT_EQ(p.expire(t0 + 3s), List{}) << "D's own interval counts";
    EXPECT_EQ(p.heard("cwp.D.svc", Presence::goodbye_body("d1"), t0 + 3s), (List{"D.svc", "D"}));
    EXPECT_EQ(p.expire(t0 + 1h), List{}) << "C.~ is not followed";
}

// A process killed and started again at once: its new instance's first heartbeat ends the
// instance before, once that has missed a heartbeat, so that the peers hear the address gone
// although its silence had not run out. An instance still beating keeps the address beside it.
TEST(CarrowPresence, AnotherInstanceEndsTheOneThatMissedAHeartbeat) {
    using namespace std::chrono_literals;
    using List = std::vector<std::string>;
    Presence p;
    p.reset("ME", "self", 3, 100);
    auto t0 = Presence::Clock::now();
    p.heard("cwp.B.one", Presence::heartbeat_body("i1", 100), t0);
    EXPECT_EQ(p.heard("cwp.B.one", Presence::heartbeat_body("i2", 100), t0 + 100ms), List{})
        << "i1 is on time";
    EXPECT_EQ(p.heard("cwp.B.one", Presence::heartbeat_body("i3", 100), t0 + 200ms), List{})
        << "i2 is on time";
    EXPECT_EQ(p.heard("cwp.B.one", Presence::heartbeat_body("i4", 100), t0 + 330ms), List{"B.one"})
        << "i1, i2 and i3 each missed a heartbeat";
    EXPECT_EQ(p.heard("cwp.B.one", Presence::goodbye_body("i3"), t0 + 330ms), List{});
    EXPECT_EQ(p.expire(t0 + 500ms), List{}) << "i4 is alive";
    EXPECT_EQ(p.heard("cwp.B.one", Presence::goodbye_body("i4"), t0 + 500ms), (List{"B.one", "B"}));
}

// An address reads bundles once its heartbeats were heard and every instance of it announced
// so; an instance that never did (a peer of version 1), one known from its records only, or no
// instance heard keeps its records single. This process's own address reads them unless another
// instance shares it. Each change of the answer changes the generation.
TEST(CarrowPresence, BundlesOnlyToAddressesWhoseEveryInstanceReadsThem) {
    Presence p;
    p.reset("ME", "self", 3, 100);
    const auto t0 = Presence::Clock::now();
    auto reads_bundles = [&](const char* address, bool own) {
        Presence::Clock::time_point until;
        return p.reads_bundles(address, own, t0, &until);
    };
    uint64_t generation = p.generation();
    // Whether B.one reads bundles after presence message body from instance, and whether the
    // generation changed with it.
    auto after = [&](const std::string& body, bool reads, bool changes) {
        p.heard("cwp.B.one", body, t0);
        EXPECT_EQ(reads_bundles("B.one", false), reads) << body;
        EXPECT_EQ(p.generation() != generation, changes) << body;
        generation = p.generation();
    };
    EXPECT_FALSE(reads_bundles("B.one", false));
    EXPECT_TRUE(reads_bundles("ME.main", true));
    after(Presence::reads_body("i1"), false, false);  // before its heartbeat: not taken
    after(Presence::heartbeat_body("i1", 100), false, true);
    after("R i1 everything", false, false);
    after(Presence::reads_body("i1"), true, true);
    after(Presence::heartbeat_body("i1", 100), true, false);  // a heartbeat keeps it
    after(Presence::heartbeat_body("v1", 100), false, true);  // a version-1 instance beside it
    after(Presence::goodbye_body("v1"), true, true);

    p.sign_of_life("B.two", t0);
    EXPECT_FALSE(reads_bundles("B.two", false)) << "known from its records only";
    p.heard("cwp.ME.main", Presence::heartbeat_body("other", 100), t0);
    EXPECT_FALSE(reads_bundles("ME.main", true)) << "another instance of the own address";
    p.heard("cwp.ME.main", Presence::reads_body("other"), t0);
    EXPECT_TRUE(reads_bundles("ME.main", true));
}

// A reader's announcement holds while its own heartbeats come: records from its address do not
// keep it (another process may have taken the address), and one and a half heartbeat intervals
// after the last heartbeat the address gets single records, until the reader's next heartbeat.
// The answer is the one at the moment asked, before and after the tick that lapses the
// announcement, and says until when it holds.
TEST(CarrowPresence, AnAnnouncementLapsesWithItsReadersHeartbeats) {
    using namespace std::chrono_literals;
    Presence p;
    p.reset("ME", "self", 3, 1000);
    const auto t0 = Presence::Clock::now();
    Presence::Clock::time_point until;
    auto reads_bundles = [&](const char* address, Presence::Clock::time_point now) {
        return p.reads_bundles(address, false, now, &until);
    };
    p.heard("cwp.B.one", Presence::heartbeat_body("reader", 1000), t0);
    p.heard("cwp.B.one", Presence::reads_body("reader"), t0);
    ASSERT_TRUE(reads_bundles("B.one", t0));
    EXPECT_EQ(until, t0 + 1500ms);
    uint64_t generation = p.generation();
    struct Step {
        std::chrono::milliseconds at;  // since t0: records from B.one, then the lapse
        bool reads;
    } steps[] = {{1000ms, true}, {1500ms, true}, {1501ms, false}, {3000ms, false}};
    for (const Step& s : steps) {
        p.sign_of_life("B.one", t0 + s.at);
        EXPECT_EQ(reads_bundles("B.one", t0 + s.at), s.reads) << s.at.count() << " before the tick";
        EXPECT_EQ(until, s.reads ? t0 + 1500ms : Presence::Clock::time_point::max());
        p.lapse_readers(t0 + s.at);
        EXPECT_EQ(reads_bundles("B.one", t0 + s.at), s.reads) << s.at.count();
        EXPECT_EQ(p.generation() != generation, s.at == 1501ms) << s.at.count();
        generation = p.generation();
    }
    EXPECT_TRUE(p.expire(t0 + 3000ms).empty()) << "the records keep the address alive";
    // A late announcement counts only with a recent heartbeat; the heartbeat renews it.
    p.heard("cwp.B.one", Presence::reads_body("reader"), t0 + 3000ms);
    EXPECT_FALSE(reads_bundles("B.one", t0 + 3000ms));
    p.heard("cwp.B.one", Presence::heartbeat_body("reader", 1000), t0 + 3000ms);
    EXPECT_TRUE(reads_bundles("B.one", t0 + 3000ms));
    EXPECT_NE(p.generation(), generation);
    // A heartbeat that comes late, before the tick lapsed the announcement, renews it with a new
    // generation as well: an answer given meanwhile was false.
    generation = p.generation();
    EXPECT_FALSE(reads_bundles("B.one", t0 + 4600ms));
    p.heard("cwp.B.one", Presence::heartbeat_body("reader", 1000), t0 + 4600ms);
    EXPECT_TRUE(reads_bundles("B.one", t0 + 4600ms));
    EXPECT_NE(p.generation(), generation);
}

// Each sender gets three lines a second; what it has dropped beyond them is counted in one line
// once its second is over (by the ticker, or by its next drop).
TEST(CarrowDropLog, AFewLinesASecondPerSenderWithCounts) {
    using namespace std::chrono_literals;
    using List = std::vector<std::string>;
    DropLog log;
    const auto t0 = DropLog::Clock::now();
    List lines;
    auto drop = [&](const char* sender, const char* why, DropLog::Clock::time_point at) {
        for (std::string& l : log.drop(sender, std::string("cw.A.main.") + sender + ".x", why, at))
            lines.push_back(std::move(l));
    };
    for (int i = 0; i < 1000; ++i)
        drop("B", i == 999 ? "the last" : "bad", t0 + i * 1ms);
    drop("C", "odd", t0 + 500ms);
    EXPECT_EQ(lines, (List{"Carrow: dropped a record that came on cw.A.main.B.x: bad\n",
                           "Carrow: dropped a record that came on cw.A.main.B.x: bad\n",
                           "Carrow: dropped a record that came on cw.A.main.B.x: bad\n",
                           "Carrow: dropped a record that came on cw.A.main.C.x: odd\n"}));
    EXPECT_EQ(log.flush(t0 + 999ms), List{});
    EXPECT_EQ(log.flush(t0 + 1s),
              (List{"Carrow: dropped 997 more records from 'B' within a "
                    "second, the last that came on cw.A.main.B.x: the last\n"}));
    EXPECT_EQ(log.flush(t0 + 2s), List{}) << "C had nothing counted";
    lines.clear();
    for (int i = 0; i < 4; ++i)
        drop("B", "bad", t0 + 3s);
    drop("B", "again", t0 + 4s);
    EXPECT_EQ(lines, (List{"Carrow: dropped a record that came on cw.A.main.B.x: bad\n",
                           "Carrow: dropped a record that came on cw.A.main.B.x: bad\n",
                           "Carrow: dropped a record that came on cw.A.main.B.x: bad\n",
                           "Carrow: dropped 1 more record from 'B' within a second, the last "
                           "that came on cw.A.main.B.x: bad\n",
                           "Carrow: dropped a record that came on cw.A.main.B.x: again\n"}));
}

// Off the network, attempts that reach no server are said once kQuiet has passed since the loss,
// then only when the servers tried change; a new loss starts again.
TEST(CarrowOutageLog, SaidAWhileAfterTheLossAndWhenTheServersChange) {
    using namespace std::chrono_literals;
    const std::vector<std::string> one{"nats://127.0.0.1:1"},
        two{"nats://127.0.0.1:1", "tls://h:2"};
    const std::string said_one =
        "Carrow: no server of the network answers; trying nats://127.0.0.1:1\n";
    const std::string said_two =
        "Carrow: no server of the network answers; trying nats://127.0.0.1:1, tls://h:2\n";
    struct Attempt {
        std::chrono::milliseconds after_loss;
        const std::vector<std::string>* servers;
        std::string line;
    };
    OutageLog log;
    auto t0 = OutageLog::Clock::now();
    log.lost(t0);
    for (const Attempt& a : std::vector<Attempt>{{0ms, &one, ""},
                                                 {2999ms, &one, ""},
                                                 {3s, &one, said_one},
                                                 {4s, &one, ""},
                                                 {5s, &two, said_two},
                                                 {6s, &two, ""},
                                                 {7s, &one, said_one}}) {
        EXPECT_EQ(log.unreachable(*a.servers, t0 + a.after_loss), a.line) << a.after_loss.count();
    }
    t0 += 10s;
    log.lost(t0);
    EXPECT_EQ(log.unreachable(one, t0 + 1s), "");
    EXPECT_EQ(log.unreachable(one, t0 + 3s), said_one);
    EXPECT_EQ(OutageLog::back("nats://127.0.0.1:1"),
              "Carrow: back on the network at nats://127.0.0.1:1\n");
}

// Rounds every 500 ms, stale after two rounds without an answer (one second), whatever the
// stopped server's kernel still takes: only while a record larger than the transport's 1 MB is
// on its way do bytes the server took count, and only while more were held back at both rounds.
// Bytes waiting for this process to read them count, except while they stay where they are and
// what it sends waits untaken (its reader waits for the client library's lock, which a thread
// blocked sending to a stopped server holds).
TEST(CarrowLiveness, SignsOfLifeAndSilence) {
    using namespace std::chrono_literals;
    struct Round {
        int after_ms;    // since the round before
        bool known;      // the socket's counters are read
        LinkCounters c;  // received, acked, held back, unread
        bool answered;
        bool large;  // a record larger than 1 MB on its way
    };
    // n rounds 500 ms apart, each from the one before: step adds to the counters.
    auto rounds = [](int n, LinkCounters start, LinkCounters step, bool answered = false,
                     bool known = true, int after_ms = 500, bool large = false) {
        std::vector<Round> list;
        for (int i = 0; i < n; ++i) {
            list.push_back({after_ms, known, start, answered, large});
            start.received += step.received;
            start.acked += step.acked;
        }
        return list;
    };
    const LinkCounters idle{100, 100, 0, 0};
    const LinkCounters held{100, 100, 1 << 20, 0};
    // Small posts to a stopped server: taken by its kernel, every other round one waiting.
    std::vector<Round> poster = rounds(8, idle, {0, 60});
    for (size_t i = 0; i < poster.size(); i += 2)
        poster[i].c.held_back = 60;
    // Bytes waiting for this process while what it sends waits: read a little each round, or
    // left where they are.
    const LinkCounters unread_held{100, 100, 1 << 20, 103};
    std::vector<Round> reading = rounds(8, unread_held, {});
    for (size_t i = 0; i < reading.size(); ++i)
        reading[i].c.unread -= i;
    struct Case {
        const char* what;
        std::vector<Round> rounds;
        int stale_at;  // the first round judged stale, -1 none
    } cases[] = {
        {"pings answered", rounds(8, idle, {}, true), -1},
        {"silent server", rounds(8, idle, {}), 1},
        {"a large record arriving, no answer", rounds(8, idle, {4 << 20, 0, 0, 0}), -1},
        {"bytes this process has not read", rounds(8, {100, 100, 0, 1 << 20}, {}), -1},
        {"... while what it sends waits untaken, read a little each round", reading, -1},
        {"... while what it sends waits untaken, left where they are", rounds(8, unread_held, {}),
         2},
        {"... the same behind a large record", rounds(8, unread_held, {}, false, true, 500, true),
         2},
        {"a large record sent, the server taking",
         rounds(8, held, {0, 1 << 16}, false, true, 500, true), -1},
        {"small sends acknowledged by a stopped server", rounds(8, idle, {0, 60}), 1},
        {"... now and then one of them held back", poster, 1},
        {"small sends held back and taken, no answer", rounds(8, held, {0, 1 << 16}), 1},
        {"held back, nothing taken", rounds(8, held, {}), 1},
        {"a large record held back, nothing taken", rounds(8, held, {}, false, true, 500, true), 1},
        {"this process did not run between rounds", rounds(8, idle, {}, false, true, 2000), -1},
        {"socket unknown, pings answered", rounds(8, {}, {}, true, false), -1},
        {"socket unknown, no answers", rounds(8, {}, {}, false, false), 1},
    };
    for (const Case& c : cases) {
        Liveness liveness(500, 2);
        auto now = Liveness::Clock::now();
        int stale_at = -1;
        for (size_t i = 0; i < c.rounds.size() && stale_at < 0; ++i) {
            const Round& r = c.rounds[i];
            now += std::chrono::milliseconds(r.after_ms);
            if (liveness.round(now, r.known ? &r.c : nullptr, r.answered, r.large) ==
                Liveness::Verdict::Stale) {
                stale_at = static_cast<int>(i);
            }
        }
        EXPECT_EQ(stale_at, c.stale_at) << c.what;
    }
    // After a verdict, and after a reconnection, the count starts anew.
    Liveness liveness(500, 2);
    auto now = Liveness::Clock::now();
    std::vector<Liveness::Verdict> seen;
    for (int i = 0; i < 4; ++i) {
        if (i == 3) liveness.restart();
        seen.push_back(liveness.round(now += 500ms, &idle, false, false));
    }
    using V = Liveness::Verdict;
    EXPECT_EQ(seen, (std::vector<V>{V::Alive, V::Stale, V::Alive, V::Alive}));
}

// Fills a record and a COREMSG with the same fields.
TEST(CarrowRecord, LayoutBodiesAreTheCoreMessageBytes) {
    DATETIME when{2024, 5, 6, 7, 8, 9, 10};
    const char16_t wide[] = u"w\u0416";
    const uint8_t raw[3] = {1, 2, 3};
    CommServMsg r;
    ASSERT_EQ(CommServConstructMsg(&r), 1);
    EXPECT_EQ(r.msgClass, COMMSERV_CLASS_ORDINARY);
    ASSERT_EQ(CommServMsgCompose(&r, "124cod%t", 0x1FF, 0x12345, 0xDEADBEEFu, "text", wide, raw, 3u,
                                 raw, 2u, &when),
              1);
    COREMSG m;
    msg_init(&m);
    ASSERT_RC_OK(msg_compose(&m, "124cod%t", 0x1FF, 0x12345, 0xDEADBEEFu, "text", wide, raw, 3u,
                             raw, 2u, &when));
    ASSERT_EQ(r.bodyLength, m.length);
    EXPECT_EQ(0, memcmp(r.body, m.body, m.length));
    msg_free(&m);

    uint8_t b1 = 0;
    uint16_t b2 = 0;
    uint32_t b4 = 0, dlen = 0;
    const char* text = nullptr;
    const char16_t* w = nullptr;
    const void* d = nullptr;
    const void* pct = nullptr;
    DATETIME back{};
    ASSERT_EQ(
        CommServMsgParse(&r, "124cod%t", &b1, &b2, &b4, &text, &w, &d, &dlen, &pct, 2u, &back), 1);
    EXPECT_EQ(b1, 0xFF);
    EXPECT_EQ(b2, 0x2345);
    EXPECT_EQ(b4, 0xDEADBEEFu);
    EXPECT_STREQ(text, "text");
    EXPECT_EQ(dlen, 3u);
    EXPECT_EQ(0, memcmp(&back, &when, sizeof when));
    // Parse always starts at the body's start; a layout longer than the body fails.
    EXPECT_EQ(CommServMsgParse(&r, "1", &b1), 1);
    EXPECT_EQ(b1, 0xFF);
    EXPECT_EQ(CommServMsgParse(&r, "124cod%t4", &b1, &b2, &b4, &text, &w, &d, &dlen, &pct, 2u,
                               &back, &b4),
              0);

    // A copy is independent; a destructed record can be constructed again.
    CommServMsg copy;
    ASSERT_EQ(CommServSetMsgToAddress(&r, "ROOT.master"), 1);
    ASSERT_EQ(CommServConstructMsgCopy(&copy, &r), 1);
    CommServDestructMsg(&r);
    EXPECT_STREQ(copy.address, "ROOT.master");
    EXPECT_EQ(CommServMsgParse(&copy, "c", &text), 1);  // the first byte is not a text end
    CommServDestructMsg(&copy);
    EXPECT_EQ(CommServSetMsgToAddress(&copy, "x.y"), 0) << "destructed records are refused";
}

// The holder: an independent copy that outlives its source; a copy of a record that was never
// constructed is refused, and its holder still goes cleanly.
TEST(CarrowRecord, HolderOwnsItsCopy) {
    std::optional<CarrowRecord> source;
    source.emplace();
    ASSERT_TRUE(source->made());
    ASSERT_EQ(CommServSetMsgToAddress(&source->msg, "ROOT.master"), 1);
    ASSERT_EQ(CommServMsgCompose(&source->msg, "c", "body"), 1);
    CarrowRecord copy(source->msg);
    source.reset();
    ASSERT_TRUE(copy.made());
    const char* text = nullptr;
    EXPECT_STREQ(copy.msg.address, "ROOT.master");
    ASSERT_EQ(CommServMsgParse(&copy.msg, "c", &text), 1);
    EXPECT_STREQ(text, "body");

    CommServMsg never{};
    CarrowRecord refused(never);
    EXPECT_FALSE(refused.made());
    EXPECT_EQ(CommServSetMsgToAddress(&refused.msg, "x.y"), 0);
}

TEST(CarrowRecord, PiecewiseComposeAndParse) {
    CommServMsg r;
    ASSERT_EQ(CommServConstructMsg(&r), 1);
    ASSERT_EQ(CommServMsgCompose(&r, "4", 99u), 1);
    ASSERT_EQ(CommServMsgBeginPartialCompose(&r), 1);  // starts the body afresh
    ASSERT_EQ(CommServMsgPartialCompose(&r, "44", 7u, 8u), 1);
    for (const char* word : {"a", "bc", ""})
        ASSERT_EQ(CommServMsgPartialCompose(&r, "c", word), 1);
    ASSERT_EQ(CommServMsgEndPartialCompose(&r), 1);
    EXPECT_EQ(r.bodyLength, 8u + 2 + 3 + 1);

    uint32_t state = 123, a = 0, b = 0;
    const char* word = nullptr;
    ASSERT_EQ(CommServMsgBeginPartialParse(&r, &state), 1);
    EXPECT_EQ(state, 0u);
    ASSERT_EQ(CommServMsgPartialParse(&r, &state, "44", &a, &b), 1);
    EXPECT_EQ(a + b, 15u);
    std::string words;
    while (CommServMsgPartialParse(&r, &state, "c", &word))
        words += std::string(word) + "|";
    EXPECT_EQ(words, "a|bc||");
    EXPECT_EQ(state, r.bodyLength) << "a failed read leaves the state where it was";
    ASSERT_EQ(CommServMsgEndPartialParse(&r, &state), 1);

    EXPECT_EQ(CommServGetReplyError(&r), nullptr);
    ASSERT_EQ(CommServSetReplyError(&r, "no"), 1);
    EXPECT_STREQ(CommServGetReplyError(&r), "no");
    CommServDestructMsg(&r);
}

TEST(CarrowRecord, LogEventRecord) {
    CommServMsg r;
    ASSERT_EQ(CommServConstructMsg(&r), 1);
    ASSERT_EQ(CommServPrepareLogEventMsg(&r, 2, "COMMAND", "EXIT", "", 7), 1);
    EXPECT_STREQ(r.address, "ROOT.log");
    EXPECT_EQ(r.code, COMMSERV_LOG_EVENT);
    uint32_t level = 0, number = 0;
    const char *category, *name, *text;
    ASSERT_EQ(CommServMsgParse(&r, "4ccc4", &level, &category, &name, &text, &number), 1);
    EXPECT_EQ(level, 2u);
    EXPECT_STREQ(category, "COMMAND");
    EXPECT_STREQ(name, "EXIT");
    EXPECT_EQ(number, 7u);
    CommServDestructMsg(&r);
}

}  // namespace
