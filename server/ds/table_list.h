// The data server's table list operations: each walks table_list (schema/tables.h) in its order
// and stops at the first failure, which it logs with the table's name and returns.
//   construct  repl_construct_table        "Cannot construct table '%s'"
//   open       repl_open_table, handle kept "Error opening table '%s'" (opened tables stay open)
//   init       repl_init_table in one TBL transaction, rolled back on a failure
//   deinit     repl_deinit_table likewise   "Error %sinitializing table '%s'" ("" or "de")
//   close      repl_close_table, handle cleared
#pragma once

#include "common/result.h"

[[nodiscard]] core_result table_list_construct();
[[nodiscard]] core_result table_list_open();
[[nodiscard]] core_result table_list_init();
[[nodiscard]] core_result table_list_deinit();
void table_list_close();
