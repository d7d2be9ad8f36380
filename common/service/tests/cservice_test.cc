// The messaging service across real processes on a real nats-server: the subject program
// (tests/subject/service_subject.cc) is the service; this test process talks to it over Carrow
// as a client logged in under one of the site's logins, with the service "tester", and through
// its console (standard input and output).
#include "common/service/cservice.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/event.h"
#include "platform/os/process.h"
#include "platform/os/profile.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"

namespace {

using namespace carrow_testing;

constexpr const char* kSubject = "A@FIRM.subject";

uint32_t on_message(CommServMsg* msg, CommServMsg* reply) {
    if (msg != nullptr) Recorder::get().add(describe(msg, reply));
    return COMMSERV_HANDLED;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServiceProcess : public ::testing::Test {
  protected:
    void SetUp() override { Recorder::get().reset(); }
    void TearDown() override { CommServClose(); }

    // Logs this process in as login with the service "tester" (again: a new login, same service).
    void login(Site& site, const char* login) {
        if (!open_) {
            ASSERT_EQ(CommServOpenPath(site.ini().c_str()), 1) << CommServGetLastError();
            open_ = true;
        }
        ASSERT_EQ(CommServIdentify(login, Site::password(login).c_str(), ""), 1)
            << CommServGetLastError();
        ASSERT_EQ(CommServRegisterCallback("tester", on_message), 1) << CommServGetLastError();
    }

    static std::string folder(Site& site) {
        return std::filesystem::path(site.ini()).parent_path().string();
    }
    static std::string log_path(Site& site) { return folder(site) + "/subject.log"; }

    // Writes the subject's INI file: the site's [Carrow], then [APPLICATION] with application,
    // the log file in [options], then extra sections. Returns its path.
    static std::string subject_ini(
        Site& site, const std::string& application = "NAME=A@FIRM\nPASSWORD=pw-A@FIRM\n",
        const std::string& extra = "") {
        std::string path = site.write_ini("");
        std::ofstream out(path, std::ios::app);
        out << "[APPLICATION]\n"
            << application << "[options]\nlogfile=" << log_path(site) << "\n"
            << extra;
        return path;
    }

    static std::unique_ptr<Child> start(const std::string& ini, bool watchdog = false) {
        std::vector<std::string> argv{SERVICE_SUBJECT};
        if (watchdog) {
            // Carrow's command line takes an argument beginning with '/' for a switch.
            argv.push_back("--watchdog");
            argv.push_back(std::filesystem::relative(ini).string());
        } else {
            argv.push_back(ini);
        }
        return std::make_unique<Child>(argv);
    }

    // Sends a text command and waits for the answer: its text, or "FAILED <reason>".
    static std::string command(const std::string& text, const char* to = kSubject) {
        return send_text(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, to, text);
    }

    // Posts a text command without waiting for its answer.
    static void post(const std::string& text, uint8_t priority, const char* to = kSubject) {
        CarrowRecord request;
        request.msg.msgClass = COMMSERV_CLASS_COMMAND;
        request.msg.code = COMMSERV_CODE_TEXT;
        request.msg.priority = priority;
        CommServSetMsgToAddress(&request.msg, to);
        CommServMsgCompose(&request.msg, "c", text.c_str());
        ASSERT_EQ(CommServPostMsg(&request.msg), 1) << CommServGetLastError();
    }

    // Types line at the subject's console after everything it printed so far; returns the lines
    // "External command: ..." and "Reply:  '...'" it printed for the line.
    static std::pair<std::string, std::string> console(Child& subject, const std::string& line) {
        static int marks = 0;
        std::string mark = "mark-" + std::to_string(++marks);
        subject.send(mark);
        EXPECT_NE(subject.expect("External command: '" + mark + "'"), "");
        subject.send(line);
        std::string command = subject.expect("External command:");
        return {command, subject.expect("Reply:")};
    }

    // Waits until the subject answers on the network.
    static void await_service(const char* to = kSubject) {
        ASSERT_TRUE(wait_until([&] { return command("ping", to) == "*SYNTAX ERROR*"; }))
            << to << " never answered";
    }

    // Waits for a text reply (class 0x7E, code 0xFFFE) from sender with text.
    static bool text_reply(const std::string& sender, const std::string& text,
                           Seen* seen = nullptr) {
        return Recorder::get().wait_for(
            [&](const Seen& s) {
                return s.msg_class == COMMSERV_CLASS_COMMAND &&
                       s.code == COMMSERV_CODE_TEXT_REPLY && s.sender == sender && s.text == text;
            },
            seen);
    }

  private:
    bool open_ = false;
};

TEST_F(ServiceProcess, ConsoleAndNetworkCommandsThenExit) {
    Site site;
    auto subject = start(subject_ini(site, "NAME=A@FIRM\nPASSWORD=pw-A@FIRM\nPINGVALUE=250\n"));
    EXPECT_NE(subject->expect("subject: open"), "");
    EXPECT_EQ(subject->expect("subject: running as"), "subject: running as A@FIRM.subject");

    {
        auto [printed, reply] = console(*subject, "hello  there");
        EXPECT_EQ(printed, "External command: 'hello  there'");
        EXPECT_EQ(reply, "Reply:  '*SYNTAX ERROR*'");
    }

    // Carrow's own commands: "COMMSERV " in any letter case, and only with the blank.
    subject->send("commserv STATUS");
    std::string status = subject->expect("Carrow: url");
    EXPECT_NE(status.find("login 'A@FIRM', service 'subject'"), std::string::npos) << status;
    EXPECT_NE(status.find("ping 250 ms"), std::string::npos) << "PINGVALUE sets the ping";
    subject->send("COMMSERVSTATUS");
    EXPECT_EQ(subject->expect("External command:"), "External command: 'COMMSERVSTATUS'");

    login(site, "B@FIRM");
    await_service();
    EXPECT_EQ(command("bogus"), "*SYNTAX ERROR*") << "an answer in the reply record";
    post("bogus", 9);
    Seen seen;
    ASSERT_TRUE(text_reply(kSubject, "*SYNTAX ERROR*", &seen)) << "a posted reply 0xFFFE";
    EXPECT_EQ(seen.priority, 9) << "the reply keeps the incoming priority";
    EXPECT_FALSE(seen.waits);

    EXPECT_EQ(command("EXIT"), "*SYNTAX ERROR*") << "EXIT only from the admin group";
    EXPECT_EQ(console(*subject, "exit").second, "Reply:  '*OK*'");
    EXPECT_NE(subject->expect("subject: close"), "");
    EXPECT_NE(subject->expect("subject: done"), "");
    EXPECT_EQ(subject->wait_exit(), 0);
}

TEST_F(ServiceProcess, AdminExitAndConsoleSignal) {
    Site site;
    std::string ini = subject_ini(site);
    {
        auto subject = start(ini);
        login(site, "ROOT");
        await_service();
        EXPECT_EQ(command("Exit"), "*OK*") << "ROOT is in the admin group";
        EXPECT_EQ(subject->wait_exit(), 0);
    }
    {
        auto subject = start(ini);
        EXPECT_NE(subject->expect("subject: running as"), "");
        ::kill(subject->pid(), SIGTERM);
        EXPECT_EQ(subject->expect("CTRL Event:"), "CTRL Event: CLOSE");
        EXPECT_EQ(subject->expect("CTRL Event:"), "CTRL Event: shutdown sequence initiated");
        EXPECT_EQ(subject->wait_exit(), 0);
    }
}

TEST_F(ServiceProcess, ParentSetsTheInheritedExitEvent) {
    Site site;
    std::string ini = subject_ini(site);
    os_handle exit_event =
        os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
    os_handle master_event =
        os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
    ASSERT_TRUE(IsValidHandle(exit_event) && IsValidHandle(master_event));
    char exit_var[64], master_var[64];
    snprintf(exit_var, sizeof exit_var, "KVXExitEvent=%X", exit_event);
    snprintf(master_var, sizeof master_var, "KVXMasterExitEvent=%X", master_event);
    const char* env[] = {exit_var, master_var, nullptr};
    const char* argv[] = {SERVICE_SUBJECT, ini.c_str(), nullptr};
    os_start_options options;
    options.env_edits = env;
    options.inherit_handles = true;
    os_handle child = os_process_start(argv, options, nullptr);
    ASSERT_NE(child, OS_INVALID_HANDLE);

    login(site, "B@FIRM");
    await_service();
    ASSERT_TRUE(os_event_set(exit_event));
    uint32_t code = OS_STILL_ACTIVE;
    EXPECT_TRUE(wait_until([&] {
        return os_process_exit_code(child, &code) && code != OS_STILL_ACTIVE;
    })) << "the subject did not stop on its external exit event";
    EXPECT_EQ(code, 0u);
    std::string log = read_file(log_path(site));
    EXPECT_NE(log.find("BService: loaded EXTERNEXITEVENT=0x"), std::string::npos) << log;
    EXPECT_NE(log.find("BService: loaded MASTEREXITEVENT=0x"), std::string::npos) << log;
    for (os_handle h : {child, exit_event, master_event})
        os_close_handle(h);
}

TEST_F(ServiceProcess, FailedStartEndsWith13AfterDone) {
    Site site;
    const struct {
        std::string application;
        std::string extra;
        const char* message;
    } cases[] = {
        {"NAME=A@FIRM\nPASSWORD=pw-A@FIRM\n", "[subject]\nFAILOPEN=1\n", "Error opening service"},
        {"NAME=A@FIRM\nPASSWORD=wrong\n", "", "Error in CommServIdentify:"},
        {"NAME=A@FIRM\nPASSWORD=@0000000001\n", "", "Error in LoadCommServID"},
    };
    for (const auto& c : cases) {
        auto subject = start(subject_ini(site, c.application, c.extra));
        EXPECT_NE(subject->expect(c.message), "") << c.message;
        EXPECT_NE(subject->expect("subject: done"), "") << c.message;
        EXPECT_EQ(subject->wait_exit(), 13) << c.message;
        EXPECT_EQ(read_file(log_path(site)).find("subject: close"), std::string::npos)
            << "Close runs only after a successful Open";
    }
}

// A fatal error raised on the callback thread (a failed store commit, say) while the main thread
// runs ends the process with 13 every time, its error line in the log and nothing of an orderly
// stop after it: no static destructor runs, so none pulls the messaging endpoint or the handles
// from under the main thread. The main thread looks at its exit events without a pause, where a
// destructor racing with it shows most often; ten services at a time, fifty in all.
TEST_F(ServiceProcess, FatalErrorOnTheCallbackThreadEndsWith13) {
    Site site;
    login(site, "ROOT");
    constexpr int kRounds = 5;
    std::vector<std::string> addresses;
    for (const char* name : {"A@FIRM", "B@FIRM", "C@FIRM", "D@FIRM", "E@FIRM"}) {
        for (const char* service : {"one", "two"})
            addresses.push_back(std::string(name) + "." + service);
    }
    std::map<int, int> ends;  // exit code (-1: a signal or no end) -> how many
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Child>> subjects;
        for (const std::string& address : addresses) {
            const std::string name = address.substr(0, address.find('.'));
            const std::string ini = folder(site) + "/" + address + ".ini";
            std::filesystem::copy_file(site.ini(), ini,
                                       std::filesystem::copy_options::overwrite_existing);
            std::ofstream(ini, std::ios::app)
                << "[APPLICATION]\nNAME=" << name << "\nPASSWORD=" << Site::password(name)
                << "\nSERVICE=" << address.substr(name.size() + 1) << "\n[options]\nlogfile="
                << ini << ".log\n[subject]\nBUSY=1\n";
            std::filesystem::remove(ini + ".log");
            subjects.push_back(start(ini));
        }
        for (size_t i = 0; i < addresses.size(); ++i) {
            EXPECT_NE(subjects[i]->expect("subject: running as"), "") << addresses[i];
            await_service(addresses[i].c_str());
            post("fatal", 8, addresses[i].c_str());
        }
        for (size_t i = 0; i < addresses.size(); ++i) {
            ++ends[subjects[i]->wait_exit()];
            const std::string log = read_file(folder(site) + "/" + addresses[i] + ".ini.log");
            EXPECT_NE(log.find("Error in subject("), std::string::npos) << log;
            EXPECT_EQ(log.find("subject: close"), std::string::npos) << log;
        }
    }
    std::string seen;
    for (const auto& [code, count] : ends)
        seen += " " + std::to_string(count) + " x " + std::to_string(code);
    EXPECT_EQ(ends[13], kRounds * static_cast<int>(addresses.size())) << "ends:" << seen;
}

TEST_F(ServiceProcess, ReloginAndServicePasswordKeepSecretsOut) {
    Site site;
    std::string ini = subject_ini(site);
    auto subject = start(ini);
    EXPECT_NE(subject->expect("subject: running as"), "");

    // The sender rule: only the service's own login may ask over the network.
    login(site, "B@FIRM");
    await_service();
    EXPECT_EQ(command("RELOGIN name=B@FIRM pwd=pw-B@FIRM"), "RELOGIN: Error: wrong from address");
    EXPECT_EQ(command("SERVICEPASSWORD pw-A@FIRM"), "*SYNTAX ERROR*") << "console only";

    // A sender of the same login is accepted, and its answer leaves on the connection the request
    // came in on although the login changed meanwhile.
    login(site, "A@FIRM");
    struct stat before {};
    ASSERT_EQ(stat(ini.c_str(), &before), 0);
    EXPECT_EQ(command("relogin NAME=A@FIRM Password=pw-A@FIRM"), "*OK*");
    struct stat after {};
    ASSERT_EQ(stat(ini.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the same NAME does not rewrite the INI file";

    // A refused login answers Carrow's reason; the requester of the last good RELOGIN (".tester"
    // of this login) hears of the failure.
    post("RELOGIN name=A@FIRM pwd=" + std::string(COMMSERVID_TEXT, 'x'), 1);
    EXPECT_TRUE(text_reply(kSubject, "*SYNTAX ERROR*")) << "a password too long is refused";
    std::string refused = command("RELOGIN name=A@FIRM pwd=wrong-secret");
    EXPECT_NE(refused, "*OK*");
    EXPECT_TRUE(Recorder::get().wait_for([](const Seen& s) {
        return s.code == COMMSERV_CODE_TEXT_REPLY && s.text.rfind("LOGINFAILED", 0) == 0;
    })) << "no LOGINFAILED for the requester";

    // From the console the new name is taken and written to the INI file.
    {
        auto [printed, reply] = console(*subject, "RELOGIN name=C@FIRM pwd=pw-C@FIRM");
        EXPECT_EQ(printed, "External command: RELOGIN...");
        EXPECT_EQ(reply, "Reply:  '*OK*'");
    }
    char name[64];
    os_profile_read_string("APPLICATION", "NAME", "", name, sizeof name, ini.c_str());
    EXPECT_STREQ(name, "C@FIRM");
    await_service("C@FIRM.subject");
    EXPECT_EQ(command("RELOGIN name=A@FIRM pwd=pw-A@FIRM", "C@FIRM.subject"),
              "RELOGIN: Error: wrong from address");

    {
        auto [printed, reply] = console(*subject, "servicepassword pw-C@FIRM");
        EXPECT_EQ(printed, "External command: 'servicepassword'");
        EXPECT_EQ(reply, "Reply:  '*OK*'");
    }
    EXPECT_EQ(console(*subject, "SERVICEPASSWORD").second, "Reply:  '*SYNTAX ERROR*'");
    subject->send("EXIT");
    EXPECT_EQ(subject->wait_exit(), 0);

    std::string log = read_file(log_path(site));
    EXPECT_NE(log.find("External command: RELOGIN..."), std::string::npos) << log;
    for (const char* secret : {"pw-A@FIRM", "pw-B@FIRM", "pw-C@FIRM", "wrong-secret"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log:\n" << log;
    }
}

TEST_F(ServiceProcess, LogEventsFollowTheFlag) {
    Site site;
    auto log_receiver = site.peer("ROOT", "log");
    // LOGEVENTS from the environment is only the default: the INI file's entry wins.
    setenv("LOGEVENTS", "1", 1);
    auto on = start(subject_ini(site));
    EXPECT_NE(on->expect("CService: LOGEVENTS=TRUE"), "");
    EXPECT_NE(on->expect("subject: running as"), "");
    console(*on, "SERVICEPASSWORD pw-A@FIRM");
    EXPECT_EQ(log_receiver->expect("RECV"), "RECV A@FIRM.subject - ") << "posted log event";
    console(*on, "EXIT");  // sent and answered before the exit
    EXPECT_EQ(log_receiver->expect("RECV"), "RECV A@FIRM.subject - ") << "sent log event";
    EXPECT_EQ(on->wait_exit(), 0);

    auto off = start(subject_ini(site, "NAME=A@FIRM\nPASSWORD=pw-A@FIRM\nLOGEVENTS=0\n"));
    unsetenv("LOGEVENTS");
    EXPECT_NE(off->expect("subject: running as"), "");
    console(*off, "EXIT");
    EXPECT_EQ(off->wait_exit(), 0);
    log_receiver->send("quit");
    for (std::string l = log_receiver->line(); l != "CLOSED"; l = log_receiver->line()) {
        ASSERT_NE(l, "") << "the receiver did not close";
        EXPECT_NE(l.rfind("RECV", 0), 0u) << "a log event without LOGEVENTS: " << l;
    }
}

TEST_F(ServiceProcess, StoredPasswordFromTheToolAndConsoleEntry) {
    Site site;
    std::string ini = subject_ini(site, "NAME=A@FIRM\n");
    {
        Child tool({KVXPWD, ini, "PASSWORD"});
        tool.send("pw-A@FIRM");
        tool.close_input();
        EXPECT_EQ(tool.wait_exit(), 0);
    }
    char stored[300];
    os_profile_read_string("APPLICATION", "PASSWORD", "", stored, sizeof stored, ini.c_str());
    EXPECT_EQ(stored[0], '@');
    EXPECT_EQ(std::string(stored).find("pw-"), std::string::npos);
    {
        auto subject = start(ini);
        EXPECT_EQ(subject->expect("subject: running as"), "subject: running as A@FIRM.subject");
        subject->send("EXIT");
        EXPECT_EQ(subject->wait_exit(), 0);
    }
    {
        Child tool({KVXPWD, ini, "PASSWORD"});
        tool.send(std::string(122, 'x'));
        tool.close_input();
        EXPECT_EQ(tool.wait_exit(), 1) << "too long for the stored form";
    }

    // "*": the password is read from the console; the lines after it stay commands.
    ini = subject_ini(site, "NAME=A@FIRM\nPASSWORD=*\n");
    {
        auto subject = start(ini);
        subject->send("pw-A@FIRM");
        EXPECT_EQ(subject->expect("subject: running as"), "subject: running as A@FIRM.subject");
        subject->send("EXIT");
        EXPECT_EQ(subject->wait_exit(), 0);
    }
    {
        auto subject = start(ini);
        subject->close_input();  // the end of the input ends the entry: no password, no hang
        EXPECT_NE(subject->expect("Error in CommServIdentify:"), "");
        EXPECT_EQ(subject->wait_exit(), 13);
    }
}

TEST_F(ServiceProcess, WatchdogVariant) {
    Site site;
    std::string ini = subject_ini(site);
    auto subject = start(ini, true /*watchdog*/);
    EXPECT_NE(subject->expect("subject: running as"), "");
    {
        auto [printed, reply] = console(*subject, "RELOGIN name=A@FIRM pwd=pw-A@FIRM");
        EXPECT_EQ(printed, "External command: RELOGIN...");
        EXPECT_EQ(reply, "Reply:  '*SYNTAX ERROR*'") << "no RELOGIN here";
    }
    // Leading blanks and a separator glued to the word print no more of the text either.
    EXPECT_EQ(console(*subject, "  relogin,pwd=pw-A@FIRM").first, "External command: RELOGIN...");
    EXPECT_EQ(console(*subject, " ServicePassword,pw-A@FIRM").first,
              "External command: 'ServicePassword'");
    EXPECT_EQ(console(*subject, "SERVICEPASSWORD pw-A@FIRM").second, "Reply:  '*OK*'");
    subject->send("EXIT");
    EXPECT_EQ(subject->wait_exit(), 0);
    EXPECT_EQ(os_profile_read_int("APPLICATION", "PINGVALUE", -1, ini.c_str()), 0u)
        << "Done writes the ping back";

    // A start that fails before the ping was read leaves the file alone.
    ini = subject_ini(site, "NAME=A@FIRM\nPASSWORD=wrong\n");
    subject = start(ini, true /*watchdog*/);
    EXPECT_EQ(subject->wait_exit(), 13);
    EXPECT_EQ(os_profile_read_int("APPLICATION", "PINGVALUE", -1, ini.c_str()), 0xFFFFFFFFu);
}

}  // namespace
