// DService's start and stop inside the test process, where a test can hold a transaction open
// across the stop or make the store fail under the start: master mode, the in-memory store and
// a save file. Every start and stop whose exit code matters runs in a child process.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/tables.h"
#include "server/ds/qservice.h"
#include "server/repl/repl.h"
#include "server/repl/repl_access.h"
#include "store/memstore/memstore.h"
#include "testing/log_reset.h"
#include "testing/records.h"
#include "testing/tbl_recorder.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class SaveFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_ = fs::relative(
                   dir_.write("ds.ini",
                              "[repl]\nmode=master\nchildren=\n[ds]\nsave_file=" + save_path() +
                                  "\n[options]\nlogfile=" + dir_.path("ds.log") + "\n"))
                   .string();
        memstore_reset_for_test();
    }
    void TearDown() override {
        memstore_reset_for_test();
        log_reset_for_test();
    }

    std::string save_path() const { return dir_.path("ds.save"); }

    // Init of the data server on the INI file (its path is relative: an argument that begins
    // with '/' is a switch).
    bool init(DService& ds) {
        std::vector<char*> argv{const_cast<char*>("meridel"), ini_.data()};
        return ds.Init(static_cast<int>(argv.size()), argv.data());
    }
    void start(DService& ds) {
        ASSERT_TRUE(init(ds));
        ASSERT_TRUE(ds.Open());
    }
    // A start and a stop with a firm added and committed, and then another added in a
    // transaction left open when leave_open; ends the process with exit code 0.
    void start_and_stop(bool leave_open) {
        DService ds;
        start(ds);
        add_firm("KEPT", true);
        if (leave_open) add_firm("OPEN", false);
        ds.Close();
        std::exit(0);
    }
    // A start whose store fails the second load of the firms, the one after the import.
    void start_on_failing_store() {
        DService ds;
        if (!init(ds)) std::exit(1);
        tbl_recorder_start();
        tbl_recorder_fail("enum_recs Firm #", 2, ERR_TBL_DB);
        (void)ds.Open();
        std::exit(0);
    }

    // Adds a firm in a TBL transaction that is committed or left open.
    static void add_firm(const char* name, bool commit) {
        auto* firms = static_cast<REPLTBL*>(*table_list_entry_of(&Firm_desc)->handle);
        Firm_rec rec = firm(0, 0, name);
        repl_begintrans(REPL_TBL_QUEUE);
        ASSERT_EQ(repl_add_rec(firms, &rec), CORE_OK);
        if (commit) repl_commit(REPL_TBL_QUEUE);
    }
    static const table_list_entry* table_list_entry_of(const table_desc* desc) {
        for (const table_list_entry* e = table_list; e->desc != nullptr; ++e)
            if (e->desc == desc) return e;
        return nullptr;
    }
    // The names of the firms in the store.
    static std::vector<std::string> firm_names() {
        std::vector<std::string> names;
        for (const auto& row : memstore_rows_for_test("Firm"))
            names.emplace_back(reinterpret_cast<const Firm_rec*>(row.data())->name);
        return names;
    }

    // The texts are in the log in this order.
    void expect_log_in_order(const std::vector<std::string>& texts) {
        std::string log = dir_.read("ds.log");
        size_t at = 0;
        for (const std::string& t : texts) {
            size_t found = log.find(t, at);
            ASSERT_NE(found, std::string::npos) << "'" << t << "' missing or out of order in\n"
                                                << log;
            at = found + t.size();
        }
    }

    TempDir dir_;
    std::string ini_;
};

TEST_F(SaveFile, AStopWithTheLongTransactionOpenExportsTheLastCommittedState) {
    // The replication client's long transaction (rows and held messages) is still open when the
    // data server stops: the stop rolls it back and exports, and ends normally.
    EXPECT_EXIT(start_and_stop(true), ::testing::ExitedWithCode(0), "");
    expect_log_in_order({"QService::Close - rolling back transaction in progress",
                         "exporting to file '" + save_path() + "'...",
                         "export to file '" + save_path() + "' competed."});

    // The next start imports exactly the committed firm.
    DService next;
    start(next);
    EXPECT_EQ(firm_names(), std::vector<std::string>{"KEPT"});
    next.Close();
}

TEST_F(SaveFile, AFailedInitialisationAfterTheImportEndsTheStart) {
    // A save file with one firm.
    EXPECT_EXIT(start_and_stop(false), ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(fs::exists(save_path()));

    struct Case {
        const char* name;
        bool save_file;
        const char* import_line;
    } cases[] = {
        {"import done", true, "import from file '"},
        {"import failed", false, "import failed: '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.save_file) fs::remove(save_path());
        fs::remove(dir_.path("ds.log"));
        EXPECT_EXIT(start_on_failing_store(), ::testing::ExitedWithCode(13), "");
        expect_log_in_order({"empty database detected - importing from file", c.import_line,
                             "Error initializing table 'Firm'", "Error in nt_qserv("});
    }
}

}  // namespace
