// Quillon and Pondle as processes against the whole chain (nats-server, the upstream tool, a
// client data server), the automation module registered in a registry file of the test's own.
#include <dlfcn.h>

#include <cstdlib>
#include <future>
#include <utility>

#include "testing/chain_site.h"
#include "testing/child.h"
#include "testing/run_command.h"
#include "testing/text_file.h"

namespace {

using namespace carrow_testing;

class Clients : public ::testing::Test, protected ChainSite {
  protected:
    void SetUp() override {
        setenv("MERIDEL_COM_REGISTRY", (site_.dir() + "/com-registry").c_str(), 1);
        void* module = dlopen(OVELINK, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, module) << dlerror();
        auto do_register = reinterpret_cast<int32_t (*)()>(dlsym(module, "DllRegisterServer"));
        ASSERT_NE(nullptr, do_register);
        ASSERT_EQ(0, do_register());
    }
    void TearDown() override {
        CommServClose();
        unsetenv("MERIDEL_COM_REGISTRY");
    }
    // The lines of text that begin with prefix, in order.
    static std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

// Without the INI file a client does nothing: its old usage line on standard output, the refusal
// with the usage on standard error, exit code 2.
TEST_F(Clients, WithoutTheIniFileTheUsage) {
    for (const char* program : {QUILLON, PONDLE}) {
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        const CommandRun run = run_command({program});
        EXPECT_EQ("Usage: test <inifile>\n", run.out) << program;
        EXPECT_EQ(0u, run.err.rfind(name + ": missing argument\nusage: " + name + " INIFILE\n", 0))
            << run.err;
        EXPECT_EQ(2, run.code) << program;
    }
}

// A client that cannot start or open ends with a non-zero code: an INI file that is not there
// (named on standard error), and a module that is not registered (the COM error's report, with
// the creation's own result, and the cause on standard error).
TEST_F(Clients, FailuresToStartOrOpenEndWithANonZeroCode) {
    const std::string missing = site_.dir() + "/nope.ini";
    const std::string ini = client_ini(site_, "A@FIRM", "A@FIRM");
    for (const char* program : {QUILLON, PONDLE}) {
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        const CommandRun no_file = run_command({program, missing});
        EXPECT_EQ(1, no_file.code) << program;
        EXPECT_EQ(name + ": cannot read the INI file " + missing + ": No such file or directory\n",
                  no_file.err);

        CommandOptions unregistered;
        unregistered.env = {"MERIDEL_COM_REGISTRY=" + site_.dir() + "/empty-registry"};
        const CommandRun no_module = run_command({program, ini}, unregistered);
        EXPECT_EQ(1, no_module.code) << program << no_module.out;
        for (const char* line : {"COM error occured\n", "\tError:        800401f3\n",
                                 "\tErrorMessage: Unknown class name\n"}) {
            EXPECT_NE(std::string::npos, no_module.out.find(line))
                << program << ": " << line << no_module.out;
        }
        EXPECT_EQ(name + ": Unknown class name\n", no_module.err);
    }
}

// An INI file whose Connection cannot open (its site file cannot be read, its network does not
// answer) fails the Open with the reason as the COM error's description, and the client says it
// on standard error too.
TEST_F(Clients, AConnectionThatCannotOpenSaysWhy) {
    const std::string text = read_file(client_ini(site_, "A@FIRM", "A@FIRM"));
    const struct {
        const char* line;   // put first into [Carrow], where it wins
        std::string cause;  // what the description and standard error hold
    } cases[] = {
        {"directory = nosite.dir",
         "cannot read the site file '" + site_.dir() + "/nosite.dir': No such file or directory"},
        {"url = nats://127.0.0.1:1", "cannot reach the network at nats://127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        const std::string ini = site_.dir() + "/problem.ini";
        std::string changed = text;
        changed.insert(changed.find("[Carrow]\n") + 9, std::string(c.line) + "\n");
        std::ofstream(ini) << changed;
        for (const char* program : {QUILLON, PONDLE}) {
            SCOPED_TRACE(std::string(program) + " with " + c.line);
            const std::string path = program;
            const std::string name = path.substr(path.rfind('/') + 1);
            const CommandRun run = run_command({program, ini});
            EXPECT_EQ(1, run.code) << run.out;
            const std::vector<std::string> description = lines_with(run.out, "\tDescription:  ");
            ASSERT_EQ(1u, description.size()) << run.out;
            EXPECT_NE(std::string::npos, description[0].find(c.cause)) << run.out;
            EXPECT_EQ(0u, run.err.rfind(name + ": ", 0)) << run.err;
            EXPECT_NE(std::string::npos, run.err.find(c.cause)) << run.err;
        }
    }
}

// With the messaging network but no data server for their login, both clients give up after
// their bounded wait, say why on standard output and, as their other failures, on standard error,
// and end with 1.
TEST_F(Clients, WithoutADataServerBothGiveUp) {
    const std::string ini = client_ini(site_, "A@FIRM", "A@FIRM");
    auto quillon = std::async(std::launch::async, [&] { return run_command({QUILLON, ini}); });
    auto pondle = std::async(std::launch::async, [&] { return run_command({PONDLE, ini}); });
    for (auto [name, client] : {std::pair{"quillon", &quillon}, std::pair{"pondle", &pondle}}) {
        SCOPED_TRACE(name);
        const CommandRun run = client->get();
        EXPECT_NE(std::string::npos, run.out.find("\nCan't connect to DS: timeout expired\n"))
            << run.out;
        EXPECT_EQ(std::string(name) + ": Can't connect to DS: timeout expired\n", run.err);
        EXPECT_EQ(1, run.code);
    }
}

// Quillon prints the three snapshots and the live changes; Ctrl-C closes the subscriptions in
// the order Quote, Trade, Asset and then the connection.
TEST_F(Clients, QuillonFollowsThreeTablesUntilCtrlC) {
    ASSERT_NO_FATAL_FAILURE(start_upstream(3, {"--issues", "5", "--quotes", "6", "--trades", "4"}));
    ASSERT_NO_FATAL_FAILURE(start_ds(DsStore::memory));
    const std::string ini = client_ini(site_, "A@FIRM", "A@FIRM");
    Child quillon({QUILLON, ini});
    EXPECT_EQ("test started with '" + ini + "'", quillon.line());
    ASSERT_EQ("Trying to open connection...", quillon.line()) << quillon.rest();
    ASSERT_NE("", quillon.expect("Waiting for connection with DS...")) << quillon.rest();
    ASSERT_NE("", quillon.expect("Event: DSConnected: 0")) << quillon.rest();
    ASSERT_NE("", quillon.expect("Trying to open online...")) << quillon.rest();
    const std::string quote_synchronized = quillon.expect("Event: Quote Synchronized: ");
    ASSERT_NE("", quote_synchronized) << quillon.rest();
    const std::string quote =
        quote_synchronized.substr(std::string("Event: Quote Synchronized: ").size());
    EXPECT_NE("", quillon.expect("Event: Trade Synchronized: "));

    ASSERT_EQ("*OK*", publish("delete Quote 1").substr(0, 4));
    EXPECT_NE("", quillon.expect("Event: Quote DeleteRow: " + quote + " 1"));

    kill(quillon.pid(), SIGINT);
    EXPECT_NE("", quillon.expect("Shutdown requested"));
    EXPECT_EQ(0, quillon.wait_exit());
    const std::string rest = quillon.rest();
    const std::vector<std::string> closed = lines_with(rest, "Event: ");
    std::vector<std::string> tables;
    for (const std::string& l : closed) {
        const size_t at = l.find(" Disconnected: ");
        if (at != std::string::npos) tables.push_back(l.substr(7, at - 7));
    }
    EXPECT_EQ((std::vector<std::string>{"Quote", "Trade", "Asset"}), tables) << rest;
}

// Pondle waits for the data server and for the snapshot of Firm, then closes.
TEST_F(Clients, PondleWaitsForTheSnapshotOfFirm) {
    ASSERT_NO_FATAL_FAILURE(start_upstream(3, {}));
    ASSERT_NO_FATAL_FAILURE(start_ds(DsStore::memory));
    const std::string ini = client_ini(site_, "A@FIRM", "A@FIRM");
    Child pondle({PONDLE, ini});
    EXPECT_EQ(0, pondle.wait_exit());
    const std::string out = pondle.rest();
    EXPECT_EQ(1u, lines_with(out, "Event: DSConnected: 0").size()) << out;
    EXPECT_NE(std::string::npos, out.find("Event: Synchronized: ")) << out;
    // The name follows each row's line, with no line end after it.
    size_t rows = 0;
    for (size_t at = out.find("Event: AddRow: "); at != std::string::npos;
         at = out.find("Event: AddRow: ", at + 1))
        ++rows;
    EXPECT_EQ(3u, rows) << out;
    for (const char* name : {"\tF1Event: ", "\tF2Event: ", "\tF3Event: "})
        EXPECT_NE(std::string::npos, out.find(name)) << name << "\n" << out;
}

}  // namespace
