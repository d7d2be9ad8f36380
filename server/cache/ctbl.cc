/*
 * Takes a cached table through its life, from process start through creation, opening and filling
 * to closing, and keeps the registry of open tables. Opening picks the store descriptor by the
 * configured mode but leaves the working mode at 0 (3 in the flat-file configuration) until
 * initialisation has tried to fill the trees. All tables share g_ctbl, whose flags make the first
 * initialisation of a run load the archive and the first deinitialisation after one save it. When
 * memory runs short, a table with a store drops its cached rows and goes on in mode 0.
 */
#include "server/cache/ctbl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/ini.h"
#include "common/log.h"
#include "common/trace.h"
#include "server/cache/ctbl_detail.h"
#include "server/cache/ctbl_ops.h"
#include "server/cache/impex.h"

ctbl_settings g_ctbl = {256, 0, 1, 0};

namespace {

// Open tables in opening order; the first null slot ends the list.
CTBL* g_registry[CTBL_REGISTRY_SLOTS];
int32_t g_registered = 0;  // the tables in g_registry, from its start: walked at every commit

int32_t registry_count() {
    return g_registered;
}

// Closes the gap so that opening order and the null after the last table both hold: taking B out
// of A, B, C leaves A, C, null. A table that is not registered changes nothing.
void registry_remove(CTBL* t) {
    const int32_t n = registry_count();
    for (int32_t i = 0; i < n; ++i) {
        if (g_registry[i] != t) continue;
        std::copy(g_registry + i + 1, g_registry + n, g_registry + i);
        g_registry[n - 1] = nullptr;
        --g_registered;
        return;
    }
}

// The table's mode in the store configuration: [cache] <table name>, default 0, taken into 0..2.
// Opening and initialising read it alike, so the store side always matches the mode.
int32_t mode_setting(const table_desc* desc) {
    int mode = CTBL_NOCACHE;
    (void)ini_get_int(&mode, "cache", desc->name, CTBL_NOCACHE);
    // Mode 3 cannot be configured for a table with a store: a setting of 3 becomes 2, and -1
    // becomes 0.
    return std::clamp(mode, CTBL_NOCACHE, CTBL_APPLYCOMMIT);
}

void archive_name(char (&name)[CTBL_ARCHIVE_NAME_SIZE]) {
    (void)ini_get_string(name, sizeof name, "cache", "archive_name", "");
}

// Only for copies made by make_store_desc: it frees both names and the index array, which in a
// caller's descriptor belong to the caller. A half-built copy with null members is accepted.
void free_store_desc(table_desc* d) {
    if (!d) return;
    if (d->indexes) free(const_cast<char*>(d->indexes[0].name));
    free(const_cast<index_desc*>(d->indexes));
    free(const_cast<char*>(d->name));
    free(d);
}

// desc with one index, a copy of its database index, for the store side of modes 1 and 2.
table_desc* make_store_desc(const table_desc* desc) {
    auto* d = static_cast<table_desc*>(malloc(sizeof(table_desc)));
    if (!d) return nullptr;
    *d = *desc;
    // The struct copy still points at the caller's name and indexes; they are cleared before
    // anything can fail, so that the cleanup frees only what was allocated here.
    d->name = nullptr;
    d->indexes = nullptr;
    // The copy has a single index, so the database index is number 0 on the store side whatever
    // its number in desc.
    d->db_index = 0;
    auto* indexes = static_cast<index_desc*>(calloc(2, sizeof(index_desc)));
    char* name = strdup(desc->name);
    char* index_name = indexes ? strdup(desc->indexes[desc->db_index].name) : nullptr;
    d->name = name;
    d->indexes = indexes;
    if (!indexes || !name || !index_name) {
        // index_name is not in the array yet, so free_store_desc would miss it.
        free(index_name);
        free_store_desc(d);
        return nullptr;
    }
    indexes[0] = desc->indexes[desc->db_index];
    indexes[0].name = index_name;
    // Ends the index list: readers stop at the first null name.
    indexes[1].name = nullptr;
    std::fill(std::begin(indexes[1].fields), std::end(indexes[1].fields), -1);
    return d;
}

// Opens the store side for mode: modes 1 and 2 with the database index only, mode 0 with the
// whole descriptor. The store's or the allocation's code.
core_result open_store_side(CTBL* t, int32_t mode) {
    if (mode == CTBL_WRITETHROUGH || mode == CTBL_APPLYCOMMIT) {
        XTRACE("ctbl: displacing indexes for %s", t->desc->name);
        t->store_desc = make_store_desc(t->desc);
        if (!t->store_desc) return ERR_NO_MEMORY;
        // store_desc stays in the table even when the open fails; free_table releases it.
        return tbl_open(&t->store, t->store_desc);
    }
    return tbl_open(&t->store, t->desc);
}

// The handle is closed before the descriptor it was opened with is freed. Both pointers are
// cleared, so a second call does nothing.
void close_store_side(CTBL* t) {
    if (t->store) (void)tbl_close(t->store);
    t->store = nullptr;
    free_store_desc(t->store_desc);
    t->store_desc = nullptr;
}

// Frees a table opened up to any step: cached rows, log, store side and handle.
void free_table(CTBL* t) {
    ctbl_free_log(t);
    close_store_side(t);
    delete t;
}

// Carries the reason a load stopped out of the enumeration, whose callback can only say continue
// or stop.
struct LoadState {
    CTBL* table;
    core_result rc;
};

int load_record(int32_t, const void* rec, void* context) {
    auto* state = static_cast<LoadState*>(context);
    state->rc = add_to_cache(state->table, rec);
    return state->rc == CORE_OK;
}

// Mode 0 after a shortage of memory: the cached records and the log go, and the store side is
// reopened with every index, as mode 0 reads through them.
core_result fall_back_to_nocache(CTBL* t) {
    log_critical("ctbl_init_table: table %s mode set to NOCACHE\n", t->desc->name);
    ctbl_free_entries(t);
    ctbl_free_log(t);
    t->mode = CTBL_NOCACHE;
    // Without a store_desc the store was opened with the whole descriptor already, so there is
    // nothing to reopen.
    if (!t->store_desc) return CORE_OK;
    close_store_side(t);
    return open_store_side(t, CTBL_NOCACHE);
}

}  // namespace

core_result ctbl_startup(uint32_t batch_flag) {
    XTRACE("ctbl: startup");
    int trlog = 0;
    (void)ini_get_int(&trlog, "cache", "trlog", 0);
    // The order of the two tests matters: 0 becomes 256 and passes the second, 20 becomes 32, and
    // 100 stays.
    if (trlog < 1) trlog = 256;
    if (trlog < 33) trlog = 32;
    int flat_file = 0;
    (void)ini_get_int(&flat_file, "cache", "flat_file", 0);
    g_ctbl = {trlog, flat_file, 1, 0};
    return flat_file ? CORE_OK : tbl_startup(batch_flag);
}

void ctbl_cleanup() {
    XTRACE("ctbl: cleanup");
    if (!g_ctbl.flat_file) tbl_cleanup();
}

core_result ctbl_construct_table(const table_desc* desc) {
    if (!g_ctbl.flat_file) return tbl_create(desc);
    char name[CTBL_ARCHIVE_NAME_SIZE];
    archive_name(name);
    // An archive that does not exist yet counts as deleted.
    if (name[0] && remove(name) != 0 && errno != ENOENT)
        return log_error(err_from_errno(), "ctbl_construct_table");
    return CORE_OK;
}

core_result ctbl_open_table(CTBL** table, const table_desc* desc) {
    // One slot is kept null as the end of the list, so the 128th table is refused.
    if (registry_count() == CTBL_REGISTRY_SLOTS - 1)
        return log_error(ERR_TOO_MANY, "ctbl_open_table(%s)", desc->name);
    auto* t = new (std::nothrow) CTBL{};
    if (!t) return ERR_NO_MEMORY;
    t->desc = desc;
    t->mode = g_ctbl.flat_file ? CTBL_MEMORY : CTBL_NOCACHE;
    core_result rc = CORE_OK;
    // The store is opened for the configured mode at once, though t->mode stays 0 until
    // ctbl_init_table.
    if (!g_ctbl.flat_file) rc = open_store_side(t, mode_setting(desc));
    if (rc == CORE_OK) {
        while (desc->indexes[t->index_count].name)
            ++t->index_count;
        // The upper limit also bounds the per-index flag array of ctbl_update_rec.
        if (t->index_count == 0 || t->index_count > CTBL_MAX_INDEXES) rc = ERR_INVALID_PARAM;
    }
    if (rc == CORE_OK) {
        t->rows = CachedRows::create(desc);
        if (!t->rows) rc = ERR_NO_MEMORY;
    }
    if (rc != CORE_OK) {
        free_table(t);
        return rc;
    }
    // Registration comes after every step that can fail, so a failed open has nothing to take
    // back.
    g_registry[g_registered++] = t;
    *table = t;
    XTRACE("ctbl: created table %s", desc->name);
    return CORE_OK;
}

core_result ctbl_init_table(CTBL* t) {
    g_ctbl.cache_in_use = 1;
    core_result rc = CORE_OK;
    int32_t mode = CTBL_MEMORY;
    if (g_ctbl.flat_file) {
        char name[CTBL_ARCHIVE_NAME_SIZE];
        archive_name(name);
        // Opened only to see whether the archive can be read; if not, the run starts with empty
        // tables and no error.
        FILE* archive = g_ctbl.first_init && name[0] ? fopen(name, "rb") : nullptr;
        if (archive) {
            fclose(archive);
            rc = _impex(name, nullptr, 1, "");
        }
    } else {
        mode = mode_setting(t->desc);
        if (mode > CTBL_NOCACHE) {
            // Rows go straight into the trees through add_to_cache, as they are in the store
            // already and need neither a store write nor a log entry.
            LoadState load = {t, CORE_OK};
            rc = tbl_enum_recs(t->store, 0, nullptr, nullptr, 0, load_record, &load);
            // load.rc holds a failure of the callback, which the enumeration itself may not
            // report.
            if (rc == CORE_OK) rc = load.rc;
            if (rc == CORE_OK) rc = ctbl_load_complete(t);
        }
    }
    g_ctbl.first_init = 0;
    t->mode = mode;
    if (rc == ERR_NO_MEMORY && !g_ctbl.flat_file) {
        rc = fall_back_to_nocache(t);
    } else if (mode > CTBL_NOCACHE) {
        // The log comes after the load, so loaded rows are not part of what a rollback undoes.
        // Mode 2 needs its pending list first.
        core_result log_rc = mode == CTBL_APPLYCOMMIT ? ctbl_pending_start(t) : CORE_OK;
        if (log_rc == CORE_OK) log_rc = ctbl_alloc_log(t);
        if (log_rc != CORE_OK) {
            log_error(log_rc, "ctbl_alloc_log");
            // A flat-file table has no store to fall back on: its initialisation fails.
            if (g_ctbl.flat_file) {
                if (rc == CORE_OK) rc = log_rc;
            } else {
                const core_result fall_rc = fall_back_to_nocache(t);
                // An earlier load failure is kept; the fallback's result counts only when the load
                // went well.
                if (rc == CORE_OK) rc = fall_rc;
            }
        }
    }
    XTRACE("ctbl: init%s table %s", rc == CORE_OK ? "ed" : " failed", t->desc->name);
    return rc;
}

core_result ctbl_deinit_table(CTBL* t) {
    core_result rc = CORE_OK;
    // With three tables initialised, the first call saves the archive for all and clears the flag;
    // the other two return 0 without saving.
    if (g_ctbl.cache_in_use && g_ctbl.flat_file) {
        char name[CTBL_ARCHIVE_NAME_SIZE];
        archive_name(name);
        rc = _impex(name, nullptr, 0, nullptr);
    }
    g_ctbl.cache_in_use = 0;
    XTRACE("ctbl: deinited table %s", t->desc->name);
    return rc;
}

core_result ctbl_close_table(CTBL* t) {
    const core_result rc = g_ctbl.flat_file ? CORE_OK : tbl_close(t->store);
    // Cleared so that free_table does not close the handle a second time; it still frees
    // store_desc.
    t->store = nullptr;
    registry_remove(t);
    free_table(t);
    XTRACE("ctbl: closed table");
    return rc;
}

core_result ctbl_load_complete(CTBL* t) {
    return t->rows->ready();
}

const table_desc* ctbl_get_desc(const CTBL* t) {
    return t->desc;
}

int32_t ctbl_rec_size(const CTBL* t) {
    return static_cast<int32_t>(t->desc->rec_size);
}

int ctbl_flat_file() {
    return g_ctbl.flat_file;
}

CTBL* ctbl_table_at(int32_t i) {
    return i >= 0 && i < registry_count() ? g_registry[i] : nullptr;
}
