// The repl console command: its words and answers, who may give which word, the export word's
// paths, and the two information dumps in the reply and the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/repl/repl_command.h"
#include "server/repl/tests/replc_fixture.h"

namespace {

namespace fs = std::filesystem;

// Compared as a whole with the reply, so spaces and line breaks count as much as the words.
constexpr const char* kHelp =
    "repl commands:\n  info - display replication information\n  shortinfo - display brief "
    "replication information\n  export filename [table1[,table2]] - exports DB or table(s) to a "
    "filename\n  *** client only ***\n  start - start replication of client\n";

// The second member is the export folder. It is empty here, since the console may export to any
// path without one.
constexpr repl_command_rights kConsole{repl_sender::console, ""};
constexpr repl_command_rights kOther{repl_sender::other, ""};

// Gives command texts to repl_command() through run() and compares the replies with text built by
// header() and table_line(). A change to the layout of the replies has to be repeated in these two
// helpers.
class ReplCommand : public ReplcTest {
  protected:
    struct Answer {
        int result;
        std::string reply;
    };
    static Answer run(const char* text, const repl_command_rights& rights = kConsole,
                      size_t size = 4096) {
        // The buffer is filled with a byte that is not 0, so a reply without its terminator shows
        // up as trailing fill instead of passing by luck.
        std::string reply(size, '\x7f');
        int result = repl_command(text, reply.data(), size, rights);
        // The length search is bounded by the buffer size, so a missing terminator does not lead
        // it past the end.
        reply.resize(strnlen(reply.data(), size));
        return {result, reply};
    }
    static std::string header(const char* mode, int master, int root, int server, int client,
                              const char* state) {
        char text[256];
        snprintf(text, sizeof text,
                 "repl configuration:\n  mode: %s; master: %d; root: %d; server: %d; client: %d; "
                 "client_state: %s",
                 mode, master, root, server, client, state);
        return text;
    }
    static std::string table_line(REPLTBL* t) {
        // The counters are read from the table when the helper is called, so the expected line has
        // to be built while the table is in the state the command reported.
        return "\n  table:" + std::string(t->desc->name) +
               "; record_size:" + std::to_string(t->desc->rec_size) +
               "; nextID=" + std::to_string(repl_next_id(t)) +
               "; nextRev=" + std::to_string(repl_next_rev(t));
    }
    static bool is_export_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // Nine characters without room for a terminator, which is why the string below is built
        // with an explicit length. A file that is missing or shorter than nine bytes sets the
        // stream's fail state and counts as no export file.
        char signature[9] = {};
        in.read(signature, sizeof signature);
        return in && std::string(signature, 9) == "KVXexport";
    }
};

TEST_F(ReplCommand, WordsAndTheirAnswers) {
    start("master", {&Firm_desc});
    const std::string master = header("master", 1, 0, 1, 0, "online");
    // Spaces, commas and semicolons end a word: "  help, more" is answered as help, and
    // "bogus;info" fails on bogus alone. Case matters, so Info is unknown. A null text gives the
    // help, while an empty one is an unknown parameter. Help and shortinfo are open to other
    // senders, start and export are not.
    struct Case {
        const char* text;
        repl_command_rights rights;
        int result;
        std::string reply;
    } cases[] = {
        {nullptr, kConsole, 1, kHelp},
        {"help", kOther, 1, kHelp},
        {"  help, more", kOther, 1, kHelp},
        {"", kConsole, 0, "unknown parameter ''"},
        {"Info", kConsole, 0, "unknown parameter 'Info'"},
        {"bogus;info", kConsole, 0, "unknown parameter 'bogus'"},
        {"shortinfo", kOther, 1, master},
        {"start", kConsole, 1, "replication started"},
        {"start", {repl_sender::admin, ""}, 1, "replication started"},
        {"start", kOther, 0, "'start' command is not allowed"},
        {"export", kConsole, 0, "syntax error in 'export' command"},
        {"export ,", kConsole, 0, "syntax error in 'export' command"},
        {"export save.dat", kOther, 0, "'export' command is not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
        Answer a = run(c.text, c.rights);
        EXPECT_EQ(c.result, a.result);
        EXPECT_EQ(c.reply, a.reply);
    }
    EXPECT_FALSE(repl_in_tbl_trans());
}

TEST_F(ReplCommand, InfoOnAMasterShowsTablesWithoutInputs) {
    start("master", {&Firm_desc, &Issue_desc});
    std::string log = capture([] { EXPECT_EQ(1, run("info").result); });
    const std::string head = header("master", 1, 0, 1, 0, "online");
    const std::string lines = table_line(tables_[0]) + table_line(tables_[1]);
    EXPECT_EQ(head + lines, run("info").reply);
    // The log has an empty line between the head and the tables that the reply lacks, because the
    // table lines already begin with a line break. The closing line goes to the log only.
    EXPECT_EQ(
        head + "\n" + lines + "\nrepl configuration completed ------------------------------\n",
        log);
}

TEST_F(ReplCommand, InfoOnAClientShowsEveryInput) {
    start("client", {&Firm_desc, &Issue_desc});
    // Set directly, without running a replication, to give the second input known values. The
    // state is printed as a number and the crc as eight upper-case hex digits, while the untouched
    // input of Firm shows zeros.
    tables_[1]->input->crc = 0xA1B2C3D4;
    tables_[1]->input->state = REPLINPUT_COMPLETE;
    EXPECT_EQ(header("client", 0, 0, 0, 1, "offline") + table_line(tables_[0]) +
                  "\n  - input:Firm; crc:0x00000000; state:0" + table_line(tables_[1]) +
                  "\n  - input:Issue; crc:0xA1B2C3D4; state:3",
              run("info", kOther).reply);
    // The short form leaves out tables and inputs in the log too, but still ends with the closing
    // line.
    std::string log = capture([] { (void)run("shortinfo"); });
    EXPECT_EQ(header("client", 0, 0, 0, 1, "offline") +
                  "\nrepl configuration completed ------------------------------\n",
              log);
}

TEST_F(ReplCommand, ASmallReplyHoldsWhatFitsAndTheLogEveryLine) {
    start("client", {&Firm_desc, &Issue_desc});
    const std::string whole = run("info").reply;
    // Size 1 has room for the terminator alone, the length of the whole reply loses just its last
    // character, and one more byte is the smallest buffer that holds everything. A cut reply still
    // counts as success.
    for (size_t size : {size_t{1}, size_t{20}, whole.size(), whole.size() + 1}) {
        SCOPED_TRACE(size);
        Answer a;
        std::string log = capture([&] { a = run("info", kConsole, size); });
        EXPECT_EQ(1, a.result);
        EXPECT_EQ(whole.substr(0, size - 1), a.reply);
        EXPECT_NE(std::string::npos, log.find("- input:Issue")) << log;
    }
}

TEST_F(ReplCommand, ConsoleExportsTheListedTablesToAnyPath) {
    start("master", {&Firm_desc, &Issue_desc});
    const std::string all = path("all.dat"), firm = path("firm.dat");
    Answer a;
    std::string log = capture([&] { a = run(("export " + all).c_str()); });
    EXPECT_EQ(1, a.result);
    EXPECT_EQ("DB exported to file '" + all + "'", a.reply);
    EXPECT_NE(std::string::npos, log.find("repl: exporting to file '" + all + "'...\n")) << log;
    EXPECT_EQ(1, run(("export " + firm + " Firm,Issue").c_str()).result);
    EXPECT_TRUE(is_export_file(all));
    EXPECT_TRUE(is_export_file(firm));
    EXPECT_FALSE(repl_in_tbl_trans()) << "the export's own transaction is committed";

    const std::string one = path("one.dat");
    // A tab separates the word from its argument as well as a space does, and the comma after the
    // file name belongs to neither the name nor the table list.
    EXPECT_EQ(1, run(("export\t" + one + ", Firm").c_str()).result);
    EXPECT_LT(fs::file_size(one), fs::file_size(firm)) << "one table of the two";

    // Inside a transaction the export leaves it open to its owner.
    repl_begintrans(REPL_TBL);
    EXPECT_EQ(1, run(("export " + path("inside.dat")).c_str()).result);
    EXPECT_TRUE(repl_in_tbl_trans());
    repl_commit(REPL_TBL);
}

TEST_F(ReplCommand, AFailedExportRollsBackAndSaysSo) {
    start("master", {&Firm_desc});
    // The folder in the path does not exist, so the export fails after the command has opened its
    // own transaction, which must not stay open.
    Answer a;
    (void)capture([&] { a = run(("export " + path("no/such/folder/x.dat")).c_str()); });
    EXPECT_EQ(0, a.result);
    EXPECT_EQ("'export' command failed", a.reply);
    EXPECT_FALSE(repl_in_tbl_trans());
}

TEST_F(ReplCommand, NetworkExportsOnlyBareNamesIntoTheExportFolder) {
    start("master", {&Firm_desc});
    const std::string folder = path("exports");
    fs::create_directory(folder);
    const repl_command_rights admin{repl_sender::admin, folder.c_str()};

    Answer a = run("export save.dat Firm", admin);
    EXPECT_EQ(1, a.result);
    // The reply repeats the name as it was given and does not tell the network sender the folder.
    EXPECT_EQ("DB exported to file 'save.dat'", a.reply);
    EXPECT_TRUE(is_export_file(folder + "/save.dat"));

    const std::string outside = path("outside.dat");
    // The last two names contain no separator, so looking for separators alone would let them
    // through.
    for (std::string name : {outside, std::string("../outside.dat"), std::string("sub/x.dat"),
                             std::string("."), std::string("..")}) {
        SCOPED_TRACE(name);
        a = run(("export " + name).c_str(), admin);
        EXPECT_EQ(0, a.result);
        EXPECT_EQ("'export' from the network takes a file name without folders", a.reply);
    }
    // One check covers two of the names, since ../outside.dat seen from the export folder is the
    // same file as the full path.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(path("x.dat")));

    a = run("export save.dat", {repl_sender::admin, ""});
    EXPECT_EQ(0, a.result);
    EXPECT_EQ("'export' from the network needs an export folder", a.reply);
    EXPECT_FALSE(repl_in_tbl_trans());
}

TEST_F(ReplCommand, StartAsksTheServerAndExportWaitsForTheLongTransaction) {
    // In this mode a begin message opens the long transaction that the rest of the test depends
    // on, which is asserted below.
    trans_mode_ = "B";
    client();
    EXPECT_EQ(1, run("start").result);
    EXPECT_EQ(REPL_REPLICATING, repl_client_state());
    ASSERT_EQ(1u, take(REPLS_START).size()) << "the request to the server";

    feed(begin("Firm"));
    ASSERT_EQ(1, replc_in_long_trans());
    const std::string file = path("during.dat");
    // The sender with admin rights gives a full path, which would be refused for its folders too.
    // The reply shows that the check for the long transaction comes first.
    for (const repl_command_rights& rights :
         {kConsole, repl_command_rights{repl_sender::admin, dir_.c_str()}}) {
        Answer a = run(("export " + file).c_str(), rights);
        EXPECT_EQ(0, a.result);
        EXPECT_EQ("'export' during 'long' transaction is not allowed", a.reply);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(1, replc_in_long_trans()) << "the replication goes on";
}

}  // namespace
