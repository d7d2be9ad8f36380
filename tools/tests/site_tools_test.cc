// The operator's tools against a running site, as a user meets them at a shell: carrow-cmd's
// exit code for the answers of the upstream tool, the data server and its service frame, and
// subscribe's end when the data server refuses its subscription. Each case runs the real
// programs on a real nats-server: the upstream tool and a data server replicating from it.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/run_command.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;

class SiteTools : public ::testing::Test {
  protected:
    void SetUp() override {
        up_ = std::make_unique<Upstream>(site_, std::vector<std::string>{"--quotes", "3"});
        login_recording(site_);
        ASSERT_TRUE(up_->ready()) << up_->log();
        ds_ = std::make_unique<DsNode>(site_, DsNodeSetup{});
        ds_->start();
        ASSERT_TRUE(ds_->wait_online()) << ds_->log();
    }
    void TearDown() override {
        if (ds_ != nullptr) {
            EXPECT_EQ(ds_->stop(), 0);
        }
        CommServClose();
    }

    // An INI file of the site with login's [APPLICATION] block.
    std::string login_ini(const std::string& login) {
        const std::string path = site_.dir() + "/" + login + ".ini";
        std::ifstream site_ini(site_.ini());
        std::ofstream out(path);
        out << site_ini.rdbuf() << "[APPLICATION]\nNAME=" << login
            << "\nPASSWORD=" << Site::password(login) << "\n";
        return path;
    }

    Site site_;
    std::unique_ptr<Upstream> up_;
    std::unique_ptr<DsNode> ds_;
};

// One rule for every service: an answer that refuses the command, does not know it or reports
// an error ends carrow-cmd with 3, any other answer with 0; the answer is printed either way.
TEST_F(SiteTools, CommandToolEndsWithThreeOnEveryRefusal) {
    const std::string root = login_ini("ROOT");   // in the admin group: the upstream answers it
    const std::string own = login_ini("A@FIRM");  // the data server's: its frame tries a RELOGIN
    const std::string ds = ds_->address();
    const struct {
        std::string ini;
        std::string address;
        std::string text;
        int code;
        std::string answer;  // the beginning of the printed answer
    } cases[] = {
        // The upstream tool.
        {root, Upstream::kAddress, "update Quote 999999 price=1", 3,
         "ERROR Quote row 999999: tbl: record not found\n"},
        {root, Upstream::kAddress, "add NoTable", 3, "ERROR unknown table 'NoTable'\n"},
        {root, Upstream::kAddress, "rate abc", 3, "rate: a number from 0 to 1000000 missing\n"},
        {root, Upstream::kAddress, "life", 3,
         "life: a whole number from 0 to 4294967295 missing\n"},
        {root, Upstream::kAddress, "to", 3, "to: address missing\n"},
        {root, Upstream::kAddress, "crc NoTable", 3, "unknown table 'NoTable'\n"},
        {root, Upstream::kAddress, "frobnicate", 3, "*SYNTAX ERROR*\n"},
        {own, Upstream::kAddress, "status", 3, "'status' command is not allowed\n"},
        {root, Upstream::kAddress, "rate 0", 0, "*OK*\n"},
        {root, Upstream::kAddress, "crc Quote", 0, "0x"},
        {root, Upstream::kAddress, "status", 0, "Quote next_id="},
        // The data server and its service frame.
        {root, ds, "hello", 3, "ds: unknown command 'hello'\n"},
        {root, ds, "repl bogus", 3, "unknown parameter 'bogus'\n"},
        {root, ds, "repl export", 3, "syntax error in 'export' command\n"},
        {root, ds, "repl export quotes.exp", 3,
         "'export' from the network needs an export folder\n"},
        {root, ds, "conn bogus", 3, "ds: conn - unknown parameter 'bogus'\n"},
        {root, ds, "RELOGIN name=A@FIRM", 3, "RELOGIN: Error: wrong from address\n"},
        {own, ds, "RELOGIN name=A@FIRM pwd=wrong", 3,
         "the network refused login 'A@FIRM': wrong name or password\n"},
        {own, ds, "RELOGIN pwd=wrong", 3, "login name '' is not a valid name\n"},
        {root, ds, "conn list", 0, "ds: online connections: 0\n"},
        {root, ds, "repl shortinfo", 0, "repl configuration:\n"},
        {root, ds, "help", 0, "ds command:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + c.text);
        const CommandRun run = run_command({CARROW_CMD, c.ini, c.address, c.text});
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_EQ(run.out.rfind(c.answer, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// A subscription the data server refuses is final: subscribe prints the refusal, says it on
// standard error and ends with 1 at once, without a stop signal.
TEST_F(SiteTools, SubscribeEndsWhenItsSubscriptionIsRefused) {
    const std::string ini = login_ini("A@FIRM");  // the data server's own login
    const struct {
        std::vector<std::string> args;  // TABLE FIELDS [KEY]
        std::string reason;
    } cases[] = {
        {{"NoTable", "id"}, "unknown table 'NoTable'"},
        {{"Quote", "id,nosuchfield"}, "table 'Quote': unknown column 'nosuchfield'"},
        {{"Quote", "id", "nosuchkey"}, "table 'Quote': cannot find index for 'nosuchkey'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> argv{SUBSCRIBE, ini};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandRun run = run_command(argv);
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(c.args[0] + ": ERROR " + c.reason + "\n"), std::string::npos)
            << run.out;
        EXPECT_NE(run.err.find("subscribe: the data server refused the subscription to " +
                               c.args[0] + ": " + c.reason + "\n"),
                  std::string::npos)
            << run.err;
    }
}

}  // namespace
