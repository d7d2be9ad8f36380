// Test environment of the replication engine and the modules over it: a temporary directory
// with the INI file, a fresh in-memory store, the queue recorder as transport, and a glue that
// gives every table an input and writes down the events it receives. Helpers start the engine
// over a list of tables and read what it holds.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/text.h"
#include "schema/tables.h"
#include "server/cache/ctbl_ops.h"
#include "server/queue/grnt.h"
#include "server/repl/repl.h"
#include "server/repl/repl_access.h"
#include "server/repl/repl_glue.h"
#include "server/repl/replc.h"
#include "server/repl/repli.h"
#include "store/memstore/memstore.h"
#include "store/tbl.h"
#include "testing/log_env.h"
#include "testing/queue_recorder.h"
#include "testing/rc.h"
#include "testing/records.h"

using Strings = std::vector<std::string>;

// What the test glue saw, as short lines: "add T id", "update T id", "delete T id",
// "begin FLAGS", "commit_mark", "commit", "rollback_mark", "rollback", "destroy T".
inline Strings g_glue_events;

// A glue that gives every table an input named like the table and writes its events down.
struct TestGlue {
    static core_result startup() { return CORE_OK; }
    static void cleanup() {}
    static void create_input(REPLTBL* t) {
        t->input = std::make_unique<REPLINPUT>();
        t->input->name = t->desc->name;
    }
    static void destroy_input(REPLTBL* t) { note("destroy", t, nullptr); }
    static void on_add(REPLTBL* t, const void* rec) { note("add", t, rec); }
    static void on_update(REPLTBL* t, const void*, const void* rec) { note("update", t, rec); }
    static void on_delete(REPLTBL* t, const void* rec) { note("delete", t, rec); }
    static void on_replbegin(REPLTBL* t) { note("replbegin", t, nullptr); }
    static void on_replend(REPLTBL* t) { note("replend", t, nullptr); }
    static void begintrans(uint32_t flags) {
        g_glue_events.push_back("begin " + std::to_string(flags));
    }
    static void commit_mark(uint32_t) { g_glue_events.push_back("commit_mark"); }
    static void commit() { g_glue_events.push_back("commit"); }
    static void rollback_mark(uint32_t) { g_glue_events.push_back("rollback_mark"); }
    static void rollback() { g_glue_events.push_back("rollback"); }

    static void note(const char* what, REPLTBL* t, const void* rec) {
        std::string line = std::string(what) + " " + t->desc->name;
        if (rec) line += " " + std::to_string(*static_cast<const uint32_t*>(rec));
        g_glue_events.push_back(line);
    }
};

inline constexpr repl_glue kTestGlue = {
    TestGlue::startup,       TestGlue::cleanup,    TestGlue::create_input, TestGlue::destroy_input,
    TestGlue::on_add,        TestGlue::on_update,  TestGlue::on_delete,    TestGlue::on_replbegin,
    TestGlue::on_replend,    TestGlue::begintrans, TestGlue::commit_mark,  TestGlue::commit,
    TestGlue::rollback_mark, TestGlue::rollback};

class ReplEnv : public LogEnv {
  protected:
    void SetUp() override {
        LogEnv::SetUp();
        previous_store_ = tbl_install(memstore_services());
        memstore_reset_for_test();
        queue_recorder_start();
        repl_install_glue(&kTestGlue);
        g_glue_events.clear();
    }
    void TearDown() override {
        stop();
        repl_install_glue(nullptr);
        queue_recorder_stop();
        memstore_reset_for_test();
        tbl_install(previous_store_);
        LogEnv::TearDown();
    }

    // Writes "ds.ini" with text and traces off, and starts the INI module on it.
    void start_ini(const std::string& text) {
        ini_cleanup();
        ini_path_ = write("ds.ini", text + "\n[trace]\n" + kTracesOff);
        ASSERT_RC_OK(ini_startup(ini_path_.c_str(), INI_QUIET));
    }

    // Starts the engine in mode with the tables (constructed first when construct), opened and
    // initialised in one transaction as the service does. extra is added to the INI text.
    void start(const char* mode, std::vector<const table_desc*> descs,
               const std::string& extra = "", bool construct = true) {
        start_ini(std::string("[repl]\nmode=") + mode + "\nchildren=" + children_ +
                  "\nserver=ROOT.ds\nclient_trans_mode=" + trans_mode_ + "\n" + extra);
        repl_config config{0, privilege_, SCHEMA_PREV_VERSION, SCHEMA_VERSION, life_};
        ASSERT_RC_OK(repl_startup(&config, repl_tables::with_queue));
        started_ = true;
        if (construct) {
            for (const table_desc* d : descs)
                ASSERT_RC_OK(repl_construct_table(d));
        }
        open_init(descs);
    }
    void open_init(const std::vector<const table_desc*>& descs) {
        for (const table_desc* d : descs) {
            REPLTBL* t = nullptr;
            ASSERT_RC_OK(repl_open_table(&t, d));
            tables_.push_back(t);
        }
        repl_begintrans(REPL_TBL);
        for (REPLTBL* t : tables_)
            ASSERT_RC_OK(repl_init_table(t));
        repl_commit(REPL_TBL);
        queue_recorder_take();
        g_glue_events.clear();
    }

  public:
    // The engine has one thread: a messaging callback of the test and the test's own engine calls
    // take turns under this lock.
    static std::mutex& engine_lock() {
        static std::mutex lock;
        return lock;
    }

  protected:
    // The open table of desc, or null.
    REPLTBL* table(const table_desc& desc) const {
        for (REPLTBL* t : tables_)
            if (t->desc == &desc) return t;
        return nullptr;
    }
    // Runs fn as the engine's thread, in a transaction of its own.
    static void change(const std::function<void()>& fn) {
        std::lock_guard lock(engine_lock());
        repl_begintrans(REPL_TBL);
        fn();
        repl_commit(REPL_TBL);
    }

    // Deinitialises and closes every table and stops the engine.
    void close_tables() {
        if (repl_in_tbl_trans()) repl_rollback(REPL_TBL);
        if (repl_in_queue_trans()) grnt_repl_rollback_queue();
        repl_begintrans(REPL_TBL);
        for (REPLTBL* t : tables_)
            EXPECT_RC_OK(repl_deinit_table(t));
        repl_commit(REPL_TBL);
        for (REPLTBL* t : tables_)
            EXPECT_RC_OK(repl_close_table(t));
        tables_.clear();
    }
    void stop() {
        if (!started_) return;
        close_tables();
        repl_cleanup();
        started_ = false;
    }

    // The checksum recomputed from the table's rows and markers.
    static uint32_t recomputed(REPLTBL* t) {
        uint32_t crc = 0;
        InCacheTrans trans;
        EXPECT_RC_OK(repli_recompute_crc(t, &crc));
        return crc;
    }

    // "id:rev" of every row, and of every marker, in id order.
    static Strings rows(REPLTBL* t) { return pairs(t->table); }
    static Strings markers(REPLTBL* t) { return pairs(t->markers); }
    static Strings pairs(CTBL* table) {
        Strings out;
        auto collect = [](int32_t, const void* rec, void* context) {
            const auto* r = static_cast<const uint32_t*>(rec);
            static_cast<Strings*>(context)->push_back(std::to_string(r[0]) + ":" +
                                                      std::to_string(r[1]));
            return 1;
        };
        InCacheTrans trans;
        EXPECT_RC_OK(ctbl_enum_recs(table, 0, nullptr, nullptr, 0, collect, &out));
        return out;
    }

    // Reads outside the engine's transaction run in a cache transaction of their own (the store
    // is reached only inside one), committed without changes.
    struct InCacheTrans {
        bool own = !repl_in_tbl_trans();
        InCacheTrans() {
            if (own) {
                EXPECT_RC_OK(ctbl_begintrans());
            }
        }
        ~InCacheTrans() {
            if (own) {
                EXPECT_RC_OK(ctbl_commit());
            }
        }
    };

    std::string ini_path_;
    std::string children_ = "KIDS.ds";
    uint32_t life_ = 0;
    std::string trans_mode_ = "A";           // [repl] client_trans_mode
    repl_privilege_fn privilege_ = nullptr;  // the engine's privilege check
    std::vector<REPLTBL*> tables_;
    bool started_ = false;
    const tbl_services* previous_store_ = nullptr;

  private:
    static constexpr const char* kTracesOff =
        "ctbl: startup=0\nctbl: cleanup=0\nctbl: displacing indexes for %s=0\n"
        "ctbl: created table %s=0\nctbl: init%s table %s=0\nctbl: deinited table %s=0\n"
        "ctbl: closed table=0\nnttbl: tbl_cleanup=0\n";
};
