// The replication client's start, notices, states, requests and the server's answers that
// concern the whole replication (continue, busy, wrong version, wrong life).
#include "server/repl/replc.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/fmt.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"
#include "common/trace.h"
#include "server/queue/queue.h"
#include "server/repl/repl_detail.h"
#include "server/repl/replc_detail.h"
#include "server/repl/repli.h"

replc_state g_replc;

namespace {

int read_int(const char* section, const char* key, int def) {
    int value = def;
    (void)ini_get_int(&value, section, key, def);
    return value;
}

// Reads the "c" text at the start of a notice's body; "" for an empty body.
core_result notice_text(COREMSG* msg, const char** text) {
    msg_rewind(msg);
    *text = "";
    if (msg->length == 0) return CORE_OK;
    return msg_parse(msg, "c", text);
}

// Mode B: the long transaction is rolled back, and the store's group that held it ends.
void rollback_long_trans() {
    g_replc.long_trans = 0;
    repl_rollback(REPL_TBL_QUEUE);
    repl_group_abandon();
}

// Mode B: the long transaction is given up (its rows are rolled back), so every input must be
// requested again.
void drop_long_trans(const char* why) {
    if (!g_replc.long_trans) return;
    log_printf("replc: rolling back the long transaction (%s)\n", why);
    rollback_long_trans();
    replc_request_every_input();
}

// Commits what is open of TBL and QUEUE; returns the flags it committed.
uint32_t commit_open() {
    const uint32_t flags =
        (repl_in_tbl_trans() ? REPL_TBL : 0) | (repl_in_queue_trans() ? REPL_QUEUE : 0);
    if (flags) repl_commit(flags);
    return flags;
}

// Counts the inputs and those not complete.
void count_inputs(uint32_t* inputs, uint32_t* not_complete) {
    *inputs = *not_complete = 0;
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        const REPLTBL* t = repl_table_at(i);
        if (!t->input) continue;
        ++*inputs;
        if (t->input->state != REPLINPUT_COMPLETE) ++*not_complete;
    }
}

struct KeyList {
    std::vector<std::string> keys;
};
int collect_key(const char* key, const char*, void* context) {
    static_cast<KeyList*>(context)->keys.emplace_back(key);
    return 1;
}

// Builds orderedReplStates from the keys of [inputs] (once per process).
void order_inputs() {
    KeyList list;
    (void)ini_enum_section("inputs", collect_key, &list);
    const uint32_t n = repl_table_count();
    std::fill(std::begin(g_replc.ordered), std::end(g_replc.ordered), nullptr);
    for (uint32_t i = n; i-- > 0;) {
        REPLTBL* t = repl_table_at(i);
        int32_t pos = -1;
        if (t->input) {
            for (size_t k = 0; k < list.keys.size(); ++k) {
                if (list.keys[k] == t->input->name) {
                    pos = static_cast<int32_t>(k);
                    break;
                }
            }
        }
        if (pos < 0 || static_cast<uint32_t>(pos) >= n || g_replc.ordered[pos]) {
            pos = -1;
            for (uint32_t s = n; s-- > 0;) {
                if (!g_replc.ordered[s]) {
                    pos = static_cast<int32_t>(s);
                    break;
                }
            }
        }
        if (pos >= 0) g_replc.ordered[pos] = t;
    }
    g_replc.inputs_ordered = 1;
}

// Appends the input's sub-message to the request.
core_result add_request(COREMSG* request, REPLTBL* t) {
    uint32_t max_rev = 0, max_deleted = 0;
    core_result rc = repli_max_rev(t, &max_rev);
    if (rc == CORE_OK) rc = repli_max_deleted_rev(t, &max_deleted);
    if (rc != CORE_OK) return rc;
    const uint32_t held = std::max(max_rev, max_deleted);
    if (t->nextRev < held + 1) t->nextRev = held + 1;
    char deps[4096];
    rc = repli_get_table_item(deps, sizeof deps, t, "group_dependencies", "");
    if (rc == ERR_NOT_FOUND) rc = CORE_OK;
    if (rc != CORE_OK) return rc;
    XTRACE("replc: replicating input:%s; nextRev:%d; user_group_dependencies:'%s'",
           t->input->name.c_str(), t == g_replc.ahead_t ? g_replc.ahead_rev : t->nextRev, deps);
    const uint32_t ask =
        t == g_replc.ahead_t ? std::max(t->nextRev, g_replc.ahead_rev) : t->nextRev;
    t->input->asked_rev = ask;
    t->input->asked_seq = g_replc.sent;
    return repl_compose_start_input(request, {t->input->name.c_str(), ask, deps});
}

// The requests out are replaced by the next one, which asks for other revisions. An answer
// whose end was known early may never end now.
void replace_requests() {
    g_replc.stale += g_replc.out;
    g_replc.out = 0;
    g_replc.early = 0;
}

// Whether the request that would go out now asks for what the latest one asked for, which reached
// the server and whose answer has not begun: that answer is still to come, and a second request
// would have the whole block sent twice. Only while replicating: in another state the latest
// request was answered (a wrong version or life) or may be lost (offline).
bool repeats_delivered_request() {
    if (g_repl.client_state != REPL_REPLICATING || !g_replc.delivered || g_replc.out == 0 ||
        g_replc.answer_begun)
        return false;
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        const REPLTBL* t = repl_table_at(i);
        if (!t->input) continue;
        const uint32_t state = t->input->state;
        const bool requested = state == REPLINPUT_TO_REQUEST || state == REPLINPUT_RECEIVING;
        const uint32_t asked = t->input->asked_seq == g_replc.sent ? t->input->asked_rev : 0;
        if (requested ? asked == 0 || asked != t->nextRev : asked != 0) return false;
    }
    return true;
}

// Whether a request may reach the server now. Until the server is known to be on the network
// the messaging library is asked: while nobody serves the address a request would be lost, so
// none goes out and the timer asks again after 1, 2, 4 ... s.
bool server_may_get_requests() {
    if (g_replc.reachable) return true;
    const int held = repl_address_held(g_replc.server);
    if (held == 0) {
        log_printf("replc: server '%s' is not on the network; requesting once it is\n",
                   g_replc.server);
        return false;
    }
    g_replc.reachable = held == 1;
    return true;
}

// What REPLC_CONTINUE_REPL asks for: the next request, or a new replication after one that
// completed with lost live changes.
void continue_replication() {
    if (g_repl.client_state == REPL_COMPLETED) {
        XTRACE("replc: restarting replication");
        replc_forget_dropped();
        replc_request_every_input();
        replc_set_state(REPL_REPLICATING);
    }
    RetryReplication();
}

// Whether the answer that ends now moved the replication on: an input that the latest request
// asked for completed, or holds revisions beyond those it asked for. An answer to a request
// already replaced by a later one carries only what the client holds by now.
bool answer_progressed() {
    if (g_replc.completed) return true;
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        const REPLTBL* t = repl_table_at(i);
        if (t->input && t->input->asked_rev && t->nextRev > t->input->asked_rev) return true;
    }
    return false;
}

// The end of an answer (REPLC_CONTINUE_REPL): true when the next request follows it. The first
// answer that moves the replication on is taken; the requests still out for the same revisions
// are replaced by the next request. An answer that makes no progress while requests for earlier
// revisions, or further ones for these, are still to be answered is one of theirs: its end is
// dropped.
bool end_answer() {
    if (answer_progressed()) {
        g_replc.stale += g_replc.out > 0 ? g_replc.out - 1 : 0;
        g_replc.out = 0;
        return true;
    }
    if (g_replc.stale > 0 || g_replc.out > 1) {
        if (g_replc.stale > 0)
            --g_replc.stale;
        else
            --g_replc.out;
        log_printf("replc: an answer to a request already replaced ended; no request follows it\n");
        return false;
    }
    g_replc.out = 0;
    return true;
}

void OnContinueRepl() {
    XTRACE("REPLC_CONTINUE_REPL");
    if (g_replc.early) {  // the next request went out when this answer's end was known
        g_replc.early = 0;
        return;
    }
    if (g_replc.drop_ahead) {
        // The answer to the request sent ahead of a block that failed: dropped, and the next
        // request asks from the revisions the client holds.
        g_replc.drop_ahead = 0;
        g_replc.out = 0;
        continue_replication();
        return;
    }
    if (!end_answer()) return;
    if (g_repl.client_state == REPL_ONLINE) return;
    continue_replication();
}

// Answers of the server to a request (not live changes, not the parent's start order).
bool is_answer(uint16_t code) {
    return (code >= REPLC_BEGIN && code <= REPLC_DELETE_ROW_SEQ) ||
           (code >= REPLC_CONTINUE_REPL && code <= REPLC_SERVER_BUSY) ||
           (code >= REPLC_UNKNOWN_INPUT && code <= REPLC_WRONG_LIFE) ||
           code == REPLC_COMPOSITE_MSG || code == REPLC_COMPRESSED_MSG;
}

void OnServerBusy() {
    if (!g_repl.client) return;
    // The request sent after the wait replaces those still out for the same revisions (one of
    // them may be lost): an answer that one of them still gets is then a replaced request's.
    g_replc.stale += g_replc.out > 0 ? g_replc.out - 1 : 0;
    g_replc.out = 0;
    XTRACE("replc: server is busy, retrying replication later, after 1 sec");
    replc_notify(NOTIFY_STATUS, "Server is busy, retrying replication later");
    queue_send_now();  // the notification leaves before the wait, not with the retried request
    os_sleep(1000);
    RetryReplication();
}

void OnWrongVersion(COREMSG* msg) {
    if (!g_repl.client) return;
    uint32_t version = 0;
    const core_result rc = repl_parse_value(msg, &version);
    if (rc != CORE_OK) {
        log_error(rc, "cannot get correct_ver");
        version = 0xFFFFFFFF;
    }
    const int own = static_cast<int>(repl_cur_ver()), server = static_cast<int>(version);
    log_printf("incorrect client TBLCURVER %d (correct %d)\n", own, server);
    // The state error first: in mode B it rolls back the long transaction, whose QUEUE part
    // would otherwise take the notifications with it.
    replc_set_state(REPL_ERROR);
    char text[128];
    core_snprintf(text, sizeof text,
                  "Incorrect version of database structure: %d; server version: %d", own, server);
    replc_notify(NOTIFY_STATUS, text);
    core_snprintf(text, sizeof text,
                  "Incorrect version of database structure: %d;\nServer version: %d.\nPlease wait "
                  "for newer version of Data Server.",
                  own, server);
    replc_notify(NOTIFY_USER, text);
}

void OnWrongLife(COREMSG* msg) {
    if (!g_repl.client) return;
    uint32_t life = 0;
    core_result rc = repl_parse_value(msg, &life);
    if (rc != CORE_OK) {
        log_error(rc, "cannot get server_life");
        life = 0;
    }
    if (g_replc.out > 0) --g_replc.out;  // this answer ends its request; the one below is new
    if (rc == CORE_OK && life == repl_life()) {
        // The answer to a request sent before this life was taken over: the database was
        // already emptied for it, and the request sent then is being answered.
        log_printf("replc: life %d already synchronized, REPLC_WRONG_LIFE ignored\n", life);
        return;
    }
    log_printf("synchronizing life with server_life=%d\n", life);
    // The database is emptied anyway: what the long transaction holds is given up first, so the
    // clear runs in a transaction of its own.
    drop_long_trans("REPLC_WRONG_LIFE");
    char text[128];
    core_snprintf(text, sizeof text, "Synchronizing to server with different life %d", life);
    replc_notify(NOTIFY_STATUS, text);
    repl_begintrans(REPL_TBL);
    rc = repli_clear_database();
    if (rc == CORE_OK) rc = repli_set_int("repl", "life", life);
    if (rc != CORE_OK) {
        log_error(rc, "replc: cannot synchronize life");
        repl_rollback(REPL_TBL);
        return;
    }
    repl_set_life(life);
    repl_commit(REPL_TBL);
    // Every table is empty now: inputs completed earlier in this replication must come again.
    replc_request_every_input();
    RetryReplication();
}

// Handles one replication message for replc_on_message.
int dispatch(COREMSG* msg) {
    if (g_replc.error_stop) {
        log_printf("replc: ignoring message %s from %s/%s\n", replc_msg_name(msg->code).c_str(),
                   replc_sender(msg), replc_subaddress(msg));
        return 1;
    }
    msg_rewind(msg);
    if (!replc_online_filter(msg)) return 1;
    if (is_answer(msg->code)) {
        g_replc.quiet = 0;
        g_replc.wait = g_replc.request_timeout;
        g_replc.reachable = 1;
    }
    switch (msg->code) {
        case REPLC_ONLINE:
            OnOnlineMsg(msg);
            return 1;
        case REPLC_START_REPL:
            XTRACE("REPLC_START_REPL");
            replc_start_replication();
            return 1;
        case REPLC_CONTINUE_REPL:
            OnContinueRepl();
            return 1;
        case REPLC_SERVER_BUSY:
            OnServerBusy();
            return 1;
        case REPLC_WRONG_VERSION:
            OnWrongVersion(msg);
            return 1;
        case REPLC_WRONG_LIFE:
            OnWrongLife(msg);
            return 1;
        case REPLC_COMPOSITE_MSG:
            OnCompositeMsg(msg);
            return 1;
        case REPLC_COMPRESSED_MSG:
            OnCompressedMsg(msg);
            return 1;
        default:
            break;
    }
    const replc_handler handler = replc_handler_of(msg->code);
    if (!handler) return 0;
    if (replc_input_dispatch(msg, handler) == CORE_OK && msg->code == REPLC_END_BLOCK)
        (void)replc_request_ahead(nullptr, 0);
    return 1;
}

}  // namespace

const char* replc_sender(const COREMSG* msg) {
    const char* sender = repl_sender(msg);
    return sender ? sender : "";
}

const char* replc_subaddress(const COREMSG* msg) {
    return msg->subaddress ? msg->subaddress : "";
}

core_result replc_report(const COREMSG* msg, core_result code, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    core_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const repl_msg_name name = replc_msg_name(msg->code);
    if (code != CORE_OK) {
        log_error(code, "replc: cannot process %s from %s/%s: %s", name.c_str(), replc_sender(msg),
                  replc_subaddress(msg), text);
    } else {
        log_printf("replc: cannot process %s from %s/%s: %s\n", name.c_str(), replc_sender(msg),
                   replc_subaddress(msg), text);
    }
    return code;
}

core_result replc_startup() {
    g_replc = replc_state{};
    repli_read_required(g_replc.server, sizeof g_replc.server, "server");
    char mode[16];
    repli_read_required(mode, sizeof mode, "client_trans_mode");
    if (strcmp(mode, "A") == 0) {
        g_replc.trans_mode = REPLC_MODE_A;
    } else if (strcmp(mode, "B") == 0) {
        g_replc.trans_mode = REPLC_MODE_B;
    } else {
        log_printf("replc: incorrect client_trans_mode '%s'\n", mode);
        return ERR_INVALID_PARAM;
    }
    (void)ini_get_string(g_replc.notify, sizeof g_replc.notify, "repl", "notify", ".GUI");
    g_replc.use_inputs_order = read_int("repl", "use_inputs_order", 0);
    g_replc.handlecrcerror = read_int("replerror", "handlecrcerror", 0);
    g_replc.notifycrcerror = read_int("replerror", "notifycrcerror", 1);
    g_replc.notifybigreverror = read_int("replerror", "notifybigreverror", 1);
    g_replc.request_timeout =
        static_cast<uint32_t>(std::max(0, read_int("repl", "request_timeout", 30)));
    g_replc.wait = g_replc.request_timeout;
    replc_postponed_init();
    replc_set_state(REPL_OFFLINE);
    log_printf("replc: server address: '%s'; client trans mode: %s; notify: '%s'\n", g_replc.server,
               mode, g_replc.notify);
    return CORE_OK;
}

void replc_cleanup() {
    replc_postponed_cleanup();
    g_replc = replc_state{};
}

int replc_on_message(COREMSG* msg) {
    const int handled = dispatch(msg);
    replc_catch_up();
    return handled;
}

void replc_on_connected(COREMSG* msg) {
    if (!g_repl.client) return;
    g_replc.crc_alert_sent = 0;
    const char* name = nullptr;
    const core_result rc = notice_text(msg, &name);
    if (rc != CORE_OK) {
        replc_report(msg, rc, "cannot get connectedAs name");
        name = "*error*";
    }
    XTRACE("replc: connected to '%s'", name);
    // Requests sent before may have been lost with the connection, and the server may come back
    // to the network after this process.
    g_replc.reachable = 0;
    g_replc.delivered = 0;
    char parent[256];
    (void)ini_get_string(parent, sizeof parent, "repl", "parent", "");
    if (strcmp(name, parent) == 0 && read_int("repl", "start_repl_on_connect", 1) != 0) {
        g_replc.wait = 1;
        replc_start_replication();
    }
}

void replc_on_timer() {
    if (!g_repl.client || g_replc.error_stop || g_replc.request_timeout == 0) return;
    replc_catch_up();
    const uint32_t state = g_repl.client_state;
    if (state != REPL_REPLICATING && state != REPL_STARTED && state != REPL_COMPLETED) {
        g_replc.quiet = 0;
        return;
    }
    if (++g_replc.quiet < g_replc.wait) return;
    // Between messages only the long transaction may be open: never begin a second one.
    if (!g_replc.long_trans && (repl_in_tbl_trans() || repl_in_queue_trans())) return;
    log_printf("replc: no answer from server '%s' for %d s, requesting again\n", g_replc.server,
               g_replc.quiet);
    g_replc.wait = std::min(g_replc.wait * 2, g_replc.request_timeout);
    // A request whose answer has not begun is sent again as it was: the first of the two answers
    // is taken, the other one's end dropped. An answer that began and stopped is taken as lost
    // from there on: the request that follows asks from where it stopped and replaces it.
    if (g_replc.answer_begun) replace_requests();
    g_replc.early = 0;
    continue_replication();
}

void replc_on_disconnected(COREMSG*) {
    if (!g_repl.client) return;
    log_printf("replc_on_disconnected\n");
    replc_set_state(REPL_OFFLINE);
}

void replc_on_loggedin(COREMSG* msg) {
    if (!g_repl.client) return;
    const char* name = nullptr;
    core_result rc = notice_text(msg, &name);
    if (rc != CORE_OK) {
        replc_report(msg, rc, "cannot get loggedInAs name");
        name = "*cannot*parse*";
    }
    text_ncopy(g_replc.loggedin_name, name, sizeof g_replc.loggedin_name);
    XTRACE("replc: loggedin as '%s'", g_replc.loggedin_name);

    // A login may empty the database: the long transaction of a replication under way is given
    // up first, so the check runs in a transaction of its own.
    drop_long_trans("login notice");
    repl_begintrans(REPL_TBL);
    char last[256];
    (void)repli_get_item(last, sizeof last, "repl", "last_loggedin_as", "");
    rc = repli_set_item("repl", "last_loggedin_as", g_replc.loggedin_name);
    if (rc == CORE_OK && strcmp(last, g_replc.loggedin_name) != 0) {
        XTRACE("replc: last loggedin as '%s', clearing DB", last);
        rc = repli_clear_database();
        // Inputs already complete in a replication under way are empty now: they come again.
        if (rc == CORE_OK) replc_request_every_input();
    }
    if (rc != CORE_OK) {
        log_error(rc, "cannot clear DB for different user");
        repl_rollback(REPL_TBL);
        return;
    }
    repl_commit(REPL_TBL);
}

const char* replc_get_loggedin_name() {
    return g_replc.loggedin_name;
}

int replc_in_long_trans() {
    return g_replc.long_trans;
}

void replc_request_every_input() {
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        REPLTBL* t = repl_table_at(i);
        if (t->input) t->input->state = REPLINPUT_TO_REQUEST;
    }
}

void replc_catch_up() {
    if (!g_replc.catch_up || repl_in_tbl_trans() || repl_in_queue_trans()) return;
    g_replc.catch_up = 0;
    if (g_repl.client_state != REPL_ONLINE) return;  // a new start asks for every input anyway
    log_printf("replc: requesting the inputs with missing live changes again\n");
    g_replc.retry = 0;
    g_replc.wait = 1;
    g_replc.reachable = 0;
    replace_requests();
    replc_set_state(REPL_REPLICATING);
    RetryReplication();
}

void replc_start_replication() {
    if (!g_repl.client) {
        log_printf("replc: cannot start replication - not client\n");
        return;
    }
    if (g_repl.client_state == REPL_STARTED && !g_repl.root) {
        XTRACE("replc: warning: replication already in progress");
        replc_postponed_drop();
    }
    g_replc.catch_up = 0;
    replc_request_every_input();
    if (repeats_delivered_request()) {
        // A start order while the request it would send is on its way (the node that orders it
        // came online after refusing an earlier request, and the retry reached it).
        log_printf("replc: the request for these revisions is still to be answered; none sent\n");
        replc_set_state(REPL_REPLICATING);
        return;
    }
    g_replc.retry = 0;
    replace_requests();
    replc_set_state(REPL_REPLICATING);
    RetryReplication();
}

void RetryReplication() {
    if (!server_may_get_requests()) {
        g_replc.quiet = 0;
        return;
    }
    const bool own = g_replc.trans_mode == REPLC_MODE_A || !g_replc.long_trans;
    if (own) repl_begintrans(REPL_TBL_QUEUE);
    ++g_replc.retry;
    g_replc.quiet = 0;
    XTRACE("replc: retrying replication:%d >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>", g_replc.retry);

    CoreMsg request(REPLS_START, repl_priority());
    ++g_replc.sent;
    core_result rc = request.set_address(g_replc.server);
    if (rc == CORE_OK)
        rc = repl_compose_start_head(request.get(), {repl_cur_ver(), repl_life(), g_replc.retry});
    if (g_replc.use_inputs_order && !g_replc.inputs_ordered) order_inputs();
    const uint32_t n = repl_table_count();
    uint32_t inputs = 0, requested = 0;
    for (uint32_t i = 0; rc == CORE_OK && i < n; ++i) {
        REPLTBL* t = g_replc.use_inputs_order ? g_replc.ordered[i] : repl_table_at(i);
        if (!t || !t->input) continue;
        ++inputs;
        const uint32_t state = t->input->state;
        t->input->asked_rev = 0;
        if (state != REPLINPUT_TO_REQUEST && state != REPLINPUT_RECEIVING) continue;
        ++requested;
        rc = add_request(request.get(), t);
    }
    if (rc == CORE_OK && requested) {
        rc = repl_send_msg(request.get());
        if (rc == CORE_OK) {
            ++g_replc.out;
            g_replc.delivered = g_replc.reachable;
            if (g_replc.delivered) g_replc.wait = g_replc.request_timeout;
            g_replc.drop_ahead = 0;
            g_replc.answer_begun = 0;
            g_replc.completed = 0;
        }
        replc_notify_progress(inputs, requested);
        replc_notify_stage("waiting for data from server...");
    }
    if (rc != CORE_OK) {
        g_replc.delivered = 0;
        log_error(rc, "replc: RetryReplication cannot start replication");
        if (own)
            repl_rollback(REPL_TBL_QUEUE);
        else
            replc_check_long_trans(rc);
        return;
    }
    if (own) {
        repl_commit(REPL_TBL_QUEUE);
    } else {
        repl_commit(REPL_QUEUE);
        repl_begintrans(REPL_QUEUE);
    }
    if (requested) XTRACE("replc: waiting for data from server <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
}

bool replc_request_ahead(REPLTBL* t, uint32_t next_rev) {
    const uint32_t state = g_repl.client_state;
    if (g_replc.early || g_replc.drop_ahead || g_replc.skipping || g_replc.out == 0 ||
        (state != REPL_REPLICATING && state != REPL_STARTED))
        return false;
    // A block of an input the latest request did not ask for comes from a replaced request.
    if (t ? !t->input->asked_rev || next_rev <= t->input->asked_rev : !answer_progressed())
        return false;
    g_replc.stale += g_replc.out - 1;
    g_replc.out = 0;
    g_replc.early = 1;
    g_replc.ahead_t = t;
    g_replc.ahead_rev = next_rev;
    RetryReplication();
    g_replc.ahead_t = nullptr;
    g_replc.ahead_rev = 0;
    if (g_replc.out == 0) g_replc.early = 0;  // nothing went out: the answer's end asks again
    return g_replc.early != 0;
}

void replc_check_long_trans(core_result rc) {
    if (rc != ERR_TRANS_NOT_STARTED && rc != ERR_TBL_DB) return;
    // Going on would only ask the server again and again.
    log_printf("replc: the long transaction lost what the server sent\n");
    fatal_stop("the long transaction lost what the server sent");
}

void replc_check_completion() {
    uint32_t inputs = 0, not_complete = 0;
    count_inputs(&inputs, &not_complete);
    replc_notify_progress(inputs, not_complete);
    if (not_complete) return;
    // Live changes dropped while replicating are lost only when the answers do not hold them: the
    // server's answer to the last request was made after every change that reached this client
    // before it.
    if (g_replc.restart_needed && replc_answers_hold_dropped()) {
        log_printf("replc: the server's answers hold every live change dropped meanwhile\n");
        replc_forget_dropped();
    }
    if (g_replc.restart_needed) {
        replc_set_state(REPL_COMPLETED);
    } else {
        replc_notify(NOTIFY_STATUS, "Replication completed");
        replc_set_state(REPL_ONLINE);
    }
}

void replc_set_state(uint32_t state) {
    const uint32_t before = g_repl.client_state;
    switch (state) {
        case REPL_OFFLINE:
        case REPL_ERROR:
            if (g_replc.long_trans) rollback_long_trans();
            replc_postponed_drop();
            replc_close_groups();
            if (state == REPL_ERROR) g_replc.error_stop = 1;
            break;
        case REPL_REPLICATING:
            replc_accept_groups();
            break;
        case REPL_ONLINE: {
            // Mode B: the long transaction ends here, and then the store's group that held it,
            // whose commit makes its rows durable. Otherwise the transaction of the message being
            // handled (mode A, or mode B when the long transaction was not open) is committed and
            // begun again afterwards, for the dispatch to commit.
            const bool was_long = g_replc.long_trans;
            g_replc.long_trans = 0;
            const uint32_t committed = commit_open();
            if (was_long) repl_group_commit();
            if (before != REPL_ONLINE && repl_children()[0]) {
                CoreMsg order(REPLC_START_REPL, repl_priority());
                core_result rc = order.set_address(repl_children());
                if (rc == CORE_OK) rc = repl_send_msg(order.get());
                if (rc != CORE_OK) log_error(rc, "replc: cannot order the children to replicate");
            }
            replc_postponed_use();
            if (committed && !was_long) repl_begintrans(REPL_TBL_QUEUE);
            break;
        }
        default:
            break;
    }
    if (state == before) {
        log_printf("replc warning: client mode re-set to %s\n", repl_client_state_text(state));
        return;
    }
    g_repl.client_state = state;
    log_printf("replc: client mode set to %s\n", repl_client_state_text(state));
    const bool own = !repl_in_tbl_trans();
    if (own) repl_begintrans(REPL_TBL);
    const core_result rc = repli_set_item("repl", "state", repl_client_state_text(state));
    if (!own) return;
    if (rc == CORE_OK) {
        repl_commit(REPL_TBL);
    } else {
        log_error(rc, "replc: cannot store client mode");
        repl_rollback(REPL_TBL);
    }
}
