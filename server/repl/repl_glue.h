// The input glue's hooks: how the engine tells the data server's own services what happens to
// its tables. The online service installs its glue (server/online/dx.h); until then, and in
// batch mode, the engine runs with a glue that does nothing and gives no table an input. Hooks
// run on the engine's thread, inside the engine's calls.
#pragma once

#include <cstdint>

#include "common/result.h"

struct REPLTBL;

struct repl_glue {
    core_result (*startup)();  // last step of repl_startup; its result is not looked at
    void (*cleanup)();         // first step of repl_cleanup
    // repl_open_table with the client role: may give the table its input (t->input).
    void (*create_input)(REPLTBL* t);
    // repl_close_table for a table with an input: releases it (t->input is reset afterwards).
    void (*destroy_input)(REPLTBL* t);
    // After a row of a table with an input was added, updated, or deleted (with or without a
    // marker); records live during the call only.
    void (*on_add)(REPLTBL* t, const void* rec);
    void (*on_update)(REPLTBL* t, const void* old_rec, const void* new_rec);
    void (*on_delete)(REPLTBL* t, const void* rec);
    // The replication client at an input's begin and end.
    void (*on_replbegin)(REPLTBL* t);
    void (*on_replend)(REPLTBL* t);
    // Around every transaction: after a successful begin; in a commit before and after the
    // tables are committed; in a rollback before and after the tables are rolled back.
    void (*begintrans)(uint32_t flags);
    void (*commit_mark)(uint32_t flags);
    void (*commit)();
    void (*rollback_mark)(uint32_t flags);
    void (*rollback)();
};

// Makes glue serve every later hook (null: the glue that does nothing) and returns the one that
// served before. Install before repl_startup; glue must live until it is replaced.
const repl_glue* repl_install_glue(const repl_glue* glue);
// The glue in use.
const repl_glue* repl_glue_hooks();

struct REPLOUTPUT;
struct COREMSG;

// The output hooks: which outputs the replication server offers and what each holds for one
// requester. The data server's own hooks (installed by default) create no output; a process that
// serves its tables installs others (server/repl/repl_own_outputs.h). Hooks run on the engine's
// thread; request is the REPLS_START being answered.
struct repl_output_hooks {
    // repl_open_table with the server role: appends the table's outputs (t->outputs).
    void (*create_outputs)(REPLTBL* t);
    // repl_close_table, per output, before the engine frees it: releases output->data.
    void (*destroy_outputs)(REPLTBL* t, REPLOUTPUT* output);
    // Non-zero when the output has data for the requester; writes the server's group
    // dependencies of the output (at most 4095 characters and a 0) into group_deps[4096].
    int (*output_info)(REPLOUTPUT* output, const COREMSG* request, char* group_deps);
    // Sets *drop to 1 when rec is not to be sent to the requester (it arrives as 0).
    void (*output_filter_rec)(const COREMSG* request, REPLOUTPUT* output, const void* rec,
                              int* drop);
    // The checksum that the output's REPLC_END carries for the requester: what its table holds
    // after applying everything sent.
    uint32_t (*output_crc)(const COREMSG* request, REPLOUTPUT* output);
    // The counter walk of repl_init_table, per output and row.
    void (*output_count_row)(REPLTBL* t, REPLOUTPUT* output, const void* rec);
    // After a row was added, updated, deleted with a marker, or removed without one; per output.
    void (*output_on_add)(REPLTBL* t, REPLOUTPUT* output, const void* rec);
    void (*output_on_update)(REPLTBL* t, REPLOUTPUT* output, const void* old_rec,
                             const void* new_rec);
    void (*output_on_delete)(REPLTBL* t, REPLOUTPUT* output, const void* rec);
    void (*output_on_remove)(REPLTBL* t, REPLOUTPUT* output, const void* rec);
};

// Makes hooks serve every later call (null: the data server's, which create no output) and
// returns the ones that served before. Install before the tables open; hooks must live until
// they are replaced.
const repl_output_hooks* repl_install_output_hooks(const repl_output_hooks* hooks);
// The output hooks in use.
const repl_output_hooks* repl_output_hooks_in_use();
