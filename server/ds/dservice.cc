#include "common/fatal.h"
#include "common/ini.h"
#include "common/log.h"
#include "server/ds/qservice.h"
#include "server/ds/table_list.h"
#include "server/repl/repl.h"

namespace {

// Every replicated table's next id is 1 (no table at all counts as empty).
bool database_empty() {
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        if (repl_next_id(repl_table_at(i)) != 1) return false;
    }
    return true;
}

std::string save_file() {
    char file[256] = "";
    (void)ini_get_string(file, sizeof file, "ds", "save_file", "");
    return file;
}

}  // namespace

bool DService::Open() {
    if (!QService::Open()) return false;
    if (!database_empty()) return true;
    std::string file = save_file();
    char flags[32] = "";
    (void)ini_get_string(flags, sizeof flags, "ds", "import_flags", "");
    if (file.empty()) return true;
    log_printf("empty database detected - importing from file '%s'...\n", file.c_str());
    (void)table_list_deinit();
    repl_begintrans(REPL_TBL);
    core_result rc = repl_import(file.c_str(), nullptr, flags);
    if (rc == CORE_OK) {
        repl_commit(REPL_TBL);
        log_printf("import from file '%s' completed.\n", file.c_str());
    } else {
        repl_rollback(REPL_TBL);
        if (rc == ERR_ERRNO_BASE + 2)
            log_printf("import failed: '%s' - 'No such file or directory'\n", file.c_str());
        else
            log_error(rc, "import failed");
    }
    // The tables must be usable again whatever the import did: serving them uninitialised
    // would lose every later change.
    if (core_result init = table_list_init(); init != CORE_OK) FATAL_EXIT(init);
    return true;
}

void DService::Close() {
    std::string file = save_file();
    if (!file.empty()) {
        // A transaction still open (the replication client's long one) is rolled back first, so
        // the save file holds the last committed state and the stop does not end in a fatal
        // nested begin.
        if (repl_in_tbl_trans()) {
            log_printf("QService::Close - rolling back transaction in progress\n");
            repl_rollback(REPL_TBL);
        }
        log_printf("exporting to file '%s'...\n", file.c_str());
        repl_begintrans(REPL_TBL);
        core_result rc = repl_export(file.c_str(), nullptr);
        if (rc == CORE_OK) {
            repl_commit(REPL_TBL);
            log_printf("export to file '%s' competed.\n", file.c_str());
        } else {
            repl_rollback(REPL_TBL);
            log_error(rc, "export failed");
        }
    }
    QService::Close();
}

void DService::OnCoreMsg(COREMSG* msg) {
    QService::OnCoreMsg(msg);
}
