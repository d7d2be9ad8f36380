// The data server as a real process on a real nats-server: its start and stop with their log
// lines, the save file, its exit codes, and the transport both ways with this test process as a
// raw messaging peer (logged in as ROOT, service "tester").
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ds/qservice.h"
#include "server/ds/tests/ds_fixture.h"
#include "server/ds/transport.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/online_subscriber.h"

namespace {

using namespace ds_testing;

TEST(IniPath, FirstArgumentThatIsNoKnownSwitch) {
    struct Case {
        std::vector<std::string> args;
        const char* path;
    } cases[] = {
        {{}, "coremain.ini"},
        {{"/createdb", "-life=3"}, "coremain.ini"},
        {{"a.ini"}, "a.ini"},
        {{"-importfile=x", "/life", "b.ini", "c.ini"}, "b.ini"},
        {{"createdb", "d.ini"}, "createdb"},
        {{"/createdb", "/etc/meridel/ds.ini"}, "/etc/meridel/ds.ini"},
        {{"/createdbx", "e.ini"}, "/createdbx"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all{"meridel"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        EXPECT_EQ(ini_path_from_args(static_cast<int>(argv.size()), argv.data()), c.path)
            << testing::PrintToString(c.args);
    }
}

TEST(SecretCommand, FirstWordOnly) {
    struct Case {
        const char* text;
        bool secret;
    } cases[] = {
        {"SERVICEPASSWORD x", true},
        {"  servicePassword x", true},
        {"\tRELOGIN a=b", true},
        {"relogin", true},
        {"reloginx", true},
        {"RELOGIN,PWD=x", true},
        {" relogin;pwd=x", true},
        {"help RELOGIN", false},
        {"", false},
        {"   ", false},
        {"SERVICEPASSWORDS", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qs_is_secret_command(c.text, static_cast<uint32_t>(strlen(c.text))), c.secret)
            << c.text;
}

TEST_F(DataServer, StartsServesAndStopsWithTheSaveFile) {
    std::string ini = ds_ini("master", "[ds]\nsave_file=" + save_path() + "\n");
    {
        auto ds = start({ini});
        login();
        await_service();
        ASSERT_TRUE(log_has("qs: timer")) << "the one-second timer runs on idle calls";
        EXPECT_EQ(stop(*ds), 0);
    }
    expect_in_order({"QService starting with ", "queue_put_startup",
                     "empty database detected - importing from file '" + save_path() + "'...",
                     "import failed: '" + save_path() + "' - 'No such file or directory'",
                     "the tables start empty", "exporting to file '" + save_path() + "'...",
                     "export to file '" + save_path() + "' competed.", "queue_put_cleanup"});
    ASSERT_TRUE(fs::exists(save_path())) << "exported at the stop";
    CommServClose();
    fs::remove(log_path());

    auto ds = start({ini});
    login();
    await_service();
    EXPECT_EQ(stop(*ds), 0);
    expect_in_order({"empty database detected - importing from file '" + save_path() + "'...",
                     "import from file '" + save_path() + "' completed."});
}

TEST_F(DataServer, WithoutSaveFileNothingIsImportedOrExported) {
    auto ds = start({ds_ini()});
    login();
    await_service();
    EXPECT_EQ(stop(*ds), 0);
    std::string log = read_file(log_path());
    EXPECT_NE(log.find("QService starting with"), std::string::npos) << log;
    EXPECT_EQ(log.find("importing"), std::string::npos) << log;
    EXPECT_EQ(log.find("exporting"), std::string::npos) << log;
    EXPECT_NE(log.find("empty database detected - no save file ([ds] save_file): the tables start "
                       "empty\n"),
              std::string::npos)
        << log;
}

// The INI file is the operator's: two starts and stops leave it byte for byte as written (the
// traces it reaches, the cache's log size and table modes are not written into it). A clean stop
// leaves no lock file behind.
TEST_F(DataServer, LeavesItsIniAsWrittenAndNoLockFile) {
    const std::string ini = ds_ini();
    const std::string written = read_file(ini);
    for (int run = 1; run <= 2; ++run) {
        auto ds = start({ini});
        login();
        await_service();
        EXPECT_EQ(stop(*ds), 0);
        CommServClose();
        EXPECT_EQ(read_file(ini), written) << "after run " << run;
        EXPECT_FALSE(fs::exists(folder() + "/meridel.lock")) << "a clean stop removes its lock";
    }
    EXPECT_TRUE(log_has("QService starting")) << read_file(log_path());
}

TEST_F(DataServer, ReadsCoremainIniWithoutPathArgument) {
    std::string ini = ds_ini();
    fs::copy_file(ini, folder() + "/coremain.ini");
    auto ds = start({"/importflags=u"});
    login();
    await_service();
    EXPECT_EQ(stop(*ds), 0);
    EXPECT_TRUE(log_has("QService starting with")) << read_file(log_path());
}

TEST_F(DataServer, SwitchesOfNoJobRunTheService) {
    // Unknown switches ("/CREATEDB", "-createdbx") are refused (command_line_test.cc).
    auto ds = start({"/importtables=Firm", "-exporttables=Bond", "/importflags=u", ds_ini()});
    login();
    await_service();
    EXPECT_EQ(stop(*ds), 0);
    EXPECT_EQ(read_file(log_path()).find("opening tables..."), std::string::npos);
}

TEST_F(DataServer, FailedStartsEndWithCode13) {
    {
        auto ds = start({ds_ini("")});
        EXPECT_EQ(ds->wait_exit(), 13) << "[repl] mode missing";
    }
    {
        auto ds = start({folder() + "/missing.ini"});
        EXPECT_EQ(ds->wait_exit(), 13) << "no INI file";
    }
    {
        // A login the site does not know: the frame's Init fails.
        std::string ini = ds_ini();
        std::string text = read_file(ini);
        text.replace(text.find("PASSWORD=pw-A@FIRM"), 18, "PASSWORD=wrong");
        std::ofstream(ini) << text;
        auto ds = start({ini});
        EXPECT_EQ(ds->wait_exit(), 13) << "failed login";
    }
}

TEST_F(DataServer, TransportRefusesCoreOnlyCodesAndKeepsSecretsOutOfTheLog) {
    auto ds = start({ds_ini()});
    login();
    await_service();
    for (uint16_t code :
         {COREMSG_COMMAND, COREMSG_CONNECTED, COREMSG_DISCONNECTED, COREMSG_LOGGEDIN}) {
        post(COMMSERV_CLASS_ORDINARY, code, "forged");
        std::string line = "CommServCallback: 0x" + [&] {
            char hex[8];
            snprintf(hex, sizeof hex, "%02X", code);
            return std::string(hex);
        }();
        EXPECT_TRUE(log_has(line)) << line;
    }
    EXPECT_TRUE(wait_until([&] { return log_count("Security violation attempt") == 4; }))
        << read_file(log_path());

    // An ordinary record reaches the core; a text answer (0xFFFE) is not a command.
    post(COMMSERV_CLASS_ORDINARY, 0x8155, "plain");
    EXPECT_TRUE(log_has("qs: core_msg 0x8155"));
    post(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT_REPLY, "an answer");
    post(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "after");
    EXPECT_TRUE(log_has("ds: unknown command 'after'"));
    EXPECT_EQ(log_count("ds: unknown command 'an answer'"), 0u)
        << "only the command, not the answer, is a command";

    // Passwords never reach the log, whatever the case or the blanks before the word.
    for (const char* secret : {"  servicepassword hunter2", "ReLogin NAME=B@FIRM PASSWORD=hunter2",
                               "relogin,NAME=B@FIRM,PASSWORD=hunter2"})
        EXPECT_NE(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, secret), "");
    post(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "marker");
    EXPECT_TRUE(log_has("'marker"));
    EXPECT_EQ(read_file(log_path()).find("hunter2"), std::string::npos);
    EXPECT_EQ(stop(*ds), 0);
}

TEST_F(DataServer, WaitingSendersGetTheFramesReplyAndPostsItsAnswer) {
    auto ds = start({ds_ini()});
    login();
    await_service();
    // A waiting sender's record is a core message with sendId 0x1234: the frame's answer in the
    // reply record is replaced by the data server's; a posted one gets both as text answers.
    EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "bogus"),
              "ds: unknown command 'bogus'");
    post(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "bogus");
    for (const char* answer : {"*SYNTAX ERROR*", "ds: unknown command 'bogus'"}) {
        EXPECT_TRUE(Recorder::get().wait_for([&](const Seen& s) {
            return s.code == COMMSERV_CODE_TEXT_REPLY && s.sender == kDs && s.text == answer;
        })) << answer;
    }
    EXPECT_EQ(stop(*ds), 0);
}

constexpr const char* kDsHelp =
    "ds command:\nexit - stop DS\nrepl group - use 'repl help' for more\nconn [list] - list "
    "online connections";
constexpr const char* kMasterHeader =
    "repl configuration:\n  mode: master; master: 1; root: 0; server: 1; client: 0; "
    "client_state: online";

bool is_export_file(const std::string& path) {
    return read_file(path).rfind("KVXexport", 0) == 0;
}

// The data server's own text commands from the network, with the answers a waiting sender gets
// (the frame's "*SYNTAX ERROR*" replaced by the data server's text) and a posting sender gets
// (both, the frame's first).
TEST_F(DataServer, TextCommandsFromTheNetworkAnswerExactly) {
    const std::string exports = folder() + "/exports";
    fs::create_directory(exports);
    auto ds = start({ds_ini("master", "[ds]\nexport_folder=" + exports + "\n")});
    login();
    await_service();
    struct Case {
        uint16_t code;
        const char* text;
        std::string answer;
    } cases[] = {
        {COMMSERV_CODE_TEXT, "help", kDsHelp},
        {COMMSERV_CODE_TEXT, "Help", "ds: unknown command 'Help'"},
        {COMMSERV_CODE_TEXT, "", "ds: unknown command ''"},
        {0xFFFF, "PING", "ds: unknown command 'PING'"},
        {COMMSERV_CODE_TEXT, "conn", "ds: online connections: 0"},
        {COMMSERV_CODE_TEXT, "conn;list", "ds: online connections: 0"},
        {COMMSERV_CODE_TEXT, "conn more", "ds: conn - unknown parameter 'more'"},
        {COMMSERV_CODE_TEXT, "repl shortinfo", kMasterHeader},
        {COMMSERV_CODE_TEXT, "repl Info", "unknown parameter 'Info'"},
        {COMMSERV_CODE_TEXT, "repl start", "replication started"},
        {COMMSERV_CODE_TEXT, "repl export", "syntax error in 'export' command"},
        {COMMSERV_CODE_TEXT, "repl export net.dat Firm,Issue", "DB exported to file 'net.dat'"},
        {COMMSERV_CODE_TEXT, "repl export ../up.dat",
         "'export' from the network takes a file name without folders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, c.code, c.text), c.answer);
    }
    EXPECT_TRUE(is_export_file(exports + "/net.dat"));
    EXPECT_FALSE(fs::exists(folder() + "/up.dat"));

    const std::string info = send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "repl info");
    EXPECT_EQ(info.rfind(std::string(kMasterHeader) + "\n  table:", 0), 0u) << info;
    EXPECT_NE(info.find("\n  table:Firm; record_size:"), std::string::npos) << info;
    EXPECT_EQ(info.find("- input:"), std::string::npos) << "a master has no inputs";
    EXPECT_TRUE(log_has("ds: repl: " + info + "\n"));
    EXPECT_TRUE(log_has("ds: error executing repl command: unknown parameter 'Info'\n"));

    post(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "help");
    std::vector<std::string> answers;
    ASSERT_TRUE(wait_until([&] {
        answers.clear();
        for (const Seen& seen : Recorder::get().seen())
            if (seen.code == COMMSERV_CODE_TEXT_REPLY && seen.sender == kDs)
                answers.push_back(seen.text);
        return answers.size() >= 2;
    }));
    EXPECT_EQ(answers, (std::vector<std::string>{"*SYNTAX ERROR*", kDsHelp}));
    EXPECT_EQ(stop(*ds), 0);
}

// On a data server with the client role the info dump shows the inputs that [inputs] names.
TEST_F(DataServer, ReplInfoOnAClientShowsItsInputs) {
    auto ds = start({ds_ini("client",
                            "server=ROOT.upstream\nclient_trans_mode=A\n"
                            "[inputs]\nFirms=Firm\n")});
    login("B@FIRM");
    await_service();
    const std::string info = send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "repl info");
    EXPECT_EQ(info.rfind("repl configuration:\n  mode: client; master: 0; root: 0; server: 0; "
                         "client: 1; client_state: ",
                         0),
              0u)
        << info;
    const size_t firm = info.find("\n  table:Firm; record_size:");
    ASSERT_NE(firm, std::string::npos) << info;
    const size_t input = info.find("\n  - input:", firm);
    EXPECT_EQ(info.find("\n  - input:Firms; crc:0x00000000; state:", firm), input) << info;
    EXPECT_EQ(info.find("\n  - input:", input + 1), std::string::npos) << "one input only";
    CommServClose();
    login();
    EXPECT_EQ(stop(*ds), 0);
}

// "conn" counts the subscriptions of real subscribers and "conn list" names them in the order of
// the connection map (sender, then connection id); a closed one is gone from both.
TEST_F(DataServer, ConnListsTheOnlineConnections) {
    using namespace online_testing;
    auto ds = start({ds_ini("client",
                            "server=ROOT.upstream\nclient_trans_mode=A\n"
                            "[inputs]\nequal_to_tables=1\n")});
    login();
    await_service();
    Subscriber second(site_, "A@FIRM", "second"), first(site_, "A@FIRM", "first");
    ASSERT_TRUE(second.ready() && first.ready());
    second.request(kDs, OPEN, open_body(7, 0, "Firm", "name", "name", "", "", 0));
    first.request(kDs, OPEN, open_body(9, 0, "Quote", "", "issue_name;firm_name", "", "", 0));
    first.request(kDs, OPEN, open_body(3, 0, "Firm", "", "name", "", "", 0));
    for (Subscriber* s : {&second, &first}) {
        ASSERT_TRUE(s->wait([&] {
            return std::count_if(s->records().begin(), s->records().end(), [](const Received& r) {
                       return r.code == SYNCHRONIZED;
                   }) == (s == &first ? 2 : 1);
        })) << testing::PrintToString(s->lines());
    }
    EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "conn"),
              "ds: online connections: 3");
    EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "conn, list"),
              "ds: online connections: 3"
              "\n  online connection: A@FIRM.first;3;Firm"
              "\n  online connection: A@FIRM.first;9;Quote"
              "\n  online connection: A@FIRM.second;7;Firm");
    first.post(kDs, CLOSE, id_body(9));
    EXPECT_TRUE(wait_until([&] {
        return send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "conn list") ==
               "ds: online connections: 2"
               "\n  online connection: A@FIRM.first;3;Firm"
               "\n  online connection: A@FIRM.second;7;Firm";
    }));
    EXPECT_EQ(stop(*ds), 0);
}

// What stops the data server or writes files is refused to senders outside the admin group;
// what only reads stays open.
TEST_F(DataServer, SendersOutsideTheAdminGroupCannotStopOrExport) {
    const std::string exports = folder() + "/exports";
    fs::create_directory(exports);
    auto ds = start({ds_ini("master", "[ds]\nexport_folder=" + exports + "\n")});
    login("B@FIRM");
    await_service();
    struct Case {
        const char* text;
        std::string answer;
    } cases[] = {
        {"exit", "ds: 'exit' command is not allowed"},
        {"EXIT", "ds: unknown command 'EXIT'"},
        {"repl export x.dat", "'export' command is not allowed"},
        {"repl start", "'start' command is not allowed"},
        {"repl shortinfo", kMasterHeader},
        {"help", kDsHelp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, c.text), c.answer);
    }
    EXPECT_TRUE(log_has("ds: 'exit' command is not allowed\n"));
    EXPECT_EQ(fs::directory_iterator(exports), fs::directory_iterator()) << "nothing exported";
    CommServClose();
    login();
    EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "conn"),
              "ds: online connections: 0");
    EXPECT_EQ(stop(*ds), 0);
    EXPECT_EQ(read_file(log_path()).find("accepted"), std::string::npos) << "no exit was taken";
}

// The admin group's "exit": answered first, then the data server stops with exit code 0.
TEST_F(DataServer, ExitFromTheAdminGroupAnswersAndStops) {
    // The answer leaves after the data server's wait of 3000 ms: wait longer for it.
    auto ds = start({ds_ini("master", "", "timeout = 20000\n")});
    login();
    await_service();
    EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "exit"),
              "ds: 'exit' command accepted.");
    EXPECT_EQ(ds->wait_exit(), 0);
    expect_in_order({"ds: 'exit' command accepted.\n", "queue_put_cleanup"});
}

// Commands typed at the console are only logged; the console exports to any path; passwords
// typed there never reach the log; "exit" stops the data server with exit code 0.
TEST_F(DataServer, ConsoleCommandsAreLoggedAndExitStops) {
    auto ds = start({ds_ini()});
    login();
    await_service();
    const std::string file = folder() + "/console.dat";
    ds->send("help");
    ds->send("conn, list");
    ds->send("repl export " + file + " Firm");
    ds->send("repl export");
    ds->send("SERVICEPASSWORD hunter2");
    ds->send("relogin;pwd=hunter2");
    EXPECT_TRUE(log_has(std::string(kDsHelp) + "\n"));
    EXPECT_TRUE(log_has("ds: online connections: 0\n"));
    EXPECT_TRUE(log_has("repl: exporting to file '" + file + "'...\n"));
    EXPECT_TRUE(log_has("ds: repl: DB exported to file '" + file + "'\n"));
    EXPECT_TRUE(log_has("ds: error executing repl command: syntax error in 'export' command\n"));
    EXPECT_TRUE(is_export_file(file));
    ds->send("exit");
    EXPECT_EQ(ds->wait_exit(), 0);
    expect_in_order({"Reply:  '*OK*'", "ds: 'exit' command accepted.\n"});
    // The frame's placeholder for the commands the data server itself answers is not logged.
    EXPECT_EQ(read_file(log_path()).find("*SYNTAX ERROR*"), std::string::npos)
        << read_file(log_path());
    EXPECT_EQ(read_file(log_path()).find("hunter2"), std::string::npos) << read_file(log_path());
    const std::vector<Seen> seen = Recorder::get().seen();
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const Seen& s) {
        return s.code == COMMSERV_CODE_TEXT_REPLY;
    })) << "console commands are answered to nobody";
}

}  // namespace
