// The engine's import and export entry points over the export/import file.
#include "common/log.h"
#include "server/cache/impex.h"
#include "server/repl/repl_detail.h"
#include "server/repl/repli.h"

namespace {

constexpr int kExport = 0;
constexpr int kImport = 1;

}  // namespace

core_result repl_import(const char* path, const char* tables, const char* flags) {
    core_result rc = _impex(path, tables, kImport, flags != nullptr ? flags : "");
    if (rc != CORE_OK) return rc;
    // The imported rows carry this schema's layout: the stored version must say so, or the next
    // start would refuse the database the import just filled.
    log_printf("repl: after import - setting cur_ver to %d\n", g_repl.cur_version);
    rc = repli_set_int("repl", "cur_ver", g_repl.cur_version);
    if (rc == CORE_OK && g_repl.life != 0) {
        log_printf("repl: after import - setting life to %d\n", g_repl.life);
        rc = repli_set_int("repl", "life", g_repl.life);
    }
    return rc;
}

core_result repl_export(const char* path, const char* tables) {
    return _impex(path, tables, kExport, "");
}
