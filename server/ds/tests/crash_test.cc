// A kill -9 of the data server in the middle of a stream of committed changes, in each place the
// tables can live: the next start holds every change committed before the kill that the place
// keeps, and nothing half-applied.
//
// Where the committed changes come from: nothing outside writes into a running data server yet
// (no text command changes a table; the replication client brings changes later), so the stream
// is what the program itself commits from outside input: batch import jobs, each one TBL
// transaction that replaces the Firm table by a new snapshot through the same engine, cache and
// store as the service, and the service's import of its save file at start. A snapshot's rows
// are named after it, so a state that mixes two snapshots, or holds a part of one, shows.
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ds/tests/ds_folder.h"
#include "testing/carrow_site.h"
#include "testing/store_env.h"
#include "testing/table_files.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

enum class Place { flat_file, database, memory };

std::string place_name(Place p) {
    switch (p) {
        case Place::flat_file:
            return "FlatFile";
        case Place::database:
            return "Database";
        case Place::memory:
            return "Memory";
    }
    return "";
}

class Crash : public ::testing::TestWithParam<Place> {
  protected:
    void SetUp() override {
        std::string sections;
        if (GetParam() == Place::flat_file)
            sections = "[cache]\nflat_file=1\narchive_name=" + ds_.path("archive.dat") + "\n";
        if (GetParam() == Place::database) {
            sections = test_config_text("sqlite.ini");
            const std::string sample = "Database=meridel.db";
            sections.replace(sections.find(sample), sample.size(),
                             "Database=" + ds_.path("meridel.db"));
        }
        ds_.write_ini(sections + extra_);
    }

    // The rows of snapshot n: "id:rev:S<n>-<i>".
    static Rows snapshot(int n) {
        Rows rows;
        for (int i = 1; i <= kRows; ++i)
            rows.push_back(std::to_string(i) + ":" + std::to_string(i) + ":S" + std::to_string(n) +
                           "-" + std::to_string(i));
        return rows;
    }
    std::string snapshot_file(int n) {
        const std::string file = "s" + std::to_string(n) + ".dat";
        files_.write(ds_.path(file), kRows, 0, "S" + std::to_string(n) + "-");
        return file;
    }
    // The Firm rows the tables hold, read by an export job.
    Rows firms() {
        EXPECT_EQ(0, ds_.run({"/exportfile=check.dat", "/exporttables=Firm"})) << ds_.log();
        TableRows rows = files_.read(ds_.path("check.dat"));
        return rows.count("Firm") ? rows["Firm"] : Rows{};
    }
    // No file but the expected ones in the folder (the work folder's lock file and the ODBC
    // driver settings' folder among them): a killed writer leaves no temporary file.
    // Only a file written whole and then renamed over its target (the INI file at a job's
    // setting, the export's archive, the save file at a stop) may leave one copy,
    // "<name>.XXXXXX", when the kill falls between naming its new copy and the rename; the file
    // itself stays whole.
    void expect_no_stray_files() {
        const auto replacement_copy = [](const std::string& name, const char* target) {
            const size_t n = std::strlen(target);
            return name.size() == n + 7 && name.compare(0, n, target) == 0 && name[n] == '.';
        };
        for (const auto& entry : fs::directory_iterator(ds_.dir())) {
            const std::string name = entry.path().filename().string();
            const bool copy =
                replacement_copy(name, "ds.ini") || replacement_copy(name, "archive.dat") ||
                replacement_copy(name, "save.dat");
            const bool known =
                name == "ds.ini" || copy || name == "ds.log" || name == "meridel.lock" ||
                name == "odbc" || name == "check.dat" || name == "archive.dat" ||
                name == "save.dat" || name.rfind("meridel.db", 0) == 0 ||
                name.rfind("table-files", 0) == 0 ||
                (name[0] == 's' && name.size() > 4 &&
                 name.compare(name.size() - 4, 4, ".dat") == 0);
            EXPECT_TRUE(known) << "stray file " << name;
        }
    }

    static constexpr int kRows = 400;
    std::string extra_;
    DsFolder ds_{"meridel-crash"};
    TableFiles files_{ds_.dir()};
};

using CrashInJob = Crash;

// Import jobs in a row: one completes, one is killed while it imports, one right after its
// commit, and one completes again. A job that completed, or whose commit the database made, is
// kept whole; a killed job leaves its snapshot or the one before, never a mixture.
TEST_P(CrashInJob, EveryCompletedJobIsKeptAndNoJobHalfApplied) {
    ASSERT_EQ(0, ds_.run({"/createdb"})) << ds_.log();
    ASSERT_EQ(0, ds_.run({"/importfile=" + snapshot_file(1)})) << ds_.log();
    ASSERT_EQ(snapshot(1), firms());
    Rows before = snapshot(1);

    const struct {
        int n;
        const char* kill_at;
        bool committed;  // the commit happened before the kill
    } rounds[] = {{2, "importing from file", false}, {3, "IMPORT OK.", true}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.kill_at);
        auto job = ds_.start({"/importfile=" + snapshot_file(r.n)});
        ASSERT_TRUE(ds_.await_log(r.kill_at)) << ds_.log();
        job->kill_hard();
        const Rows after = firms();
        if (r.committed && GetParam() == Place::database) {
            EXPECT_EQ(snapshot(r.n), after) << "the database keeps a committed import";
        } else {
            EXPECT_TRUE(after == before || after == snapshot(r.n))
                << "a mixture: " << testing::PrintToString(after);
        }
        before = after;
    }
    ASSERT_EQ(0, ds_.run({"/importfile=" + snapshot_file(4)})) << ds_.log();
    EXPECT_EQ(snapshot(4), firms());
    expect_no_stray_files();
}

INSTANTIATE_TEST_SUITE_P(Places, CrashInJob, ::testing::Values(Place::flat_file, Place::database),
                         [](const auto& info) { return place_name(info.param); });

// The service on a Carrow site, with a save file: it imports the save file into its empty tables
// at start (a committed change), is killed while it serves, and is killed again while it writes
// the save file at its stop.
class CrashInService : public Crash {
  protected:
    void SetUp() override {
        site_.write_ini("");
        extra_ = "[Carrow]\nurl=" + site_.url() + "\ndirectory=" + site_.dir() +
                 "/site.dir\n[APPLICATION]\nNAME=A@FIRM\nPASSWORD=pw-A@FIRM\n[ds]\nsave_file=" +
                 ds_.path("save.dat") + "\n";
        Crash::SetUp();
        if (GetParam() == Place::database) {
            ASSERT_EQ(0, ds_.run({"/createdb"})) << ds_.log();
        }
        files_.write(ds_.path("save.dat"), kRows, 0, "S1-");
        saved_ = ds_.read("save.dat");
    }
    // Starts the service and waits until it serves.
    std::unique_ptr<carrow_testing::Child> serve() {
        auto ds = ds_.start({});
        EXPECT_TRUE(ds_.await_log("qs: timer")) << ds_.log();
        return ds;
    }
    // Stops it with SIGTERM; its exit code.
    static int stop(carrow_testing::Child& ds) {
        kill(ds.pid(), SIGTERM);
        return ds.wait_exit(DsFolder::kLimit);
    }

    carrow_testing::Site site_;
    std::string saved_;
};

TEST_P(CrashInService, NextStartHoldsWhatThePlaceKeeps) {
    {
        auto ds = serve();
        EXPECT_TRUE(ds_.logged("import from file '" + ds_.path("save.dat") + "' completed."))
            << ds_.log();
        ds->kill_hard();
    }
    EXPECT_EQ(saved_, ds_.read("save.dat")) << "only a stop writes the save file";

    // The database kept the import; memory and the flat file (saved only at a stop) start empty
    // and import the save file again.
    {
        auto ds = serve();
        EXPECT_EQ(GetParam() != Place::database, ds_.logged("empty database detected"))
            << ds_.log();
        // Killed while it writes the save file at its stop: the file stays whole.
        kill(ds->pid(), SIGTERM);
        ASSERT_TRUE(ds_.await_log("exporting to file")) << ds_.log();
        ds->kill_hard();
    }
    EXPECT_EQ((TableRows{{"Firm", snapshot(1)}}), files_.read(ds_.path("save.dat")));

    auto ds = serve();
    EXPECT_EQ(0, stop(*ds)) << ds_.log();
    EXPECT_TRUE(ds_.logged("export to file '" + ds_.path("save.dat") + "' competed.")) << ds_.log();
    EXPECT_EQ((TableRows{{"Firm", snapshot(1)}}), files_.read(ds_.path("save.dat")));
    expect_no_stray_files();
}

INSTANTIATE_TEST_SUITE_P(Places, CrashInService,
                         ::testing::Values(Place::flat_file, Place::database, Place::memory),
                         [](const auto& info) { return place_name(info.param); });

}  // namespace
