// Test environment of the ODBC table layer: a temporary folder with the test's INI file (the
// sample configuration of the database under test with a database of its own), the layer
// installed as the store, and helpers for records and enumerations.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/log_env.h"
#include "schema/tables.h"
#include "common/trace.h"
#include "store/nttbl/nttbl.h"
#include "store/xdb/xdb.h"
#include "testing/rc.h"
#include "testing/store_env.h"

class StoreFixture : public LogEnv {
  protected:
    void SetUp() override {
        LogEnv::SetUp();
        // This program tests the SQL stores: SQLite unless PostgreSQL was chosen.
        if (test_store_kind() == TestStore::memory) setenv("MERIDEL_TEST_STORE", "sqlite", 1);
        previous_ = tbl_install(nttbl_services());
        // Every test reads the trace switches from its own INI file.
        XDBResetTraceFlags();
        xtrace_reset();
    }
    void TearDown() override {
        for (TTable* t : tables_)
            EXPECT_RC_OK(tbl_close(t));
        tables_.clear();
        tbl_cleanup();
        test_store_reset();
        tbl_install(previous_);
        LogEnv::TearDown();
    }

    // The INI text of the store under test (a fresh database) followed by extra.
    std::string store_ini(const std::string& extra = "") { return test_store_ini(dir_) + extra; }
    // Writes "ds.ini" and starts the INI module and the store on it.
    void start(const std::string& ini_text) {
        ini_cleanup();
        ini_path_ = write("ds.ini", ini_text + "\n[trace]\n" + kTracesOff);
        ASSERT_RC_OK(ini_startup(ini_path_.c_str(), INI_QUIET));
        ASSERT_RC_OK(tbl_startup(0));
    }
    // Creates and opens the tables.
    std::vector<TTable*> open(const std::vector<const table_desc*>& descs) {
        std::vector<TTable*> out;
        for (const table_desc* d : descs) {
            EXPECT_RC_OK(tbl_create(d));
            TTable* t = nullptr;
            EXPECT_RC_OK(tbl_open(&t, d));
            if (t) tables_.push_back(t);
            out.push_back(t);
        }
        return out;
    }

    std::string ini_path_;
    std::vector<TTable*> tables_;
    const tbl_services* previous_ = nullptr;

    static constexpr const char* kTracesOff =
        "nttbl: tbl_cleanup=0\nnttbl: tbl_startup=0\nXDB: XCol::Init(%s)=0\n"
        "XDB: executing '%s'=0\nnttbl: add_rec(%s)=0\nnttbl: get_rec(%s, %s)=0\n"
        "nttbl: get_rec(%s, %s) - record not found=0\nnttbl: enum_recs(%s, %s)=0\n"
        "nttbl: get_min(%s, %s)=0\nnttbl: get_max(%s, %s)=0\nnttbl: update_rec(%s, %s)=0\n"
        "nttbl: delete_rec(%s, %s)=0\nnttbl: truncate(%s)=0\ntgen: generating table '%s'=0\n"
        "tgen: executing sql '%s'=0\nnttbl: creating table %s; struct_size: %d=0\n"
        "nttbl: table %s; index %d - %s=0\nnttbl: table %s: %d records=0\n"
        "nttbl: table '%s' closed=0\n";
};

// The rows of index between the bounds, in the order the store gives them.
inline std::vector<std::vector<uint8_t>> store_walk(TTable* t, const table_desc* desc,
                                                    int32_t index, const void* lower,
                                                    const void* upper, uint32_t options) {
    struct Context {
        std::vector<std::vector<uint8_t>> rows;
        uint32_t size;
    } context{{}, desc->rec_size};
    auto collect = [](int32_t, const void* rec, void* c) {
        auto* ctx = static_cast<Context*>(c);
        const auto* bytes = static_cast<const uint8_t*>(rec);
        ctx->rows.emplace_back(bytes, bytes + ctx->size);
        return 1;
    };
    EXPECT_RC_OK(tbl_enum_recs(t, index, lower, upper, options, collect, &context));
    return context.rows;
}
