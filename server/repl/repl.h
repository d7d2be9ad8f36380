// The replication engine: one table object (REPLTBL) per replicated table over the table cache,
// the roles of this data server from [repl] mode, the engine's registry table ReplReg with the
// database version and life number, the transaction frame (TBL: the cache's transaction with the
// engine's counters and checksums; QUEUE: the out-queue), and the router of the replication
// protocol's core messages. Plain functions over one process-wide state, used by one thread at a
// time (the start-up thread, then the messaging callback thread); no locks.
//
// Outward calls go through tables the process installs: the queue transport (server/queue) for
// everything sent, the input glue (server/repl/repl_glue.h) for row and transaction events, and
// the output hooks (same header) for what the replication server offers.
//
// Settings, [repl], read by repl_startup:
//   mode      required  "master", "root", "inter" or "client" (exact); missing: exit code 13
//   children  required  address of this node's child data servers (at most 63 characters; may
//                       be empty); missing: exit code 13
//   priority  4         priority of the messages the engine builds (low 8 bits)
//
// The record layer is server/repl/repli.h, the table access and master-mode operations
// server/repl/repl_access.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/msg.h"
#include "common/result.h"
#include "schema/schema.h"
#include "server/cache/ctbl.h"

// Tables the engine holds at most.
inline constexpr uint32_t REPL_MAX_TABLES = 64;

// Transaction flags.
inline constexpr uint32_t REPL_TBL = 1;
inline constexpr uint32_t REPL_QUEUE = 2;
inline constexpr uint32_t REPL_TBL_QUEUE = REPL_TBL | REPL_QUEUE;

// Client states; their texts are stored in the registry item "repl"/"state".
enum repl_client_state : uint32_t {
    REPL_OFFLINE = 0,
    REPL_ERROR = 1,
    REPL_REPLICATING = 2,
    REPL_ONLINE = 3,
    REPL_STARTED = 4,
    REPL_COMPLETED = 5,
};
// "offline" ... "completed", "unknown" for any other value.
const char* repl_client_state_text(uint32_t state);

// Input states.
inline constexpr uint32_t REPLINPUT_CREATED = 0;
inline constexpr uint32_t REPLINPUT_TO_REQUEST = 1;
inline constexpr uint32_t REPLINPUT_RECEIVING = 2;
inline constexpr uint32_t REPLINPUT_COMPLETE = 3;

// A table's replication input (client role only). Made and destroyed by the input glue; the
// engine keeps crc equal to the table's checksum: the wrapping sum of rec_hash over its live
// rows plus id + rev of each deletion marker.
struct REPLINPUT {
    std::string name;
    uint32_t state = REPLINPUT_CREATED;
    uint32_t crc = 0;
    uint32_t saved_crc = 0;  // crc at the begin of the TBL transaction
    void* entry = nullptr;   // the glue's: the table's online entry
    int unknown_on_server = 0;  // the server answered REPLC_UNKNOWN_INPUT in this replication
    uint32_t dropped_rev = 0;   // the highest revision of a live change dropped while replicating
    uint32_t asked_rev = 0;  // the next revision the latest request asked for; 0: not asked by it
    uint32_t asked_seq = 0;  // the number of the latest request that asked for the input
};

// One output of a table: what the replication server offers under name to its clients. Made by
// the output hooks (server/repl/repl_glue.h) when the table opens with the server role; the engine
// keeps crc like an input's checksum (rows' hashes plus id + rev of each marker).
struct REPLOUTPUT {
    std::string name;
    uint32_t crc = 0;
    uint32_t saved_crc = 0;  // crc at the begin of the TBL transaction
    void* data = nullptr;    // the hooks'
};

// The companion table's descriptor: ReplDeleted's under the name "<table>_repl".
struct repl_marker_desc {
    std::string name;
    table_desc desc;
};

// One replicated table, owned by the engine from repl_open_table to repl_close_table.
struct REPLTBL {
    const table_desc* desc = nullptr;  // not owned
    CTBL* table = nullptr;
    std::unique_ptr<uint8_t[]> rec1;  // work records of desc->rec_size bytes
    std::unique_ptr<uint8_t[]> rec2;
    std::unique_ptr<uint8_t[]> scratch;  // the record layer's own copy of a stored row
    std::unique_ptr<repl_marker_desc> marker_desc;
    CTBL* markers = nullptr;  // the companion table of deletion markers
    int32_t last_index = 0;   // number of indexes - 1
    uint32_t user_word = 0;
    int initialised = 0, saved_initialised = 0;
    uint32_t nextID = 0, saved_nextID = 0;
    uint32_t nextRev = 0, saved_nextRev = 0;           // on a client: the next revision expected
    std::unique_ptr<REPLINPUT> input;                  // client role only, made by the input glue
    std::vector<std::unique_ptr<REPLOUTPUT>> outputs;  // server role only, made by the hooks
};

// Answers non-zero when the message's sender (its origin when it has one) is in group.
using repl_privilege_fn = int (*)(const char* group, const COREMSG* msg);

// What the caller hands to repl_startup: the service passes {0, its check, 79, 80, 0}, batch
// mode {1, null, 79, 80, its "life" switch}.
struct repl_config {
    uint32_t batch;               // passed to ctbl_startup
    repl_privilege_fn privilege;  // may be null: every check passes
    uint32_t prev_version;
    uint32_t cur_version;
    uint32_t life;  // 0: read from the registry
};

// Whether repl_startup starts the out-queue (not in batch mode).
enum class repl_tables : int { with_queue = 0, only = 1 };

// Starts the cache, reads the roles, starts the replication client and server by the roles, the
// out-queue (unless tables only) and the input glue. 0; ERR_INVALID_PARAM for a mode other than
// the four ("repl_startup: incorrect mode '%s'\n"); the client's or server's start failure. A
// failed cache or out-queue start and a missing [repl] mode or children log "Error in %s(%d)"
// and end the process with exit code 13.
[[nodiscard]] core_result repl_startup(const repl_config* config, repl_tables tables);
// Stops the glue, the out-queue, the client and the cache. Every table must be closed.
void repl_cleanup();

// Creates the table and its companion (and ReplReg on the first call) in the store.
[[nodiscard]] core_result repl_construct_table(const table_desc* desc);
// Opens the table and its companion (and ReplReg with the first table) and appends it to the
// table list; with the client role the glue gives it an input. *out is the object, or null on
// failure (ERR_TOO_MANY past REPL_MAX_TABLES, or the cache's code; nothing stays open).
[[nodiscard]] core_result repl_open_table(REPLTBL** out, const table_desc* desc);
// Inside a TBL transaction (else ERR_TRANS_NOT_STARTED): loads the table and its companion into
// the cache (ReplReg, the version and the life number with the first table) and computes nextID,
// nextRev and the input's checksum from the rows and markers.
[[nodiscard]] core_result repl_init_table(REPLTBL* t);
// Inside a TBL transaction (else ERR_TRANS_NOT_STARTED): releases the table and its companion.
[[nodiscard]] core_result repl_deinit_table(REPLTBL* t);
// Outside a TBL transaction (else ERR_TRANS_IN_PROGRESS, nothing closed): closes the table and
// its companion, lets the glue destroy the input and frees the object; closes ReplReg with the
// last table. Null: 0.
[[nodiscard]] core_result repl_close_table(REPLTBL* t);

// The export and import file (server/cache/impex.h) over the open tables, called inside a TBL
// transaction. tables: null or "" for every table, else the list impex.h reads. repl_import
// imports path with flags, then stores the current database version in the registry item
// "repl"/"cur_ver" and, when the life number is not 0, the life number in "repl"/"life" (each
// logged "repl: after import - setting ... to %d"); the first failure, of the import or of a
// registry write. repl_export writes the file and changes no registry item.
[[nodiscard]] core_result repl_import(const char* path, const char* tables, const char* flags);
[[nodiscard]] core_result repl_export(const char* path, const char* tables);

// Routes a core message: 0x8100-0x81FF to the replication server (1 for REPLS_START, else 0),
// 0x8200-0x82FF to the replication client (its answer), the connection and login notices to
// the client (0). 1 means taken; 0 sends the message on to the service's own handler.
int repl_on_message(COREMSG* msg);
// The service's timer, about once a second: the replication client's request time-out.
void repl_on_timer();
// Hands msg to the out-queue: inside a QUEUE transaction its texts and body move into the queue,
// outside it is sent at once. A failure is noted as the transaction's first error and returned.
// The caller frees msg afterwards.
[[nodiscard]] core_result repl_send_msg(COREMSG* msg);
// Whether another process on the network serves address now: 1 yes, 0 no, -1 when it cannot be
// told. The process installs its messaging library's check (which may wait up to a heartbeat
// interval for an answer); without one every call gives -1. Install before repl_startup.
using repl_presence_fn = int (*)(const char* address);
void repl_install_presence(repl_presence_fn held);
int repl_address_held(const char* address);
// 1 without a privilege check; else 1 only when the message's sender address is in group and,
// when the message claims an origin, that origin too.
int repl_check_privilege(const char* group, const COREMSG* msg);

// Engine state.
int repl_is_master();
int repl_is_root();
int repl_is_server();
int repl_is_client();
const char* repl_mode();      // the [repl] mode word as read
const char* repl_children();  // the [repl] children address
uint8_t repl_priority();
uint32_t repl_client_state();
uint32_t repl_prev_ver();
uint32_t repl_cur_ver();
uint32_t repl_life();
void repl_set_life(uint32_t life);
int repl_in_tbl_trans();
int repl_in_queue_trans();
core_result repl_first_error();
// The open tables in opening order.
uint32_t repl_table_count();
REPLTBL* repl_table_at(uint32_t i);
// Per table.
const table_desc* repl_table_desc(const REPLTBL* t);
uint32_t repl_rec_size(const REPLTBL* t);
uint32_t repl_next_id(const REPLTBL* t);
uint32_t repl_next_rev(const REPLTBL* t);
uint32_t repl_get_user_word(const REPLTBL* t);
void repl_set_user_word(REPLTBL* t, uint32_t word);

// The transaction frame. A nested begin, a commit or rollback of a transaction that is not open,
// a commit after a noted error, and a failed begin, commit or rollback of the cache log their
// error line and end the process with exit code 13, leaving the store at its last committed state.
// A message the network refuses at the commit is logged and lost (its receiver asks again); the
// commit goes on. A rollback restores every table's nextID, nextRev, input checksum and
// initialised mark and the life number to their values at the begin.
void repl_begintrans(uint32_t flags);
void repl_commit(uint32_t flags);
void repl_rollback(uint32_t flags);
// A group of TBL transactions that the store makes durable together at repl_group_commit
// (store/tbl.h): a crash leaves all or none of them. Only while every open table writes the store
// at its commit (cache modes 2 and 3), so that a rolled back transaction has nothing in the store
// to undo; otherwise both are no-ops. Call both outside a TBL transaction. A failure of either,
// and a group that the store lost on the way (the rollback or commit that met it fails, above),
// ends the process with exit code 13: the next start goes on from the store's last commit.
void repl_group_begin();
void repl_group_commit();
// Ends a group none of whose transactions committed (they were rolled back): it holds nothing, so
// a store that lost it on the way (a database gone meanwhile, which the store reconnects) costs
// nothing and the caller goes on. A no-op without a group; call it outside a TBL transaction.
void repl_group_abandon();
// The QUEUE transaction alone, without the TBL state's checks.
void grnt_repl_begintrans_queue();
void grnt_repl_commit_queue();
void grnt_repl_rollback_queue();

// Records code as the transaction's first error when none is recorded yet, else logs "there were
// already errors in current transaction; this error skipped" with it. Returns code; 0 is not
// recorded.
core_result repl_note_error(core_result code);
// Reads the next message of the out-queue's local lists (grnt_get); a failure other than
// ERR_TIMEOUT is noted.
[[nodiscard]] core_result repl_receive(COREMSG* msg);
