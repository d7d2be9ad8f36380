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
