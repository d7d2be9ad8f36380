// The input glue: names each replicated table's input from [inputs], creates the input with the
// table's online entry, and passes row changes, replication notices and transaction events from
// the replication engine to the online service (server/online/online.h). The process installs it
// into the engine with dx_install before repl_startup; batch mode does not. Engine thread only.
//
// Settings, read by dx_startup:
//   [inputs] equal_to_tables  0  non-zero: every table's input is named as the table
//   [inputs] <input name>        value: a list separated by ',' or ';' whose first name is the
//                                input's table (blanks and tabs around names skipped; at most
//                                255 characters read); the first key in file order wins
//   [online] send_txn_events  0  non-zero: subscribers receive the transaction events
#pragma once

#include <cstdint>

#include "common/result.h"
#include "server/repl/repl.h"
#include "server/repl/repl_glue.h"

// The glue's hooks for repl_install_glue.
const repl_glue* dx_glue();
// repl_install_glue(dx_glue()).
void dx_install();

// Logs "ds: dx_startup\n" and reads the settings. 0.
[[nodiscard]] core_result dx_startup();
// Logs "ds: dx_cleanup\n".
void dx_cleanup();
// Gives t its input when [inputs] names one (or equal_to_tables is set), with its TableEntry.
void dx_create_input(REPLTBL* t);
// Deletes the input's TableEntry.
void dx_destroy_input(REPLTBL* t);
// The input's TableEntry (null for a table without input).
class TableEntry;
TableEntry* dx_table_entry(const REPLTBL* t);
// 1 while a rolled-back transaction waits for the next begin to resend every subscription.
int dx_rollback_mark();
