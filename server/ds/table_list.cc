/*
 * Runs the replication engine's calls for one table over the whole of table_list, which ends at
 * the entry with a null desc. Constructing needs only the descriptors; opening stores a table
 * pointer through each entry's handle, and init, deinit and close read it back, so they come after
 * opening.
 */
#include "server/ds/table_list.h"

#include "common/log.h"
#include "schema/tables.h"
#include "server/repl/repl.h"

namespace {

core_result init_or_deinit(bool init) {
    // One transaction spans the whole list, so a failure at the third table also rolls back the
    // work on the first two.
    repl_begintrans(REPL_TBL);
    for (const table_list_entry* e = table_list; e->desc != nullptr; ++e) {
        auto* t = static_cast<REPLTBL*>(*e->handle);
        core_result rc = init ? repl_init_table(t) : repl_deinit_table(t);
        if (rc != CORE_OK) {
            log_error(rc, "Error %sinitializing table '%s'", init ? "" : "de", e->desc->name);
            repl_rollback(REPL_TBL);
            return rc;
        }
    }
    repl_commit(REPL_TBL);
    return CORE_OK;
}

}  // namespace

core_result table_list_construct() {
    for (const table_list_entry* e = table_list; e->desc != nullptr; ++e) {
        core_result rc = repl_construct_table(e->desc);
        if (rc != CORE_OK) {
            log_error(rc, "Cannot construct table '%s'", e->desc->name);
            return rc;
        }
    }
    return CORE_OK;
}

core_result table_list_open() {
    for (const table_list_entry* e = table_list; e->desc != nullptr; ++e) {
        REPLTBL* t = nullptr;
        core_result rc = repl_open_table(&t, e->desc);
        // Stored before the result is checked, so a table handed back along with an error can
        // still be closed by table_list_close.
        if (t != nullptr) *e->handle = t;
        if (rc != CORE_OK) {
            log_error(rc, "Error opening table '%s'", e->desc->name);
            return rc;
        }
    }
    return CORE_OK;
}

core_result table_list_init() {
    return init_or_deinit(true);
}

core_result table_list_deinit() {
    return init_or_deinit(false);
}

void table_list_close() {
    for (const table_list_entry* e = table_list; e->desc != nullptr; ++e) {
        auto* t = static_cast<REPLTBL*>(*e->handle);
        // Skips entries without an open table, such as those behind a failed open.
        if (t == nullptr) continue;
        if (core_result rc = repl_close_table(t); rc != CORE_OK)
            log_error(rc, "Error closing table '%s'", e->desc->name);
        *e->handle = nullptr;
    }
}
