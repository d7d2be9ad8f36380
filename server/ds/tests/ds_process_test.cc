// The data server as a real process on a real nats-server: its start and stop with their log
// lines, the save file, its exit codes, and the transport both ways with this test process as a
// raw messaging peer (logged in as ROOT, service "tester").
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ds/qservice.h"
#include "server/ds/tests/ds_fixture.h"
#include "server/ds/transport.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"

namespace {

using namespace ds_testing;

TEST(IniPath, FirstArgumentThatIsNoSwitch) {
    struct Case {
        std::vector<std::string> args;
        const char* path;
    } cases[] = {
        {{}, "coremain.ini"},
        {{"/batch", "-x"}, "coremain.ini"},
        {{"a.ini"}, "a.ini"},
        {{"-x", "/y", "b.ini", "c.ini"}, "b.ini"},
        {{"createdb", "d.ini"}, "createdb"},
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
        {"reloginx", false},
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
                     "exporting to file '" + save_path() + "'...",
                     "export to file '" + save_path() + "' competed.", "queue_put_cleanup"});
    ASSERT_TRUE(fs::exists(save_path())) << "exported at the stop";
    CommServClose();
    fs::remove(log_path());

    auto ds = start({"-switch", ini});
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
}

TEST_F(DataServer, ReadsCoremainIniWithoutPathArgument) {
    std::string ini = ds_ini();
    fs::copy_file(ini, folder() + "/coremain.ini");
    fs::path here = fs::current_path();
    fs::current_path(folder());
    auto ds = start({"/quiet"});
    fs::current_path(here);
    login();
    await_service();
    EXPECT_EQ(stop(*ds), 0);
    EXPECT_TRUE(log_has("QService starting with")) << read_file(log_path());
}

TEST_F(DataServer, SwitchesOfNoJobRunTheService) {
    auto ds = start({"/importtables=Firm", "-exporttables=Bond", "/importflags=u", "/CREATEDB",
                     "-createdbx", "/lifetime=3", ds_ini()});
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
    auto count_commands = [&] { return log_count("qs: core_msg 0x8001"); };
    size_t commands = count_commands();
    post(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT_REPLY, "an answer");
    post(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "after");
    EXPECT_TRUE(log_has("'after"));
    ASSERT_TRUE(wait_until([&] { return count_commands() == commands + 1; }))
        << "only the command, not the answer, is a command";

    // Passwords never reach the log, whatever the case or the blanks before the word.
    for (const char* secret : {"  servicepassword hunter2", "ReLogin NAME=B@FIRM PASSWORD=hunter2"})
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
    // A waiting sender's record is a core message with sendId 0x1234; the frame answers a text
    // command it does not know in the reply record, a posted one with a text answer.
    EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "bogus"), "*SYNTAX ERROR*");
    post(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "bogus");
    EXPECT_TRUE(Recorder::get().wait_for([](const Seen& s) {
        return s.code == COMMSERV_CODE_TEXT_REPLY && s.sender == kDs && s.text == "*SYNTAX ERROR*";
    }));
    EXPECT_EQ(stop(*ds), 0);
}

}  // namespace
