// The files a data server keeps its tables in or exports to: the start refuses one that it could
// not write, naming it, and a stop that could not save the tables ends with 13, saying which file
// and why, in each configuration that keeps a file (the flat-file archive, the save file of the
// in-memory tables). Each case runs the real program.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "server/ds/tests/ds_fixture.h"
#include "testing/run_command.h"
#include "testing/text_file.h"

namespace {

using namespace ds_testing;

struct Kept {
    const char* what;     // as the lines name it
    const char* setting;  // as the start's refusal names it
    std::string (*section)(const std::string& path);
};

const Kept kKept[] = {
    {"archive", "archive ([cache] archive_name)",
     [](const std::string& path) { return "[cache]\nflat_file=1\narchive_name=" + path + "\n"; }},
    {"save file", "save file ([ds] save_file)",
     [](const std::string& path) { return "[ds]\nsave_file=" + path + "\n"; }},
};

TEST_F(DataServer, StartRefusesAFileItCouldNotWriteNamingIt) {
    struct Case {
        std::string section;
        std::string text;
    };
    const Case cases[] = {
        {kKept[0].section("nodir/tables.dat"),
         "cannot write the archive ([cache] archive_name) 'nodir/tables.dat': No such file or "
         "directory"},
        {kKept[1].section("nodir/ds.save"),
         "cannot write the save file ([ds] save_file) 'nodir/ds.save': No such file or directory"},
        {kKept[1].section("plain/ds.save"),
         "cannot write the save file ([ds] save_file) 'plain/ds.save': Not a directory"},
        {"[ds]\nexport_folder=nodir\n",
         "cannot write the export folder ([ds] export_folder) 'nodir/meridel-export': No such "
         "file or directory"},
        {"[cache]\nflat_file=1\n",
         "[cache] flat_file is set but [cache] archive_name is empty: the tables could not be "
         "kept"},
    };
    std::ofstream(folder() + "/plain") << "a file, not a folder\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fs::remove(log_path());
        const std::string ini = ds_ini("master", c.section);
        const CommandRun run = run_command({MERIDEL, ini}, in_folder(folder()));
        EXPECT_EQ(run.code, 13);
        const std::string stop = "meridel stops: " + c.text + ": exit code 13\n";
        EXPECT_EQ(count_of(run.err, stop), 1u) << run.err;
        const std::string log = read_file(log_path());
        EXPECT_EQ(count_of(log, stop), 1u) << log;
        EXPECT_EQ(log.find("QService starting"), std::string::npos) << "refused before the tables";
    }
}

TEST_F(DataServer, AStopThatCouldNotSaveEndsWith13NamingTheFile) {
    for (const Kept& k : kKept) {
        SCOPED_TRACE(k.what);
        const std::string keep = folder() + "/keep";
        const std::string path = keep + "/tables";
        fs::create_directory(keep);
        fs::remove(log_path());
        const std::string ini = ds_ini("master", k.section(path));
        ASSERT_EQ(run_command({MERIDEL, "/createdb", ini}, in_folder(folder())).code, 0);
        auto ds = start({ini});
        login();
        await_service();
        fs::remove_all(keep);
        EXPECT_EQ(stop(*ds), 13) << read_file(log_path());
        CommServClose();
        const std::string log = read_file(log_path());
        EXPECT_NE(log.find(std::string("QService: the tables were not saved to the ") + k.what +
                           " '" + path + "' (error "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;
        // The stop is said once, with its reason and code, as every stop with 13 is.
        EXPECT_EQ(count_of(log, std::string("meridel stops: the tables were not saved to the ") +
                                    k.what + " '" + path + "': exit code 13\n"),
                  1u)
            << log;
    }
}

}  // namespace
