// The data server's text commands as one function: each word's answer, who may stop the data
// server, and the log line of every answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ds/ds_command.h"
#include "testing/repl_env.h"

namespace {

// Sends command texts to ds_exec_command and checks what comes back: the exit flag, the reply text
// and the captured log. The fixture first starts a replication master with one table, because the
// repl commands report that state. A table of cases covers the commands that must leave the exit
// flag false, and a second test covers the one word that may set it, which depends on the sender's
// rights.
constexpr const char* kHelp =
    "ds command:\nexit - stop DS\nrepl group - use 'repl help' for more\nconn [list] - list "
    "online connections";

// The three differ only in the sender; the second member is empty in each, so a differing answer
// to the same text comes from the sender alone.
constexpr repl_command_rights kConsole{repl_sender::console, ""};
constexpr repl_command_rights kAdmin{repl_sender::admin, ""};
constexpr repl_command_rights kOther{repl_sender::other, ""};

class DsCommand : public ReplEnv {
  protected:
    void SetUp() override {
        ReplEnv::SetUp();
        // Firm is the one table and gets no rows here, which is why the repl info case expects a
        // single table line with nextID=1 and nextRev=1.
        start("master", {&Firm_desc});
    }
    struct Answer {
        bool exit = false;
        std::string reply;
        std::string log;
    };
    static Answer run(const std::string& text, const repl_command_rights& rights,
                      const std::vector<std::string>& keys = {}) {
        Answer a;
        char reply[DS_REPLY_SIZE];
        // The flag is set inside the lambda while capture collects the log, so one call yields
        // both; the reply buffer is read only afterwards.
        a.log = capture(
            [&] { a.exit = ds_exec_command(text.c_str(), rights, keys, reply, sizeof reply); });
        a.reply = reply;
        return a;
    }
};

TEST_F(DsCommand, WordsAnswersAndLogLines) {
    char repl_help[DS_REPLY_SIZE];
    ASSERT_EQ(1, repl_command(nullptr, repl_help, sizeof repl_help, kConsole));
    // Shared by two cases: shortinfo answers with exactly this text, and info appends the table
    // line to it.
    const std::string repl_header =
        "repl configuration:\n  mode: master; master: 1; root: 0; server: 1; client: 0; "
        "client_state: online";
    const std::vector<std::string> keys = {"A@FIRM.app;1;Firm", "A@FIRM.app;2;Firm"};
    const std::string listed =
        "ds: online connections: 2\n  online connection: A@FIRM.app;1;Firm"
        "\n  online connection: A@FIRM.app;2;Firm";
    // Words match by exact case, so EXIT is unknown even to the admin. Blanks, commas and
    // semicolons separate words, and an unknown command is quoted with its blanks kept.
    struct Case {
        std::string text;
        repl_command_rights rights;
        std::string reply;
        std::string log_prefix;  // before the reply in the log line
    } cases[] = {
        {"help", kOther, kHelp, ""},
        {"  help extra", kOther, kHelp, ""},
        {"Help", kOther, "ds: unknown command 'Help'", ""},
        {"", kConsole, "ds: unknown command ''", ""},
        {" \t ", kOther, "ds: unknown command ' \t '", ""},
        {"EXIT", kAdmin, "ds: unknown command 'EXIT'", ""},
        {"PING", kOther, "ds: unknown command 'PING'", ""},
        {"exit", kOther, "ds: 'exit' command is not allowed", ""},
        {"conn", kOther, "ds: online connections: 2", ""},
        {"conn list", kOther, listed, ""},
        {"conn,list", kOther, listed, ""},
        {"conn ; list", kOther, listed, ""},
        {"conn;list", kOther, listed, ""},
        {"conn lost", kOther, "ds: conn - unknown parameter 'lost'", ""},
        {"repl", kOther, repl_help, "ds: repl: "},
        {"repl info", kOther,
         repl_header + "\n  table:Firm; record_size:" + std::to_string(Firm_desc.rec_size) +
             "; nextID=1; nextRev=1",
         "ds: repl: "},
        {"repl,shortinfo", kOther, repl_header, "ds: repl: "},
        {"repl Info", kOther, "unknown parameter 'Info'", "ds: error executing repl command: "},
        {"repl start", kOther, "'start' command is not allowed",
         "ds: error executing repl command: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Answer a = run(c.text, c.rights, keys);
        EXPECT_FALSE(a.exit);
        EXPECT_EQ(c.reply, a.reply);
        const std::string line = c.log_prefix + c.reply + "\n";
        // Compares only the end of the log, so earlier lines may precede the answer. The min keeps
        // the unsigned subtraction from wrapping: with a log of 10 characters and a line of 30,
        // substr starts at 0 and the comparison fails normally.
        EXPECT_EQ(line, a.log.substr(a.log.size() - std::min(a.log.size(), line.size())));
    }
}

TEST_F(DsCommand, ExitFromTheConsoleOrTheAdminGroupOnly) {
    for (const repl_command_rights& rights : {kConsole, kAdmin}) {
        Answer a = run("exit", rights);
        EXPECT_TRUE(a.exit);
        EXPECT_EQ("ds: 'exit' command accepted.", a.reply);
        EXPECT_EQ("ds: 'exit' command accepted.\n", a.log);
    }
    // A leading blank and a trailing word do not prevent the exit.
    EXPECT_TRUE(run(" exit,now", kConsole).exit);
    EXPECT_FALSE(run("exit", kOther).exit);
}

}  // namespace
