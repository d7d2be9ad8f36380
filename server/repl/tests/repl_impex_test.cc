// The engine's import and export: the rows and markers go through the export/import file, and
// an import leaves the registry's version and life number those of the importing engine.
#include <gtest/gtest.h>

#include "testing/repl_env.h"

namespace {

// Exports the tables of a master engine to a file, builds an empty store and engine with
// restart(), imports the file and compares rows, markers and registry items. fill() and
// set_registry() open and commit transactions of their own, so they have to be called with none
// open: a nested begin stops the process.
class ReplImpex : public ReplEnv {
  protected:
    // Firm rows added in master mode: ids 1..count, the last one deleted (a marker).
    void fill(uint32_t count) {
        repl_begintrans(REPL_TBL);
        for (uint32_t i = 1; i <= count; ++i) {
            Firm_rec r = firm(0, 0, ("F" + std::to_string(i)).c_str());
            ASSERT_RC_OK(repl_add_rec(tables_[0], &r));
        }
        // The delete takes the next revision after the adds: fill(3) leaves rows 1:1 and 2:2 and
        // the marker 3:4.
        Firm_rec key = firm(count, 0, "");
        ASSERT_RC_OK(repl_delete_rec(tables_[0], 0, &key));
        repl_commit(REPL_TBL);
    }
    void set_registry(const char* item, uint32_t value) {
        repl_begintrans(REPL_TBL);
        ASSERT_RC_OK(repli_set_int("repl", item, value));
        repl_commit(REPL_TBL);
    }
    static uint32_t registry(const char* item) {
        uint32_t value = 0;
        InCacheTrans trans;
        EXPECT_RC_OK(repli_get_int(&value, "repl", item, 0));
        return value;
    }
    // A fresh store and engine holding the tables, empty.
    void restart(std::vector<const table_desc*> descs) {
        // The engine is stopped before its store is emptied. Tests read tables_ again after this
        // call instead of keeping table pointers from before it.
        stop();
        memstore_reset_for_test();
        start("master", descs);
    }
};

TEST_F(ReplImpex, ImportRestoresRowsAndMarkersAndStampsTheRegistry) {
    struct Case {
        uint32_t life;      // the importing engine's life number
        uint32_t expected;  // "repl"/"life" after the import
    } cases[] = {{0, 5}, {9, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.life);
        life_ = 0;
        restart({&Firm_desc, &Bond_desc});
        fill(3);
        // An exporter with another version and life: both travel in the file's ReplReg rows.
        set_registry("cur_ver", 1);
        set_registry("life", 5);
        repl_begintrans(REPL_TBL);
        ASSERT_RC_OK(repl_export(path("save.dat").c_str(), nullptr));
        repl_commit(REPL_TBL);
        EXPECT_EQ(1u, registry("cur_ver")) << "an export changes no registry item";

        // Has to be set before restart() starts the importing engine. With life 0 the 5 from the
        // file stays in the registry; with 9 the import replaces it by 9 and logs that.
        life_ = c.life;
        restart({&Firm_desc, &Bond_desc});
        repl_begintrans(REPL_TBL);
        std::string out;
        out = capture([&] { ASSERT_RC_OK(repl_import(path("save.dat").c_str(), nullptr, "")); });
        repl_commit(REPL_TBL);
        EXPECT_NE(std::string::npos, out.find("repl: after import - setting cur_ver to " +
                                              std::to_string(SCHEMA_VERSION)))
            << out;
        EXPECT_EQ(c.life != 0,
                  out.find("repl: after import - setting life to") != std::string::npos)
            << out;
        EXPECT_EQ(SCHEMA_VERSION, registry("cur_ver"));
        EXPECT_EQ(c.expected, registry("life"));
        EXPECT_EQ((Strings{"1:1", "2:2"}), rows(tables_[0]));
        EXPECT_EQ((Strings{"3:4"}), markers(tables_[0]));
    }
}

TEST_F(ReplImpex, ExportTakesTheListedTablesOnly) {
    start("master", {&Firm_desc, &Bond_desc});
    // Leaves a Firm row and a Firm marker that the file must not carry: after the import Firm is
    // empty while Bond has its row.
    fill(2);
    repl_begintrans(REPL_TBL);
    Bond_rec b = bond(0, 0);
    ASSERT_RC_OK(repl_add_rec(tables_[1], &b));
    repl_commit(REPL_TBL);
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repl_export(path("bond.dat").c_str(), "Bond"));
    repl_commit(REPL_TBL);

    restart({&Firm_desc, &Bond_desc});
    repl_begintrans(REPL_TBL);
    (void)capture([&] { ASSERT_RC_OK(repl_import(path("bond.dat").c_str(), nullptr, "")); });
    repl_commit(REPL_TBL);
    EXPECT_EQ(Strings{}, rows(tables_[0]));
    EXPECT_EQ(Strings{"1:1"}, rows(tables_[1]));
}

TEST_F(ReplImpex, FailedImportWritesNoRegistryItem) {
    start("master", {&Firm_desc});
    // A value that a completed import would replace by SCHEMA_VERSION, so finding 1 again shows
    // that the registry was left alone.
    set_registry("cur_ver", 1);
    write("damaged.dat", "not an export file");
    // A file that cannot be opened gives the system's errno on top of ERR_ERRNO_BASE; 2 is ENOENT.
    const std::pair<const char*, core_result> cases[] = {
        {"missing.dat", ERR_ERRNO_BASE + 2},
        {"damaged.dat", ERR_DATA_FORMAT},
    };
    for (const auto& [file, code] : cases) {
        SCOPED_TRACE(file);
        repl_begintrans(REPL_TBL);
        // Structured bindings cannot be captured by a plain [&] in C++17, so they are copied under
        // their own names.
        std::string out = capture([&, file = file, code = code] {
            EXPECT_RC(code, repl_import(path(file).c_str(), nullptr, nullptr));
        });
        // The commit goes through, so the failed import is returned to the caller but not noted in
        // the transaction; a noted error would stop the process here.
        repl_commit(REPL_TBL);
        EXPECT_EQ(std::string::npos, out.find("after import")) << out;
        EXPECT_EQ(1u, registry("cur_ver"));
    }
}

}  // namespace
