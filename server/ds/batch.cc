/*
 * Reads the job switches, and when one asks for a job, takes the tables through start, optional
 * construction, opening and initialisation, runs the import or export, and closes again. Failures
 * while starting end the process through fail. A failed import or export is rolled back by
 * run_step and only changes the outcome, so the tables are still deinitialised and closed in
 * order.
 */
#include "server/ds/batch.h"

#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "common/log.h"
#include "platform/os/console.h"
#include "schema/tables.h"
#include "server/ds/qservice.h"
#include "server/ds/table_list.h"
#include "server/repl/repl.h"

namespace {

constexpr const char* kModule = "corebatc";

// Callers pass their own __LINE__, so the report points at the step that failed and not at this
// helper.
[[noreturn]] void fail(core_result code, int line) {
    fatal_exit(code, kModule, line);
}

// The pointer borrows the optional's text, so the optional must outlive its use. A switch given
// without a value yields "", which stays distinct from the null of an absent switch.
const char* or_null(const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
}

// One import or export in its own TBL transaction; false when it failed (logged).
bool run_step(core_result rc, const char* failed, const char* ok) {
    // rc is the result of work already done while the arguments were evaluated, so the caller must
    // begin the transaction before the call. Both branches end it.
    if (rc == CORE_OK) {
        repl_commit(REPL_TBL);
        log_printf("%s", ok);
        return true;
    }
    repl_rollback(REPL_TBL);
    log_error(rc, "%s", failed);
    return false;
}

}  // namespace

std::optional<std::string> batch_get_switch(int argc, char** argv, const char* name) {
    const size_t length = strlen(name);
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if ((arg[0] != '/' && arg[0] != '-') || strncmp(arg + 1, name, length) != 0) continue;
        // For name "life" and argument "/life=7", length is 4 and rest points at "=7", so the
        // value is "7". With "/lifetime=7" rest is "time=7", neither test below matches, and the
        // scan goes on.
        const char* rest = arg + 1 + length;
        if (*rest == '\0') return std::string();
        if (*rest == '=') return std::string(rest + 1);
    }
    return std::nullopt;
}

batch_outcome batch_main(int argc, char** argv, bool store_in_memory) {
    const auto createdb = batch_get_switch(argc, argv, "createdb");
    const auto importfile = batch_get_switch(argc, argv, "importfile");
    const auto importtables = batch_get_switch(argc, argv, "importtables");
    const auto importflags = batch_get_switch(argc, argv, "importflags");
    const auto exportfile = batch_get_switch(argc, argv, "exportfile");
    const auto exporttables = batch_get_switch(argc, argv, "exporttables");
    const auto life = batch_get_switch(argc, argv, "life");

    if ((createdb || importfile || life) && exportfile) {
        log_printf(
            "Error: parameter /exportfile is not allowed together with /createdb, "
            "/importfile\n");
        return batch_outcome::failed;
    }
    // The table lists and import flags only refine a job; given alone they start none.
    if (!createdb && !importfile && !life && !exportfile) return batch_outcome::none;
    // A job has no stop of its own: a stop signal ends it as any program.
    os_console_release_signals();

    // An absent /life passes 0, and so does a value without leading digits, because atoi returns 0
    // for it.
    repl_config config{1, nullptr, SCHEMA_PREV_VERSION, SCHEMA_VERSION,
                       life ? static_cast<uint32_t>(atoi(life->c_str())) : 0};
    if (core_result rc = repl_startup(&config, repl_tables::only); rc != CORE_OK)
        fail(rc, __LINE__);
    if (createdb || qs_tables_start_empty(store_in_memory)) {
        if (createdb) log_printf("constructing database...\n");
        if (core_result rc = table_list_construct(); rc != CORE_OK) fail(rc, __LINE__);
    }
    log_printf("opening tables...\n");
    if (core_result rc = table_list_open(); rc != CORE_OK) fail(rc, __LINE__);
    log_printf("initing tables...\n");
    if (core_result rc = table_list_init(); rc != CORE_OK) fail(rc, __LINE__);

    bool ok = true;
    if (importfile) {
        const char* tables = or_null(importtables);
        log_printf("importing from file '%s' (tables=%s)...\n", importfile->c_str(),
                   tables != nullptr ? tables : "all");
        repl_begintrans(REPL_TBL);
        ok = run_step(repl_import(importfile->c_str(), tables, or_null(importflags)),
                      "IMPORT FAILED", "IMPORT OK.\n");
    }
    if (exportfile) {
        const char* tables = or_null(exporttables);
        log_printf("exporting to file '%s' (tables=%s)...\n", exportfile->c_str(),
                   tables != nullptr ? tables : "all");
        repl_begintrans(REPL_TBL);
        // run_step stands left of && so that the export runs whatever ok already holds.
        ok = run_step(repl_export(exportfile->c_str(), tables), "EXPORT FAILED", "EXPORT OK.\n") &&
             ok;
    }

    // Deinitialising saves the flat-file archive; a job whose archive was not written failed.
    if (table_list_deinit() != CORE_OK) ok = false;
    // Reached after a failed import or export too; the tables are closed before the engine under
    // them is cleaned up.
    table_list_close();
    repl_cleanup();
    return ok ? batch_outcome::done : batch_outcome::failed;
}
