// The engine's start-up, table objects, router and accessors.
#include "server/repl/repl.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "common/fatal.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/trace.h"
#include "schema/tables.h"
#include "server/queue/grnt.h"
#include "server/repl/repl_detail.h"
#include "server/repl/replc.h"
#include "server/repl/repli.h"
#include "server/repl/repls.h"

// The engine's single state object. repl_startup overwrites it with defaults, so tables still open
// at that point would lose their entries in its table list.
repl_engine g_repl;

namespace {

// The messaging library's check of an address's presence (repl_install_presence).
repl_presence_fn g_presence = nullptr;

// These codes lie outside the 0x81xx and 0x82xx blocks, so the range tests in repl_on_message
// leave them to its switch.
constexpr uint16_t COREMSG_CONNECTED = 0x8010;
constexpr uint16_t COREMSG_DISCONNECTED = 0x8011;
constexpr uint16_t COREMSG_LOGGEDIN = 0x8020;

// The glue of batch mode and of a process without online service: no inputs, no events.
core_result no_startup() {
    return CORE_OK;
}
void no_cleanup() {}
void no_table(REPLTBL*) {}
void no_rec(REPLTBL*, const void*) {}
void no_update(REPLTBL*, const void*, const void*) {}
void no_flags(uint32_t) {}
void no_event() {}

// The entries are positional and several share a signature, so one put in the wrong place would
// still compile. Their order must follow the fields of repl_glue.
constexpr repl_glue kNoGlue = {no_startup, no_cleanup, no_table, no_table, no_rec,
                               no_update,  no_rec,     no_table, no_table, no_flags,
                               no_flags,   no_event,   no_flags, no_event};

// Never null, because repl_install_glue turns null into kNoGlue; callers use the hooks without a
// test.
const repl_glue* g_glue = &kNoGlue;

// The data server's output hooks: no output, so none of the per-output hooks ever runs.
void no_outputs(REPLTBL*) {}
void no_output(REPLTBL*, REPLOUTPUT*) {}
int no_output_info(REPLOUTPUT*, const COREMSG*, char* group_deps) {
    // Leaves an empty, terminated string, so the caller can read group_deps even though there is
    // no output.
    group_deps[0] = 0;
    return 0;
}
void no_filter(const COREMSG*, REPLOUTPUT*, const void*, int*) {}
uint32_t no_output_crc(const COREMSG*, REPLOUTPUT*) {
    return 0;
}
void no_output_rec(REPLTBL*, REPLOUTPUT*, const void*) {}
void no_output_update(REPLTBL*, REPLOUTPUT*, const void*, const void*) {}

constexpr repl_output_hooks kNoOutputs = {
    no_outputs,    no_output,     no_output_info,   no_filter,     no_output_crc,
    no_output_rec, no_output_rec, no_output_update, no_output_rec, no_output_rec};

const repl_output_hooks* g_output_hooks = &kNoOutputs;

struct Role {
    const char* mode;
    int master, root, server, client;
    uint32_t state;
};
// The numbers are master, root, server and client, in that order. "root" and "inter" are server
// and client at once and so get both inputs and outputs for their tables. Only "master", which has
// no client side, begins online.
constexpr Role kRoles[] = {
    {"master", 1, 0, 1, 0, REPL_ONLINE},
    {"root", 0, 1, 1, 1, REPL_OFFLINE},
    {"inter", 0, 0, 1, 1, REPL_OFFLINE},
    {"client", 0, 0, 0, 1, REPL_OFFLINE},
};

// The companion descriptor of desc: ReplDeleted's under "<table>_repl". Null without memory.
std::unique_ptr<repl_marker_desc> make_marker_desc(const table_desc* desc) {
    try {
        auto m = std::make_unique<repl_marker_desc>();
        m->name = std::string(desc->name) + "_repl";
        m->desc = ReplDeleted_desc;
        // The descriptor's name points into the string beside it, so the two must stay together at
        // one address. That is why the pair lives on the heap and is handed around by pointer.
        m->desc.name = m->name.c_str();
        return m;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The version step of the first initialisation: writes or checks "repl"/"cur_ver".
core_result version_step() {
    // A new database has no stored version yet, so the current one is written instead of compared.
    if (g_repl.newly_constructed) return repli_set_int("repl", "cur_ver", g_repl.cur_version);
    uint32_t stored = 0;
    const core_result rc = repli_get_int(&stored, "repl", "cur_ver", 0);
    if (rc != CORE_OK) return rc;
    if (stored != g_repl.cur_version) {
        log_printf("repl: incorrect database version %d (should be %d)\n", stored,
                   g_repl.cur_version);
        return ERR_REPL_DB_VERSION;
    }
    return CORE_OK;
}

// The life step: writes the known life number, or reads it (a missing item leaves 0).
core_result life_step(bool version_ok) {
    // A life of 0 means not known. A known one is written only when the version step succeeded; in
    // the other cases the stored number replaces the one in memory.
    if (version_ok && g_repl.life != 0) return repli_set_int("repl", "life", g_repl.life);
    uint32_t life = 0;
    core_result rc = repli_get_int(&life, "repl", "life", 0);
    if (rc == ERR_NOT_FOUND) rc = CORE_OK;
    if (rc == CORE_OK) {
        g_repl.life = life;
        log_printf("repl: life from database is %d\n", life);
    }
    return rc;
}

void free_table(REPLTBL* t) {
    delete t;
}

}  // namespace

void repli_read_required(char* buf, size_t size, const char* key) {
    const core_result rc = ini_get_required(buf, size, "repl", key);
    if (rc != CORE_OK) FATAL_EXIT(rc);
}

const repl_glue* repl_install_glue(const repl_glue* glue) {
    const repl_glue* before = g_glue;
    // Null brings back the hooks that do nothing, which keeps the pointer usable; the returned
    // table lets a caller restore the one before.
    g_glue = glue ? glue : &kNoGlue;
    return before;
}

const repl_glue* repl_glue_hooks() {
    return g_glue;
}

const repl_output_hooks* repl_install_output_hooks(const repl_output_hooks* hooks) {
    const repl_output_hooks* before = g_output_hooks;
    g_output_hooks = hooks ? hooks : &kNoOutputs;
    return before;
}

const repl_output_hooks* repl_output_hooks_in_use() {
    return g_output_hooks;
}

const char* repl_client_state_text(uint32_t state) {
    static constexpr const char* kTexts[] = {"offline", "error",   "replicating",
                                             "online",  "started", "completed"};
    // The state is used as an index, so the order of the texts must follow the numeric state
    // values. A value of 6 or more gives "unknown".
    return state < std::size(kTexts) ? kTexts[state] : "unknown";
}

// Builds the engine in layers: storage, mode and roles, client and server sides, out-queue, then
// glue. Failures of the storage or the out-queue go to FATAL_EXIT, while an unknown mode or a
// refused client or server start is returned to the caller.
core_result repl_startup(const repl_config* config, repl_tables tables) {
    g_repl = repl_engine{};
    g_repl.privilege = config->privilege;
    g_repl.prev_version = config->prev_version;
    g_repl.cur_version = config->cur_version;
    g_repl.life = config->life;
    const bool only = tables == repl_tables::only;
    log_printf("repl_startup%s prev_ver=%d; cur_ver=%d life=%d\n", only ? "_tbl" : "",
               config->prev_version, config->cur_version, config->life);

    core_result rc = ctbl_startup(config->batch);
    if (rc != CORE_OK) FATAL_EXIT(rc);

    repli_read_required(g_repl.mode, sizeof g_repl.mode, "mode");
    const Role* role = nullptr;
    // The mode must match a name exactly, including case; role stays null when none does.
    for (const Role& r : kRoles)
        if (strcmp(r.mode, g_repl.mode) == 0) role = &r;
    if (!role) {
        log_printf("repl_startup: incorrect mode '%s'\n", g_repl.mode);
        return ERR_INVALID_PARAM;
    }
    g_repl.master = role->master;
    g_repl.root = role->root;
    g_repl.server = role->server;
    g_repl.client = role->client;
    g_repl.client_state = role->state;

    repli_read_required(g_repl.children, sizeof g_repl.children, "children");
    log_printf(
        "replication configuration:\n  mode: %s master: %d; root: %d; server: %d; client: %d\n"
        "  children: '%s'\n",
        g_repl.mode, g_repl.master, g_repl.root, g_repl.server, g_repl.client, g_repl.children);
    int priority = 4;
    (void)ini_get_int(&priority, "repl", "priority", 4);
    g_repl.priority = static_cast<uint8_t>(priority);

    // The client side starts first, and the server side is skipped when that fails. The out-queue
    // is not started yet at this point.
    if (g_repl.client) rc = replc_startup();
    if (rc == CORE_OK && g_repl.server) rc = repls_startup();
    if (rc != CORE_OK) return rc;

    // Kept so that repl_cleanup stops the out-queue only if it was started here.
    g_repl.tables_only = only ? 1 : 0;
    if (!only) {
        rc = grnt_startup();
        if (rc == CORE_OK) rc = grnt_lists_init();
        if (rc != CORE_OK) FATAL_EXIT(rc);
    }
    (void)g_glue->startup();
    return CORE_OK;
}

void repl_cleanup() {
    // The glue goes first, while the queue, the client side and the storage are still up; the
    // storage goes last. Open tables are not closed here, and repl_close_table calls into the
    // storage, so it belongs before this.
    g_glue->cleanup();
    if (!g_repl.tables_only) {
        grnt_lists_cleanup();
        grnt_cleanup();
    }
    if (g_repl.client) replc_cleanup();
    ctbl_cleanup();
    log_printf("repl_cleanup%s\n", g_repl.tables_only ? "_tbl" : "");
}

core_result repl_construct_table(const table_desc* desc) {
    core_result rc = CORE_OK;
    // The registry table is shared by all tables, so only the first call constructs it. The flag
    // also makes version_step write the version later instead of checking it.
    if (!g_repl.newly_constructed) {
        rc = ctbl_construct_table(&ReplReg_desc);
        g_repl.newly_constructed = 1;
    }
    if (rc == CORE_OK) rc = ctbl_construct_table(desc);
    if (rc == CORE_OK) {
        auto marker = make_marker_desc(desc);
        rc = marker ? ctbl_construct_table(&marker->desc) : ERR_NO_MEMORY;
    }
    return rc;
}

// Opens the table, its marker table and three zeroed record buffers, then enters the object in the
// engine's list. The steps are chained through rc, so after a failure the later ones are skipped
// and the block below undoes what was done.
core_result repl_open_table(REPLTBL** out, const table_desc* desc) {
    *out = nullptr;
    if (g_repl.table_count >= REPL_MAX_TABLES) {
        log_printf("repl_open_table: error - too many tables\n");
        return ERR_TOO_MANY;
    }
    core_result rc = CORE_OK;
    // The first table also opens the shared registry; first remembers that, so a failure closes
    // the registry only if this call opened it.
    const bool first = g_repl.table_count == 0 && !g_repl.reg;
    if (first) rc = ctbl_open_table(&g_repl.reg, &ReplReg_desc);

    REPLTBL* t = nullptr;
    if (rc == CORE_OK) {
        t = new (std::nothrow) REPLTBL;
        if (!t) rc = ERR_NO_MEMORY;
    }
    if (rc == CORE_OK) {
        t->desc = desc;
        rc = ctbl_open_table(&t->table, desc);
    }
    if (rc == CORE_OK) {
        // The table object keeps the marker descriptor, because the name inside it is valid only
        // as long as the descriptor exists.
        t->marker_desc = make_marker_desc(desc);
        rc = t->marker_desc ? ctbl_open_table(&t->markers, &t->marker_desc->desc) : ERR_NO_MEMORY;
    }
    if (rc == CORE_OK) {
        t->rec1.reset(new (std::nothrow) uint8_t[desc->rec_size]());
        t->rec2.reset(new (std::nothrow) uint8_t[desc->rec_size]());
        t->scratch.reset(new (std::nothrow) uint8_t[desc->rec_size]());
        if (!t->rec1 || !t->rec2 || !t->scratch) rc = ERR_NO_MEMORY;
    }
    if (rc != CORE_OK) {
        log_error(rc, "repl: cannot open table %s", desc->name);
        // Undone in reverse order. t is null when the registry or the allocation failed, and
        // deleting null does nothing.
        if (t && t->markers) (void)ctbl_close_table(t->markers);
        if (t && t->table) (void)ctbl_close_table(t->table);
        free_table(t);
        if (first && g_repl.reg) {
            (void)ctbl_close_table(g_repl.reg);
            g_repl.reg = nullptr;
        }
        return rc;
    }
    if (g_repl.client) g_glue->create_input(t);
    if (g_repl.server) g_output_hooks->create_outputs(t);
    int32_t n = 0;
    // The index array ends at an entry without a name. Three indexes give last_index 2, and none
    // gives -1.
    while (desc->indexes[n].name)
        ++n;
    t->last_index = n - 1;
    XTRACE("repl: opened table %s", desc->name);
    // Appended only after everything succeeded, so the list holds no half-opened table.
    g_repl.tables[g_repl.table_count++] = t;
    *out = t;
    return CORE_OK;
}

// Must run inside a table transaction. The first table to be initialised also prepares the
// registry and settles version and life; later ones skip that because inited_count is no longer 0.
core_result repl_init_table(REPLTBL* t) {
    if (!g_repl.tbl_open) return ERR_TRANS_NOT_STARTED;
    core_result rc = CORE_OK;
    if (g_repl.inited_count == 0) {
        rc = ctbl_init_table(g_repl.reg);
        // The version result only chooses between writing and reading the life number; what
        // decides whether the initialisation goes on is the result of life_step.
        if (rc == CORE_OK) rc = life_step(version_step() == CORE_OK);
    }
    if (rc == CORE_OK) rc = ctbl_init_table(t->table);
    if (rc == CORE_OK) rc = ctbl_init_table(t->markers);
    if (rc == CORE_OK) rc = repli_compute_counters(t);
    if (rc == CORE_OK) {
        ++g_repl.inited_count;
    } else {
        log_error(rc, "repl: cannot init table '%s'", t->desc->name);
    }
    return rc;
}

// Both parts are tried even if the first fails, and the first error is the one returned. The table
// counts as uninitialised only when both succeed.
core_result repl_deinit_table(REPLTBL* t) {
    if (!g_repl.tbl_open) return ERR_TRANS_NOT_STARTED;
    const core_result rc = ctbl_deinit_table(t->table);
    if (rc != CORE_OK) log_error(rc, "repl: cannot deinit table '%s'", t->desc->name);
    const core_result rc2 = ctbl_deinit_table(t->markers);
    if (rc2 != CORE_OK)
        log_error(rc2, "repl: cannot deinit table '%s'", t->marker_desc->name.c_str());
    if (rc == CORE_OK && rc2 == CORE_OK) t->initialised = 0;
    // The count goes down whatever the results were, and the registry is released together with
    // the last table. The test for 0 keeps the unsigned count from wrapping.
    if (g_repl.inited_count > 0 && --g_repl.inited_count == 0) (void)ctbl_deinit_table(g_repl.reg);
    return rc != CORE_OK ? rc : rc2;
}

// Null is accepted, and an open table transaction refuses the call before anything changes. After
// that the object is always freed, even when a close fails, so the caller must not use t again
// whatever is returned.
core_result repl_close_table(REPLTBL* t) {
    if (!t) return CORE_OK;
    if (g_repl.tbl_open) return ERR_TRANS_IN_PROGRESS;
    const core_result rc = ctbl_close_table(t->table);
    if (rc != CORE_OK) log_error(rc, "repl: cannot close table '%s' in ctbl", t->desc->name);
    const core_result rc2 = ctbl_close_table(t->markers);
    if (rc2 != CORE_OK)
        log_error(rc2, "repl: cannot close table '%s' in ctbl", t->marker_desc->name.c_str());
    if (t->input) {
        // The hooks get t while it is still complete, so inputs and outputs have to go before the
        // object is freed.
        g_glue->destroy_input(t);
        t->input.reset();
    }
    for (auto& output : t->outputs)
        g_output_hooks->destroy_outputs(t, output.get());
    t->outputs.clear();
    uint32_t n = g_repl.table_count;
    for (uint32_t i = 0; i < n; ++i) {
        if (g_repl.tables[i] != t) continue;
        // Closes the gap and keeps the opening order. With three tables and the second closed, 3 -
        // 1 - 1 = 1 pointer moves down, then the old last slot is cleared and the count becomes 2.
        std::memmove(&g_repl.tables[i], &g_repl.tables[i + 1], (n - i - 1) * sizeof(REPLTBL*));
        g_repl.tables[--g_repl.table_count] = nullptr;
        // n still holds the old count, so the loop must not go on after the removal.
        break;
    }
    free_table(t);
    // The registry was opened with the first table and is closed with the last one.
    if (g_repl.table_count == 0 && g_repl.reg) {
        (void)ctbl_close_table(g_repl.reg);
        g_repl.reg = nullptr;
    }
    return rc != CORE_OK ? rc : rc2;
}

// Routes by code: 0x8105 goes to the server side and 0x8205 to the client side, whose results are
// returned. Connection events go to the client side and give 0, as does a code nobody handles.
int repl_on_message(COREMSG* msg) {
    const uint16_t code = msg->code;
    if (code >= 0x8100 && code <= 0x81FF) return repls_on_message(msg);
    if (code >= 0x8200 && code <= 0x82FF) return replc_on_message(msg);
    switch (code) {
        case COREMSG_CONNECTED:
            replc_on_connected(msg);
            break;
        case COREMSG_DISCONNECTED:
            replc_on_disconnected(msg);
            break;
        case COREMSG_LOGGEDIN:
            replc_on_loggedin(msg);
            break;
        default:
            break;
    }
    return 0;
}

void repl_on_timer() {
    replc_on_timer();
}

core_result repl_send_msg(COREMSG* msg) {
    // While a queue transaction is open, success means only that the message was collected; a
    // refusal by the transport then shows up in the result of grnt_commit.
    return repl_note_error(grnt_put(msg));
}

void repl_install_presence(repl_presence_fn held) {
    g_presence = held;
}

int repl_address_held(const char* address) {
    // -1 means that no check is installed, so callers must tell it apart from a real answer.
    return g_presence ? g_presence(address) : -1;
}

int repl_check_privilege(const char* group, const COREMSG* msg) {
    // Without an installed check every message passes.
    if (!g_repl.privilege) return 1;
    // A forwarded message names its first sender as origin: the sender that delivered it and the
    // origin it claims must both hold the privilege, so that nobody outside the group gets a
    // message through by claiming an origin. The check looks at the origin when there is one,
    // so the sender is asked about through a copy of the message without it.
    COREMSG sender_only = *msg;
    // Only the copy loses its origin; msg keeps it for the second question below.
    sender_only.origin = nullptr;
    if (!g_repl.privilege(group, &sender_only)) return 0;
    // With no origin, or an empty one, the answer about the sender decides alone.
    return !msg->origin || !msg->origin[0] || g_repl.privilege(group, msg);
}

int repl_is_master() {
    return g_repl.master;
}
int repl_is_root() {
    return g_repl.root;
}
int repl_is_server() {
    return g_repl.server;
}
int repl_is_client() {
    return g_repl.client;
}
const char* repl_mode() {
    return g_repl.mode;
}
const char* repl_children() {
    return g_repl.children;
}
uint8_t repl_priority() {
    return g_repl.priority;
}
uint32_t repl_client_state() {
    return g_repl.client_state;
}
uint32_t repl_prev_ver() {
    return g_repl.prev_version;
}
uint32_t repl_cur_ver() {
    return g_repl.cur_version;
}
uint32_t repl_life() {
    return g_repl.life;
}
void repl_set_life(uint32_t life) {
    // Changes memory only. A nonzero number set before the first repl_init_table is the one
    // life_step stores, provided the version step succeeds.
    g_repl.life = life;
}
int repl_in_tbl_trans() {
    return g_repl.tbl_open;
}
int repl_in_queue_trans() {
    // This is the engine's own flag; the out-queue keeps a separate one, which grnt_in_trans
    // reads.
    return g_repl.queue_open;
}
core_result repl_first_error() {
    return g_repl.first_error;
}
uint32_t repl_table_count() {
    return g_repl.table_count;
}
REPLTBL* repl_table_at(uint32_t i) {
    // Positions are not stable: closing a table moves the later ones down by one. An index past
    // the end gives null.
    return i < g_repl.table_count ? g_repl.tables[i] : nullptr;
}
const table_desc* repl_table_desc(const REPLTBL* t) {
    return t->desc;
}
uint32_t repl_rec_size(const REPLTBL* t) {
    return t->desc->rec_size;
}
uint32_t repl_next_id(const REPLTBL* t) {
    return t->nextID;
}
uint32_t repl_next_rev(const REPLTBL* t) {
    return t->nextRev;
}
uint32_t repl_get_user_word(const REPLTBL* t) {
    return t->user_word;
}
void repl_set_user_word(REPLTBL* t, uint32_t word) {
    t->user_word = word;
}
