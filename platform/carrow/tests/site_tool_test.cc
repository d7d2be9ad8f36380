// carrow-site: keeps the site directory and writes the server configuration from it.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/carrow/directory.h"
#include "platform/carrow/password.h"
#include "platform/carrow/site_config.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/loopback.h"

namespace {

using namespace carrow_testing;

class SiteTool : public ::testing::Test {
  protected:
    SiteTool() {
        char pattern[] = "/tmp/carrow-tool-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~SiteTool() override { std::filesystem::remove_all(dir_); }

    // Runs the tool with args, feeding input; returns its exit code and stores its output.
    int run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), CARROW_SITE);
        Child tool(args);
        if (!input.empty()) tool.send(input);
        tool.close_input();
        output_.clear();
        for (std::string l = tool.line(); !l.empty(); l = tool.line())
            output_ += l + "\n";
        return tool.wait_exit();
    }

    std::string dir_;
    std::string output_;
};

TEST_F(SiteTool, PasswdGroupAndConfig) {
    std::string site = dir_ + "/site.dir";
    ASSERT_EQ(run({"passwd", site, "ROOT", "--cost", "4"}, "root-secret\nroot-extra"), 0);
    ASSERT_EQ(run({"passwd", site, "A@FIRM", "--cost", "4"}, "a-secret\n"), 0);
    ASSERT_EQ(run({"group", site, "InfoSrc", "ROOT", "A@FIRM"}), 0);

    carrow::Directory d;
    std::string error, text;
    ASSERT_TRUE(carrow::directory_load(site, &d, &error)) << error;
    EXPECT_TRUE(carrow::password_verify(carrow::password_derive("root-secret", "root-extra"),
                                        d.users["ROOT"]));
    EXPECT_TRUE(
        carrow::password_verify(carrow::password_derive("a-secret", ""), d.users["A@FIRM"]));
    EXPECT_EQ(d.groups["InfoSrc"], (std::vector<std::string>{"ROOT", "A@FIRM"}));
    std::getline(std::ifstream(site), text, '\0');
    EXPECT_EQ(text.find("secret"), std::string::npos) << "a password in the clear";

    ASSERT_EQ(run({"config", site, "--port", "4555"}), 0);
    EXPECT_NE(output_.find("listen: \"127.0.0.1:4555\""), std::string::npos) << output_;
    EXPECT_NE(output_.find("user: \"A@FIRM\""), std::string::npos) << output_;
    EXPECT_EQ(output_.find("secret"), std::string::npos);

    ASSERT_EQ(run({"group", site, "InfoSrc"}), 0);  // no members: the group is removed
    ASSERT_TRUE(carrow::directory_load(site, &d, &error));
    EXPECT_EQ(d.groups.count("InfoSrc"), 0u);
}

TEST_F(SiteTool, RefusesBadInput) {
    std::string site = dir_ + "/site.dir";
    EXPECT_EQ(run({"passwd", site, "bad.name"}, "x\n"), 1);
    EXPECT_EQ(run({"group", site, "InfoSrc", "A*"}), 1);
    EXPECT_EQ(run({"config", site}), 1) << "no directory, or one without logins, serves nobody";
    EXPECT_EQ(run({"frobnicate"}), 2);
    EXPECT_EQ(run({}), 2);

    ASSERT_EQ(run({"passwd", site, "ROOT", "--cost", "4"}, "pw\n"), 0);
    EXPECT_EQ(run({"config", dir_}), 1) << "a folder is not a site file";
    EXPECT_EQ(run({"config", site, "--host", "h\", x: \"y"}), 1);
    EXPECT_EQ(run({"config", site, "--tls-cert", "c.pem"}), 1) << "a certificate needs its key";
    // A crafted hash line no longer reaches the server's configuration.
    std::string crafted = dir_ + "/crafted.dir";
    std::ofstream(crafted) << "[users]\nX = $2b$04$\"}, {user: \"Y\"\n";
    EXPECT_EQ(run({"config", crafted}), 1);
}

// The nodes of a cluster, the route login and the limits live in the site file; a node's
// configuration takes the route password on standard input and checks it against the file.
TEST_F(SiteTool, ClusterNodesRouteLoginAndLimits) {
    const std::string site = dir_ + "/site.dir";
    ASSERT_EQ(run({"passwd", site, "ROOT", "--cost", "4"}, "pw\n"), 0);
    ASSERT_EQ(run({"route", site, "--cost", "4"}, "route-secret\n"), 0);
    ASSERT_EQ(run({"node", site, "N1", "127.0.0.1", "4222", "6222"}), 0);
    ASSERT_EQ(run({"node", site, "N2", "127.0.0.1", "4223", "6223"}), 0);
    ASSERT_EQ(run({"limits", site, "--subscriptions", "700", "--pending", "96"}), 0);
    carrow::Directory d;
    std::string error, text;
    ASSERT_TRUE(carrow::directory_load(site, &d, &error)) << error;
    EXPECT_EQ(d.nodes.size(), 2u);
    const std::string route_password = carrow::password_derive("route-secret", "");
    EXPECT_TRUE(carrow::password_verify(route_password, d.route_hash));
    EXPECT_EQ(d.limits.subscriptions, 700);
    EXPECT_EQ(d.limits.connections, 0) << "not set: the default";
    EXPECT_EQ(d.limits.pending_mb, 96);
    std::getline(std::ifstream(site), text, '\0');
    EXPECT_EQ(text.find("route-secret"), std::string::npos) << "a password in the clear";

    const std::vector<std::string> node1{"config",           site,
                                         "--node",           "N1",
                                         "--route-tls-cert", dir_ + "/r.pem",
                                         "--route-tls-key",  dir_ + "/r.key",
                                         "--route-tls-ca",   dir_ + "/ca.pem"};
    ASSERT_EQ(run(node1, "route-secret\n"), 0);
    EXPECT_NE(output_.find("nats-route://route:" + route_password + "@127.0.0.1:6223"),
              std::string::npos)
        << output_;
    EXPECT_NE(output_.find("max_subscriptions: 700"), std::string::npos) << output_;
    EXPECT_NE(output_.find("max_pending: " + std::to_string(96 << 20) + "\n"), std::string::npos)
        << output_;
    EXPECT_EQ(run(node1, "guess\n"), 1) << "a wrong route password";
    EXPECT_EQ(run({"config", site, "--node", "N1"}, "route-secret\n"), 1) << "no route TLS";

    EXPECT_EQ(run({"node", site, "N3", "127.0.0.1", "4224", "0"}), 1);
    EXPECT_EQ(run({"limits", site, "--connections", "-1"}), 1);
    ASSERT_EQ(run({"node", site, "N2"}), 0);  // no address: the node is removed
    ASSERT_TRUE(carrow::directory_load(site, &d, &error)) << error;
    EXPECT_EQ(d.nodes.count("N2"), 0u);
    ASSERT_EQ(run({"limits", site, "--pending", "10"}), 0);
    EXPECT_EQ(run(node1, "route-secret\n"), 1) << "room for less than the largest record";
}

// The site file and the configuration hold every hash: readable by their owner only, on every
// rewrite.
TEST_F(SiteTool, FilesWithHashesStayPrivate) {
    std::string site = dir_ + "/site.dir", conf = dir_ + "/nats-server.conf";
    ASSERT_EQ(run({"passwd", site, "ROOT", "--cost", "4"}, "pw\n"), 0);
    std::ofstream(conf) << "old\n";
    chmod(site.c_str(), 0644);
    chmod(conf.c_str(), 0644);
    ASSERT_EQ(run({"group", site, "Admin", "ROOT"}), 0);
    ASSERT_EQ(run({"serve", site, "--workdir", dir_, "--server", "/bin/true"}), 0);
    for (const std::string& path : {site, conf}) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    std::string text;
    std::getline(std::ifstream(conf), text, '\0');
    EXPECT_NE(text.find("user: \"ROOT\""), std::string::npos) << text;
}

// serve on SIGHUP (systemctl reload) writes the server's configuration again from the site file,
// with the options it was started with, and passes the reload on: a login added while it runs
// logs in, also on a node, whose route password was read once at the start. The limits the server
// cannot change while it runs stay as they were, and serve says so. A site file it cannot read
// then keeps the running configuration, and serve says why.
TEST_F(SiteTool, ServeTakesTheSiteFileAgainOnHangup) {
    for (const bool node : {false, true}) {
        SCOPED_TRACE(node ? "a node of a cluster" : "a site of one server");
        auto site = node ? std::make_unique<Site>(Cluster{1}) : std::make_unique<Site>();
        site->stop_server();  // this test runs it, to read what serve says
        const std::string file = site->dir() + "/site.dir";
        // serve's standard error, with its server's, comes on the child's output.
        std::vector<std::string> argv{"/bin/sh",   "-c",  "exec \"$0\" \"$@\" 2>&1",
                                      CARROW_SITE, "serve", file,
                                      "--workdir", dir_};
        if (node) {
            const Certificate& route = site->route_certificate();
            argv.insert(argv.end(), {"--node", "N1", "--route-tls-cert", route.certificate,
                                     "--route-tls-key", route.key, "--route-tls-ca",
                                     route.certificate});
        } else {
            argv.insert(argv.end(), {"--port", std::to_string(site->port())});
        }
        Child serve(argv);
        if (node) serve.send(Site::kRoutePassword);
        serve.close_input();
        ASSERT_TRUE(wait_until([&] { return loopback_port_open(site->port()); }))
            << "no server on " << site->port();
        auto logs_in = [&](const std::string& login) {
            return site->raw_at(site->url(), login, {"cmd"})->line() == "READY";
        };

        ASSERT_EQ(run({"passwd", file, "LATE", "--cost", "4"}, Site::password("LATE") + "\n"), 0);
        EXPECT_FALSE(logs_in("LATE")) << "the server took the site file before a reload";
        ::kill(serve.pid(), SIGHUP);
        EXPECT_TRUE(wait_until([&] { return logs_in("LATE"); }))
            << "the reload did not take the new login";

        // nats-server cannot change these limits while it runs: they wait for its next start,
        // and the rest of the change is taken.
        ASSERT_EQ(run({"limits", file, "--subscriptions", "5000", "--pending", "128"}), 0);
        ASSERT_EQ(run({"passwd", file, "LATER", "--cost", "4"}, Site::password("LATER") + "\n"), 0);
        ::kill(serve.pid(), SIGHUP);
        // Those of its start: by default one subscription per login of the start over a number.
        const long long subscriptions =
            carrow::kSiteSubscriptionsOverLogins + static_cast<long long>(std::size(Site::kLogins));
        EXPECT_EQ(serve.expect("carrow-site: "),
                  "carrow-site: the server keeps its limits (" + std::to_string(subscriptions) +
                      " subscriptions per connection, 1280 pending MB) until it starts again");
        EXPECT_TRUE(wait_until([&] { return logs_in("LATER"); }))
            << "the reload did not take the new login";

        std::ofstream(file) << "[users]\nLATE = not-a-hash\n";
        ::kill(serve.pid(), SIGHUP);
        EXPECT_EQ(serve.expect("carrow-site: "),
                  "carrow-site: the server keeps its running configuration: site file '" + file +
                      "': bad user line for 'LATE'");
        EXPECT_TRUE(logs_in("LATE"));
        EXPECT_TRUE(logs_in("ROOT"));
        ::kill(serve.pid(), SIGTERM);
        EXPECT_EQ(serve.wait_exit(), 0) << "serve ended before its stop";
    }
}

}  // namespace
