// Batch mode: the switches, and every job as a real run of the data server program on a
// flat-file configuration (the archive keeps the tables between runs), with its log lines and
// exit code.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ds/batch.h"
#include "server/ds/tests/ds_folder.h"
#include "testing/table_files.h"

namespace {

namespace fs = std::filesystem;

// A switch starts with a slash or a dash, its name is case-sensitive, and an equals sign or the
// end must follow. For "life", the arguments "/lifetime=3", "-life=4", "/life=5" give "4": the
// first has a longer name, and the second match is not reached. Only the first equals sign splits,
// so "/importfile=x=y" yields "x=y".
TEST(BatchSwitch, NameThenEqualsOrEnd) {
    struct Case {
        std::vector<std::string> args;
        const char* name;
        const char* value;  // null: absent
    } cases[] = {
        {{"/createdb", "ds.ini"}, "createdb", ""},
        {{"-createdb"}, "createdb", ""},
        {{"/CreateDB"}, "createdb", nullptr},
        {{"/createdbx"}, "createdb", nullptr},
        {{"createdb"}, "createdb", nullptr},
        {{"/life=12"}, "life", "12"},
        {{"/life="}, "life", ""},
        {{"/lifetime=3", "-life=4", "/life=5"}, "life", "4"},
        {{"/importfile=a b.dat"}, "importfile", "a b.dat"},
        {{"/importfile=x=y"}, "importfile", "x=y"},
        {{"/exporttables=Quote,Trade"}, "exportfile", nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all{"meridel"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        // Filled only once the vector of strings is complete: its pointers go into those strings,
        // and a later insertion could move them.
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        auto value = batch_get_switch(static_cast<int>(argv.size()), argv.data(), c.name);
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Stops the test when presence differs, so the value below is read only when there is one.
        ASSERT_EQ(c.value != nullptr, value.has_value());
        if (c.value) {
            EXPECT_EQ(c.value, *value);
        }
    }
}

class Batch : public ::testing::Test {
  protected:
    void SetUp() override {
        write_ini("master");
        // Writes the rows that in_rows_ expects: three for Firm, with texts A1 to A3, and two for
        // Bond.
        files_.write(ds_.path("in.dat"), 3, 2, "A");
    }

    // A flat-file configuration: the archive keeps the tables between the runs.
    void write_ini(const std::string& mode) {
        ds_.write_ini("[cache]\nflat_file=1\narchive_name=" + ds_.path("archive.dat") + "\n", mode);
    }

    int run(const std::vector<std::string>& args) { return ds_.run(args); }
    std::string log() const { return ds_.log(); }
    bool logged(const std::string& text) const { return ds_.logged(text); }
    void expect_in_order(const std::vector<std::string>& texts) { ds_.expect_in_order(texts); }
    TableRows archive() { return files_.read(ds_.path("archive.dat")); }

    // Must stay declared before files_, whose initialiser uses its folder.
    DsFolder ds_{"meridel-batch"};
    TableFiles files_{ds_.dir()};
    const TableRows in_rows_{{"Firm", {"1:1:A1", "2:2:A2", "3:3:A3"}}, {"Bond", {"1:1", "2:2"}}};
};

// The second pass, with dashes, runs createdb over the archive that the first one left and must
// end with the same rows, so neither switch form nor earlier content may change the result.
TEST_F(Batch, CreateImportThenExportRoundTrip) {
    for (const char* lead : {"/", "-"}) {
        SCOPED_TRACE(lead);
        const std::string l = lead;
        ASSERT_EQ(0, run({l + "createdb", l + "importfile=in.dat"}));
        expect_in_order({"repl_startup_tbl prev_ver=79; cur_ver=80 life=0",
                         "constructing database...", "opening tables...", "initing tables...",
                         "importing from file 'in.dat' (tables=all)...",
                         "repl: after import - setting cur_ver to 80", "IMPORT OK.",
                         "repl_cleanup_tbl"});
        EXPECT_EQ(in_rows_, archive());

        ASSERT_EQ(0, run({l + "exportfile=out.dat"}));
        expect_in_order({"opening tables...", "initing tables...",
                         "exporting to file 'out.dat' (tables=all)...", "EXPORT OK."});
        // The run before this one did construct the tables, so the check relies on the log showing
        // the latest run alone.
        EXPECT_FALSE(logged("constructing database")) << log();
        EXPECT_EQ(in_rows_, files_.read(ds_.path("out.dat")));
    }
}

TEST_F(Batch, TableListsSelectTables) {
    ASSERT_EQ(0, run({"/createdb", "/importfile=in.dat", "/importtables=Bond"}));
    // Firm stays empty, and an empty table has no entry in the rows read back.
    EXPECT_EQ((TableRows{{"Bond", {"1:1", "2:2"}}}), archive());

    // There is no createdb here: Bond comes from the archive of the first run and Firm from this
    // import, which together make up in_rows_.
    ASSERT_EQ(0, run({"/importfile=in.dat", "/importtables=Firm", "/importflags=u"}));
    EXPECT_EQ(in_rows_, archive());

    ASSERT_EQ(0, run({"/exportfile=two.dat", "/exporttables=Quote,Trade"}));
    EXPECT_TRUE(logged("exporting to file 'two.dat' (tables=Quote,Trade)...")) << log();
    EXPECT_EQ(TableRows{}, files_.read(ds_.path("two.dat"))) << "Quote and Trade are empty";
    ASSERT_EQ(0, run({"/exportfile=firm.dat", "/exporttables=Firm"}));
    EXPECT_EQ((TableRows{{"Firm", in_rows_.at("Firm")}}), files_.read(ds_.path("firm.dat")));
}

TEST_F(Batch, LifeAloneStoresTheLifeNumber) {
    ASSERT_EQ(0, run({"/createdb"}));
    // Letters after the number are dropped: "12abc" is logged and stored as 12. The switch is a
    // job by itself and needs no file.
    ASSERT_EQ(0, run({"-life=12abc"}));
    expect_in_order({"life=12", "opening tables...", "initing tables...", "repl_cleanup_tbl"});
    EXPECT_FALSE(logged("importing from file")) << log();
    // The export serves only to start the engine again, which logs the life number it finds in the
    // archive.
    ASSERT_EQ(0, run({"/exportfile=out.dat"}));
    EXPECT_TRUE(logged("repl: life from database is 12")) << log();

    // An import under a life number stores it after the import too.
    ASSERT_EQ(0, run({"/importfile=in.dat", "/life=7"}));
    EXPECT_TRUE(logged("repl: after import - setting life to 7")) << log();
    // Reads the number back once more: 7 has replaced the 12 of the earlier run.
    ASSERT_EQ(0, run({"/exportfile=out.dat"}));
    EXPECT_TRUE(logged("repl: life from database is 7")) << log();
}

TEST_F(Batch, ExportWithAnotherJobIsRefusedAndDoesNothing) {
    ASSERT_EQ(0, run({"/createdb", "/importfile=in.dat"}));
    // The raw bytes are kept, not the decoded rows, so a refused run that rewrote the archive
    // differently would show up.
    const std::string before = ds_.read("archive.dat");
    const std::vector<std::vector<std::string>> refused = {
        {"/createdb", "/exportfile=out.dat"},
        {"/importfile=in.dat", "/exportfile=out.dat"},
        {"-life=3", "-exportfile=out.dat"},
        {"/exportfile", "/createdb"},
    };
    // The last pair has the export first and without a file name: neither the order nor a missing
    // value gets past the refusal.
    for (const auto& args : refused) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(kBatchFailedExitCode, run(args));
        // The text is fixed and names the same switches for each pair, even for the life number,
        // which it does not mention.
        EXPECT_TRUE(logged(
            "Error: parameter /exportfile is not allowed together with /createdb, /importfile"))
            << log();
        // The refusal has to come before the engine starts, so no table is opened and no archive
        // written.
        EXPECT_FALSE(logged("repl_startup")) << log();
        EXPECT_FALSE(fs::exists(ds_.path("out.dat")));
        EXPECT_EQ(before, ds_.read("archive.dat"));
    }
}

TEST_F(Batch, FailedImportOrExportEndsWithNonZeroCode) {
    ASSERT_EQ(0, run({"/createdb", "/importfile=in.dat"}));
    // Unlike missing.dat this file can be opened, so the failure must come from reading its
    // content.
    ds_.write("damaged.dat", "KVXexport and nothing that fits");
    const struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"/importfile=missing.dat"}, "IMPORT FAILED"},
        {{"/importfile=damaged.dat"}, "IMPORT FAILED"},
        {{"/exportfile=no-folder/out.dat"}, "EXPORT FAILED"},
        {{"/exportfile="}, "EXPORT FAILED"},
    };
    // The cases share one folder, and each relies on the previous failure having left the
    // archive's rows as they were. An export switch with an empty file name counts as a job that
    // fails, not as no job.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(kBatchFailedExitCode, run(c.args));
        EXPECT_TRUE(logged(c.line)) << log();
        EXPECT_TRUE(logged("repl_cleanup_tbl")) << "the job still closes the tables\n" << log();
        EXPECT_EQ(in_rows_, archive()) << "a failed import is rolled back";
    }
}

TEST_F(Batch, ArchiveThatCannotBeWrittenFailsTheJob) {
    // The import commits into memory; only the archive written at the end keeps it.
    ds_.write_ini("[cache]\nflat_file=1\narchive_name=" + ds_.path("no-folder/archive.dat") + "\n");
    // The folder no-folder is never made, so the import itself succeeds and only the write at the
    // end fails; the exit code must report that.
    EXPECT_EQ(kBatchFailedExitCode, run({"/createdb", "/importfile=in.dat"}));
    // The order shows that the error comes after the successful import and that the engine is
    // still shut down after it.
    expect_in_order({"IMPORT OK.", "Error deinitializing table", "repl_cleanup_tbl"});
}

TEST_F(Batch, FatalStartOfTheJobEndsWithCode13) {
    write_ini("bogus");
    // The bad mode stops the engine's start and ends the process there, so the code is 13 and not
    // kBatchFailedExitCode.
    EXPECT_EQ(13, run({"/createdb"}));
    EXPECT_TRUE(logged("repl_startup: incorrect mode 'bogus'")) << log();
    // The text stops at the bracket, so the test does not depend on the source line number that
    // follows.
    EXPECT_TRUE(logged("Error in corebatc(")) << log();
    EXPECT_FALSE(logged("constructing database")) << log();
}

}  // namespace
