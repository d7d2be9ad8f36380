// Test environment of the table cache: a temporary directory with the INI file of the test, a
// fresh in-memory store whose calls are recorded, and helpers that open, fill and read tables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/text.h"
#include "schema/tables.h"
#include "server/cache/ctbl.h"
#include "server/cache/ctbl_ops.h"
#include "testing/log_env.h"
#include "testing/rc.h"
#include "testing/records.h"
#include "testing/store_env.h"
#include "testing/tbl_recorder.h"

using Strings = std::vector<std::string>;

class CacheEnv : public LogEnv {
  protected:
    void SetUp() override {
        LogEnv::SetUp();
        previous_store_ = test_store_install();
        test_store_reset();
        tbl_recorder_start();
    }
    void TearDown() override {
        for (int32_t i = 0; CTBL* t = ctbl_table_at(0); ++i)
            EXPECT_RC_OK(ctbl_close_table(t));
        ctbl_cleanup();
        tbl_recorder_stop();
        test_store_reset();
        tbl_install(previous_store_);
        LogEnv::TearDown();
    }

    // Writes the INI file "ds.ini" with text, the store's sections (a database of its own) and
    // a [trace] section switching the traces off, and starts the INI module on it.
    void start_ini(const std::string& text) {
        ini_cleanup();
        ini_path_ = write("ds.ini", text + "\n" + test_store_ini(dir_) + "\n[trace]\n" + kTracesOff);
        ASSERT_RC_OK(ini_startup(ini_path_.c_str(), INI_QUIET));
    }
    std::string ini_text() const { return read("ds.ini"); }

    // Starts the cache, constructs and opens the tables (the store's tables are made first,
    // outside the recording) and initialises them in one transaction.
    void start(const std::vector<const table_desc*>& descs, std::vector<CTBL*>* tables) {
        ASSERT_RC_OK(ctbl_startup(0));
        for (const table_desc* d : descs)
            ASSERT_RC_OK(ctbl_construct_table(d));
        for (const table_desc* d : descs) {
            CTBL* t = nullptr;
            ASSERT_RC_OK(ctbl_open_table(&t, d));
            tables->push_back(t);
        }
        ASSERT_RC_OK(ctbl_begintrans());
        for (CTBL* t : *tables)
            ASSERT_RC_OK(ctbl_init_table(t));
        ASSERT_RC_OK(ctbl_commit());
        tbl_recorder_take();
    }

    std::string ini_path_;
    const tbl_services* previous_store_ = nullptr;

  private:
    static constexpr const char* kTracesOff =
        "ctbl: startup=0\nctbl: cleanup=0\nctbl: displacing indexes for %s=0\n"
        "ctbl: created table %s=0\nctbl: init%s table %s=0\nctbl: deinited table %s=0\n"
        "ctbl: closed table=0\nnttbl: tbl_cleanup=0\nexporting %s=0\nimporting %s=0\n"
        "XDB: executing '%s'=0\nXDB: XCol::Init(%s)=0\nnttbl: add_rec(%s)=0\n"
        "nttbl: get_rec(%s, %s)=0\nnttbl: get_rec(%s, %s) - record not found=0\n"
        "nttbl: enum_recs(%s, %s)=0\nnttbl: get_min(%s, %s)=0\nnttbl: get_max(%s, %s)=0\n"
        "nttbl: update_rec(%s, %s)=0\nnttbl: delete_rec(%s, %s)=0\nnttbl: truncate(%s)=0\n"
        "nttbl: tbl_startup=0\ntgen: generating table '%s'=0\ntgen: executing sql '%s'=0\n"
        "nttbl: creating table %s; struct_size: %d=0\nnttbl: table %s; index %d - %s=0\n"
        "nttbl: table %s: %d records=0\nnttbl: table '%s' closed=0\n";
};

// The records of a table in the order of index, as the cache enumerates them.
template <class Rec>
std::vector<Rec> records(CTBL* t, int32_t index = 0, const void* lower = nullptr,
                         const void* upper = nullptr, uint32_t options = 0) {
    std::vector<Rec> out;
    auto collect = [](int32_t, const void* rec, void* context) {
        static_cast<std::vector<Rec>*>(context)->push_back(*static_cast<const Rec*>(rec));
        return 1;
    };
    EXPECT_RC_OK(ctbl_enum_recs(t, index, lower, upper, options, collect, &out));
    return out;
}

// The ids of records, in order.
template <class Rec>
std::vector<uint32_t> ids(const std::vector<Rec>& recs) {
    std::vector<uint32_t> out;
    for (const Rec& r : recs)
        out.push_back(r.id);
    return out;
}
