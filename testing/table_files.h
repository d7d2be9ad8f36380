// Export files for process tests (the data server's, the upstream tool's), written and read by the
// replication engine in the test process itself on the in-memory store: the test plays the tool
// that makes a process's input and reads its output. The test program links the engine. Rows are
// "id:rev" ("id:rev:name" for Firm), per table.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/ini.h"
#include "schema/tables.h"
#include "server/cache/ctbl_ops.h"
#include "server/repl/repl.h"
#include "server/repl/repl_access.h"
#include "server/repl/repli.h"
#include "store/memstore/memstore.h"
#include "store/tbl.h"
#include "testing/log_reset.h"
#include "testing/rc.h"
#include "testing/records.h"

using TableRows = std::map<std::string, std::vector<std::string>>;

class TableFiles {
  public:
    // Work files (an INI file and the engine's log) go into folder.
    explicit TableFiles(std::string folder) : folder_(std::move(folder)) {}

    // Writes an export file of the Firm and Bond tables: firms rows named "<prefix><n>" and
    // bonds empty rows, with ids and revisions from 1.
    void write(const std::string& path, int firms, int bonds, const std::string& prefix = "F") {
        Engine engine(folder_);
        repl_begintrans(REPL_TBL);
        for (int i = 1; i <= firms; ++i) {
            Firm_rec r = firm(0, 0, (prefix + std::to_string(i)).c_str());
            ASSERT_RC_OK(repl_add_rec(engine.table(Firm_desc), &r));
        }
        for (int i = 1; i <= bonds; ++i) {
            Bond_rec r = bond(0, 0);
            ASSERT_RC_OK(repl_add_rec(engine.table(Bond_desc), &r));
        }
        ASSERT_RC_OK(repl_export(path.c_str(), "Firm,Bond"));
        repl_commit(REPL_TBL);
    }

    // Writes an export file of every table: fill adds rows through the table objects it gets by
    // descriptor. The registry says that a data server logged in as login wrote the file, so
    // that a client data server logging in as login keeps the rows.
    void write_with(
        const std::string& path, const std::string& login,
        const std::function<void(const std::function<REPLTBL*(const table_desc&)>&)>& fill) {
        Engine engine(folder_);
        repl_begintrans(REPL_TBL);
        ASSERT_RC_OK(repli_set_item("repl", "last_loggedin_as", login.c_str()));
        fill([&](const table_desc& desc) { return engine.table(desc); });
        ASSERT_RC_OK(repl_export(path.c_str(), nullptr));
        repl_commit(REPL_TBL);
    }

    // The rows of every table of an export file that has any; {"<error>": code} when the file
    // cannot be imported.
    TableRows read(const std::string& path) {
        TableRows out;
        const core_result rc = each_record(path, [&](const table_desc& desc, const void* rec) {
            const auto* words = static_cast<const uint32_t*>(rec);
            std::string row = std::to_string(words[0]) + ":" + std::to_string(words[1]);
            if (&desc == &Firm_desc)
                row += ":" + std::string(static_cast<const Firm_rec*>(rec)->name);
            out[desc.name].push_back(row);
        });
        if (rc != CORE_OK) return {{"<error>", {std::to_string(rc)}}};
        return out;
    }

    // The records of one table of an export file, in id order, as their bytes (empty when the
    // file cannot be imported, which the test is told of).
    std::vector<std::vector<uint8_t>> records(const std::string& path, const table_desc& table) {
        std::vector<std::vector<uint8_t>> out;
        EXPECT_RC_OK(each_record(path, [&](const table_desc& desc, const void* rec) {
            if (&desc != &table) return;
            const auto* bytes = static_cast<const uint8_t*>(rec);
            out.emplace_back(bytes, bytes + desc.rec_size);
        }));
        return out;
    }

    // The registry item (table_name, item_name) of an export file; "<missing>" when the file has
    // none or cannot be imported.
    std::string item(const std::string& path, const char* table_name, const char* item_name) {
        Engine engine(folder_);
        char value[4096] = "<missing>";
        repl_begintrans(REPL_TBL);
        if (repl_import(path.c_str(), nullptr, "") == CORE_OK)
            (void)repli_get_item(value, sizeof value, table_name, item_name, "<missing>");
        repl_commit(REPL_TBL);
        return value;
    }

  private:
    using RecordFn = std::function<void(const table_desc&, const void*)>;

    // Imports the export file and calls fn with every record of every table, table by table in
    // id order.
    core_result each_record(const std::string& path, const RecordFn& fn) {
        Engine engine(folder_);
        repl_begintrans(REPL_TBL);
        if (core_result rc = repl_import(path.c_str(), nullptr, ""); rc != CORE_OK) {
            repl_rollback(REPL_TBL);
            return rc;
        }
        for (const table_list_entry* e = table_list; e->desc != nullptr; ++e) {
            auto each = [](int32_t, const void* rec, void* context) {
                auto* c = static_cast<Visit*>(context);
                (*c->fn)(*c->desc, rec);
                return 1;
            };
            Visit v{e->desc, &fn};
            EXPECT_RC_OK(
                ctbl_enum_recs(engine.table(*e->desc)->table, 0, nullptr, nullptr, 0, each, &v));
        }
        repl_commit(REPL_TBL);
        return CORE_OK;
    }
    struct Visit {
        const table_desc* desc;
        const RecordFn* fn;
    };

    // The engine in master mode over every table of the schema, in a fresh in-memory store.
    class Engine {
      public:
        explicit Engine(const std::string& folder) {
            const std::string ini = folder + "/table-files.ini";
            std::ofstream(ini) << "[repl]\nmode=master\nchildren=\n[options]\nconsole=-1\nlogfile="
                               << folder << "/table-files.log\n";
            ini_cleanup();
            log_reset_for_test();
            EXPECT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
            previous_ = tbl_install(memstore_services());
            memstore_reset_for_test();
            repl_config config{1, nullptr, SCHEMA_PREV_VERSION, SCHEMA_VERSION, 0};
            EXPECT_RC_OK(repl_startup(&config, repl_tables::only));
            for (const table_list_entry* e = table_list; e->desc != nullptr; ++e) {
                EXPECT_RC_OK(repl_construct_table(e->desc));
                REPLTBL* t = nullptr;
                EXPECT_RC_OK(repl_open_table(&t, e->desc));
                tables_[e->desc] = t;
            }
            repl_begintrans(REPL_TBL);
            for (auto& [desc, t] : tables_)
                EXPECT_RC_OK(repl_init_table(t));
            repl_commit(REPL_TBL);
        }
        ~Engine() {
            if (repl_in_tbl_trans()) repl_rollback(REPL_TBL);
            repl_begintrans(REPL_TBL);
            for (auto& [desc, t] : tables_)
                EXPECT_RC_OK(repl_deinit_table(t));
            repl_commit(REPL_TBL);
            for (auto& [desc, t] : tables_)
                EXPECT_RC_OK(repl_close_table(t));
            repl_cleanup();
            memstore_reset_for_test();
            tbl_install(previous_);
            ini_cleanup();
            log_reset_for_test();
        }
        REPLTBL* table(const table_desc& desc) { return tables_.at(&desc); }

      private:
        std::map<const table_desc*, REPLTBL*> tables_;
        const tbl_services* previous_ = nullptr;
    };

    std::string folder_;
};
