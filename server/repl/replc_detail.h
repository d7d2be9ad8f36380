// Internals of the replication client shared by its three files: replc.cc (start, states and
// requests), replc_apply.cc (the server's answers for one input, the revision rules, composite
// and packed answers) and replc_online.cc (live changes, postponed messages, notifications and
// alerts). Same thread rule as the engine; only the postponed list has a lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "common/msg.h"
#include "common/msg_holder.h"
#include "common/result.h"
#include "server/repl/repl.h"
#include "server/repl/repl_proto.h"

// Transaction modes of [repl] client_trans_mode.
inline constexpr uint32_t REPLC_MODE_A = 1;  // one transaction per message
inline constexpr uint32_t REPLC_MODE_B = 2;  // one transaction over a whole replication

// The client's module state (one per process), reset by replc_startup.
struct replc_state {
    char server[64] = {};
    char notify[64] = {};
    uint32_t trans_mode = 0;
    int long_trans = 0;         // mode B: the transaction over the replication is open
    uint32_t retry = 0;         // request cycles since the last start; the stage number
    int restart_needed = 0;     // live changes were lost while replicating
    int lost_unknown = 0;       // ... and the revision of one of them is not known
    int error_stop = 0;         // set by the state error, never cleared
    int crc_alert_sent = 0;     // cleared at every connection notice
    uint32_t rev_alert_count = 0;
    int use_inputs_order = 0;
    int inputs_ordered = 0;
    REPLTBL* ordered[REPL_MAX_TABLES] = {};  // orderedReplStates
    char loggedin_name[256] = {};
    int handlecrcerror = 0;
    int notifycrcerror = 1;
    int notifybigreverror = 1;
    // [repl] request_timeout: timer calls (about seconds) without an answer from the server
    // after which a replication under way sends its request again; 0: never.
    uint32_t request_timeout = 30;
    uint32_t quiet = 0;  // timer calls since the last request or answer
    // Timer calls of silence after which the request is sent again: 1 after a connection or a
    // catch-up (the server's address may not be back yet), doubling up to request_timeout; a
    // request that reaches the server (delivered) or the first answer sets it to request_timeout.
    uint32_t wait = 30;
    // The server is known to be on the network since the last connection notice or catch-up: an
    // answer came from it, or the messaging library found its address served. Until then each
    // request first asks the messaging library, and none goes out while the address is not
    // served (it would be lost).
    int reachable = 0;
    // The latest request went out while the server was reachable: it is answered unless lost on
    // the way, so it is not sent again before request_timeout, and a start order that would ask
    // for the same revisions before its answer begins sends nothing.
    int delivered = 0;
    // Requests and their answers. The server answers requests in the order it got them, each
    // answer ending with REPLC_CONTINUE_REPL (or REPLC_SERVER_BUSY). A request is sent again only
    // while no answer to it has begun (it asks for the same revisions), and a new request goes
    // out only when the answer before it ended: an answer that comes to a request already
    // replaced either carries rows the client holds by now (it makes no progress and its end is
    // dropped) or names inputs no longer asked for (dropped whole).
    uint32_t sent = 0;       // requests sent by this process; numbers REPLINPUT::asked_seq
    uint32_t out = 0;        // requests for the current revisions whose answers have not ended
    uint32_t stale = 0;      // requests for earlier revisions that may still be answered
    int answer_begun = 0;    // an answer came since the latest request was sent
    int completed = 0;       // an input asked for by the latest request completed since
    REPLTBL* skipping = nullptr;  // the input whose answer is being dropped, until its end
    // Once an answer's end is known before its rows are applied (a composite answer whose last
    // sub-message is REPLC_END_BLOCK, or REPLC_END_BLOCK itself), the next request goes out at
    // once, asking for that input from above the block's last revision (ahead_rev): the server
    // has sent that answer whole, so it still sees one request at a time. The answer's own
    // REPLC_CONTINUE_REPL then asks for nothing (early). When applying the block fails, the
    // answer to the request sent ahead is dropped whole (drop_ahead) and the next request asks
    // from the revisions the client holds.
    REPLTBL* ahead_t = nullptr;
    uint32_t ahead_rev = 0;
    int early = 0;
    int drop_ahead = 0;
    // A live change of an online input came with a revision above its next revision (changes
    // were lost on the way): the table whose input is to be requested again, noted by CheckRules,
    // and the catch-up that follows once no transaction is open.
    REPLTBL* gap = nullptr;
    int catch_up = 0;
    // Live changes.
    int accept_groups = 0;
    int group_open = 0;
    CoreMsg group;  // the REPLC_ONLINE being collected
    // The position in the engine's table list of the input found last: the answers of a request
    // name the same input one after another.
    uint32_t last_input_at = 0;
    // The unpacking buffer of packed answers: made on first use, only grows.
    std::vector<uint8_t> unpack;
};
extern replc_state g_replc;

// The sender named in log lines (repl_sender), "" when none.
const char* replc_sender(const COREMSG* msg);
// The subaddress, "" when none.
const char* replc_subaddress(const COREMSG* msg);

// Logs "replc: cannot process %s from %s/%s: %s" with the message's name, sender and
// subaddress and the formatted text: through log_error with code, or as a plain line when code
// is 0. Returns code.
core_result replc_report(const COREMSG* msg, core_result code, const char* format, ...);

// Replication client, start and states (replc.cc).
void replc_set_state(uint32_t state);
void replc_check_completion();
void RetryReplication();
// Mode B: a step of the long transaction failed with rc. When the database ended the transaction
// or did not store what the step wrote (ERR_TRANS_NOT_STARTED, ERR_TBL_DB), the transaction no
// longer holds what the server sent and must never commit: logs "replc: the long transaction
// lost what the server sent" and ends the process with exit code 13 (the next start replicates
// from what the database committed). Any other code returns.
void replc_check_long_trans(core_result rc);
// The end of the answer under way is known: sends the next request now when the answer moved
// the replication on (t and next_rev: the input of a block not applied yet and its next revision
// once it is; null and 0: everything is applied). False when nothing was sent.
bool replc_request_ahead(REPLTBL* t, uint32_t next_rev);
// Every input back to "to be requested".
void replc_request_every_input();
// After live changes of an online input were found missing (catch_up set): the client turns
// replicating and asks its server for those inputs from their next revisions, as after a lost
// request. Nothing while a transaction is open (the timer tries again) or when not online.
void replc_catch_up();

// The server's answers (replc_apply.cc).
using replc_handler = core_result (*)(COREMSG* msg, REPLTBL* t);
core_result BeginProc(COREMSG* msg, REPLTBL* t);
core_result RowProc(COREMSG* msg, REPLTBL* t);
core_result DeletedRowProc(COREMSG* msg, REPLTBL* t);
core_result DeleteRowSeqProc(COREMSG* msg, REPLTBL* t);
core_result SkippedProc(COREMSG* msg, REPLTBL* t);
core_result EndBlockProc(COREMSG* msg, REPLTBL* t);
core_result EndProc(COREMSG* msg, REPLTBL* t);
core_result UnknownInputProc(COREMSG* msg, REPLTBL* t);
// The handler of a code 0x8201-0x8207 or 0x8230; null for any other.
replc_handler replc_handler_of(uint16_t code);
// Failure: the handler's code, or ERR_NOT_FOUND for a message of no known input.
core_result replc_input_dispatch(COREMSG* msg, replc_handler handler);
// Reads the input name and finds its table: 0 with *t, or ERR_NOT_FOUND after the log line.
core_result replc_find_input(COREMSG* msg, REPLTBL** t);
void OnCompositeMsg(COREMSG* msg);
void OnCompressedMsg(COREMSG* msg);

// Where a record's id lives, as the revision rules found it.
enum class replc_place { none, live, marker };
struct replc_rules {
    uint32_t old_rev = 0;
    replc_place place = replc_place::none;
    int skipped = 0;
};
// The revision rules for one incoming record; moves the next revision on. A live record found
// is left in t->rec2.
core_result CheckRules(COREMSG* msg, REPLTBL* t, uint32_t id, uint32_t rev, replc_rules* out);

// Live changes, postponed messages, notifications and alerts (replc_online.cc).
// Null when the filter kept or dropped msg; else the message to dispatch (msg itself, which at
// REPLC_ONLINE_END has become the collected REPLC_ONLINE).
COREMSG* replc_online_filter(COREMSG* msg);
void replc_close_groups();  // stop accepting groups and discard an open one
void replc_accept_groups();
void OnOnlineMsg(COREMSG* msg);
core_result DoOnline(COREMSG* msg);
void replc_postponed_init();
void replc_postponed_cleanup();
void replc_postpone(COREMSG* msg);
void replc_postponed_drop();
void replc_postponed_use();
// Whether the answers applied so far hold every live change dropped while replicating (each
// input's next revision is above the revisions dropped for it): then nothing was lost.
bool replc_answers_hold_dropped();
// Forgets the dropped live changes (with restart needed cleared).
void replc_forget_dropped();
size_t replc_postponed_count();
void replc_notify(uint16_t code, const char* text);
void replc_notify_progress(uint32_t inputs, uint32_t not_complete);
void replc_notify_stage(const char* format, ...);
// Formats the text into at most 255 characters and hands LIBMSG_ALERT to the out-queue at once.
void replc_alert(uint8_t level, const char* format, ...);
