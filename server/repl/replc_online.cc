// The replication client's live changes: the sender's privilege, grouped changes, one compound
// applied in one transaction under the base-revision and base-checksum rules, the postponed list
// of compounds that came while the client was not ready, and the notifications and alerts.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/fmt.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/trace.h"
#include "server/queue/queue.h"
#include "server/repl/repl_detail.h"
#include "server/repl/replc_detail.h"
#include "server/repl/repli.h"

namespace {

constexpr int32_t IDX_ID = 0;
// Caps the configured count in replc_postponed_init: a setting of 500 gives a limit of 100. It
// does not cap the list itself, which may grow past the limit with compounds that no answer holds.
constexpr uint32_t kPostponedMax = 100;
// Bytes of the old record that check_base_crc writes to the log at most; a shorter record is
// dumped whole.
constexpr uint32_t kDumpMax = 64;
// The bodies the postponed list keeps beyond postponed_msg_max_count, because no answer holds
// them, at most: past it the list is dropped and the replication runs again.
constexpr size_t kPostponedMaxBytes = size_t{64} << 20;

// The postponed list: REPLC_ONLINE compounds in arrival order, owned by the list, each with the
// number of requests sent before it came. Its lock is held across the whole replay, and taken by
// the clean-up on the main thread.
struct Kept {
    CoreMsg msg;
    // Compared with REPLINPUT::asked_seq. A compound that came after request 3 has seq 3: an input
    // asked for by request 4 holds its change, one last asked for by request 3 does not.
    uint32_t seq;
};
struct Postponed {
    std::mutex lock;
    std::deque<Kept> list;
    // 0 does not switch postponing off: each compound then counts as beyond the limit, and is kept
    // until kPostponedMaxBytes is reached.
    uint32_t limit = 20;
    // The sum of msg->length over the list. It has to change together with each push, pop and
    // clear, or the byte limit in replc_postpone is checked against a wrong total.
    size_t bytes = 0;  // of the kept bodies
};
Postponed g_postponed;

const char* input_name(const REPLTBL* t) {
    return t->input->name.c_str();
}

// Handles a change or group end that came with no group open. While a non-root client is started
// or replicating, the loss marks the replication to run again, and since the revision is not read
// here, lost_unknown keeps replc_answers_hold_dropped from calling the loss harmless. In other
// states it only logs. It takes the postponed lock through replc_postponed_drop, so a caller must
// not hold that lock.
void lost(const COREMSG* msg) {
    const uint32_t state = repl_client_state();
    if ((state == REPL_REPLICATING || state == REPL_STARTED) && !repl_is_root()) {
        g_replc.restart_needed = 1;
        g_replc.lost_unknown = 1;
        replc_postponed_drop();
        log_printf(
            "replc warning: online message 0x%04X from '%s/%s' is lost, replication will be "
            "restarted\n",
            msg->code, replc_sender(msg), replc_subaddress(msg));
    } else {
        log_printf("replc warning: online message 0x%04X from '%s/%s' is lost\n", msg->code,
                   replc_sender(msg), replc_subaddress(msg));
    }
}

// The input and revision of one live change (a sub-message of REPLC_ONLINE): 0 with *t null for
// an input this client does not know.
core_result change_revision(COREMSG* sub, REPLTBL** t, uint32_t* rev) {
    *t = nullptr;
    // Reading the input name moves the read position. An added record is parsed from right behind
    // the name, while the other codes are rewound because their parsers start at the beginning of
    // the message.
    core_result rc = replc_find_input(sub, t);
    if (rc == ERR_NOT_FOUND) {
        *t = nullptr;
        return CORE_OK;
    }
    if (rc != CORE_OK) return rc;
    switch (sub->code) {
        case REPLC_ONLINE_ADD:
            // Uses t->rec1 as scratch space, so a walk over a compound must not run while a
            // handler still needs the record it parsed there.
            rc = (*t)->desc->rec_parse((*t)->rec1.get(), sub);
            if (rc == CORE_OK) *rev = rec_rev((*t)->rec1.get());
            return rc;
        case REPLC_ONLINE_UPDATE:
        case REPLC_ONLINE_DELETE_EMPTY: {
            msg_rewind(sub);
            repl_online_change body{};
            rc = repl_parse_online_change(sub, &body);
            *rev = body.new_rev;
            return rc;
        }
        case REPLC_ONLINE_DELETE:
        case REPLC_ONLINE_SKIPPED: {
            msg_rewind(sub);
            repl_online_rev body{};
            rc = repl_parse_online_rev(sub, &body);
            *rev = body.rev;
            return rc;
        }
        default:
            return ERR_INVALID_PARAM;
    }
}

// Walks the live changes of a compound: visit(t, rev) for each one (t null for an input this
// client does not know) until it returns false. False when a change cannot be read.
template <class Visit>
bool each_change(COREMSG* compound, Visit visit) {
    // Rewound before the walk and again after it, so the same compound can be walked several times
    // and still be applied later.
    msg_rewind(compound);
    CoreMsg sub;
    bool read = true;
    for (;;) {
        core_result rc = msg_compound_get(compound, sub.get());
        if (rc == ERR_NOT_FOUND) break;
        REPLTBL* t = nullptr;
        uint32_t rev = 0;
        if (rc == CORE_OK) rc = change_revision(sub.get(), &t, &rev);
        if (rc != CORE_OK) {
            read = false;
            break;
        }
        // A visitor that stops early does not make the result false: the result tells only whether
        // the changes reached so far could be read.
        if (!visit(t, rev)) break;
    }
    msg_rewind(compound);
    return read;
}

// Notes the revisions of a compound dropped while replicating: the replication's answers may
// hold them still. One that cannot be read makes the loss unknown.
void note_dropped(COREMSG* compound) {
    // Keeps the highest revision per input: dropped revisions 12, 15 and 14 leave 15, and the
    // answers hold them all once the input's next revision is 16 or more. Changes of unknown
    // inputs leave no trace.
    const bool read = each_change(compound, [](REPLTBL* t, uint32_t rev) {
        if (t != nullptr) t->input->dropped_rev = std::max(t->input->dropped_rev, rev);
        return true;
    });
    if (!read) g_replc.lost_unknown = 1;
}

// Whether the answers hold a postponed compound: every input it changes was asked for by a request
// sent after it came (the server made that answer after the change), so the replication brings
// the change itself. An input this client does not know counts as held.
bool held_by_answers(Kept& kept) {
    bool held = true;
    const bool read = each_change(kept.msg.get(), [&](REPLTBL* t, uint32_t) {
        // Returning held ends the walk at the first input that was not asked for again, since one
        // such input is enough to keep the compound.
        held = t == nullptr || t->input->asked_seq > kept.seq;
        return held;
    });
    // A compound that cannot be read counts as not held, so it is not dropped to make room on the
    // strength of a partial walk.
    return read && held;
}

// The base-revision rules of a live change.
core_result CheckRulesBaseRev(COREMSG* msg, REPLTBL* t, uint32_t id, uint32_t base, uint32_t rev,
                              replc_rules* rules, bool must_exist) {
    *rules = replc_rules{};
    if (!repl_valid_number(base))
        return replc_report(msg, ERR_INVALID_PARAM, "incorrect baseRev=%d", base);
    // A change has to raise the revision: base 7 with revision 8 passes, base 7 with revision 7 is
    // refused before CheckRules can move the next revision on.
    if (base >= rev)
        return replc_report(msg, ERR_INVALID_PARAM,
                            "incorrect message from server: baseRev=%d >= rev=%d", base, rev);
    const core_result rc = CheckRules(msg, t, id, rev, rules);
    // A skipped change returns 0 here, so each handler has to test rules->skipped as well as the
    // code before it writes anything.
    if (rc != CORE_OK || rules->skipped) return rc;
    // Only an update sets must_exist, because its message carries just the changed columns and
    // needs an old record to apply them to. Deletions and skipped revisions may name an id the
    // client does not hold.
    if (must_exist && rules->place == replc_place::none)
        return replc_report(msg, ERR_INVALID_PARAM, "nothing to modify: baseRev=%d; rev=%d", base,
                            rev);
    // The change was made on top of revision base, so a live record must stand at exactly that
    // one: a record at revision 9 refuses a change with base 8.
    if (rules->place == replc_place::live && rules->old_rev != base)
        return replc_report(msg, ERR_INVALID_PARAM,
                            "modifications not applicable: oldRev=%d; baseRev=%d; rev=%d",
                            rules->old_rev, base, rev);
    return CORE_OK;
}

// The base checksum against the live record found by the rules (t->rec2).
core_result check_base_crc(COREMSG* msg, REPLTBL* t, uint32_t base_crc) {
    const uint32_t old_crc = t->desc->rec_hash(t->rec2.get());
    if (old_crc == base_crc) return CORE_OK;
    replc_report(msg, CORE_OK, "incorrect CRC: oldCRC:0x%08X, baseCRC:0x%08X", old_crc, base_crc);
    log_printf("old record dump: '%#.*Z'\n", static_cast<int>(std::min(t->desc->rec_size, kDumpMax)),
               t->rec2.get());
    // The log lines above come with each mismatch, the alert once per connection, since the flag
    // is cleared only at a connection notice.
    if (g_replc.notifycrcerror == 1 && !g_replc.crc_alert_sent) {
        replc_alert(255, "incorrect CRC for input %s in OnlineUpdateProc: oldCRC:0x%08X, baseCRC:0x%08X",
                    input_name(t), old_crc, base_crc);
        g_replc.crc_alert_sent = 1;
    }
    // With handlecrcerror 0 a mismatch is only reported and the change is applied to the differing
    // record. Any other value makes the compound fail and roll back.
    return g_replc.handlecrcerror != 0 ? ERR_REPLC_DB_STATE : CORE_OK;
}

// There is no rewind here, unlike in the other handlers: replc_find_input has just read the input
// name, and the record's columns follow it.
core_result OnlineAddProc(COREMSG* msg, REPLTBL* t) {
    void* rec = t->rec1.get();
    core_result rc = t->desc->rec_parse(rec, msg);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot convert msg to struct");
    XTRACE("REPLC_ONLINE_ADD: input:%s; id:%d; rev:%d", input_name(t), rec_id(rec), rec_rev(rec));
    replc_rules rules;
    rc = CheckRules(msg, t, rec_id(rec), rec_rev(rec), &rules);
    if (rc != CORE_OK || rules.skipped) return rc;
    // Only a live record stands in the way. An id found as a marker may be added again, and
    // repli_add_rec is given the new record.
    if (rules.place == replc_place::live)
        return replc_report(msg, ERR_INVALID_PARAM, "adding of existing record");
    return repli_add_rec(t, rec);
}

// Builds the new record in t->rec1 from the live one in t->rec2 and the changed columns in the
// message, after the revision and the checksum of the old record were compared with those the
// change was based on.
core_result OnlineUpdateProc(COREMSG* msg, REPLTBL* t) {
    msg_rewind(msg);
    repl_online_change body{};
    core_result rc = repl_parse_online_change(msg, &body);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get id, baseRev, baseCRC, rev");
    const uint32_t id = body.id, base = body.base_rev, base_crc = body.base_crc, rev = body.new_rev;
    XTRACE("REPLC_ONLINE_UPDATE: input:%s; id:%d; baseRev:%d; baseCRC:0x%08X; rev:%d",
           input_name(t), id, base, base_crc, rev);
    replc_rules rules;
    rc = CheckRulesBaseRev(msg, t, id, base, rev, &rules, true);
    if (rc != CORE_OK || rules.skipped) return rc;
    rc = check_base_crc(msg, t, base_crc);
    if (rc != CORE_OK) return rc;
    void* rec = t->rec1.get();
    // Copying the whole old record first lets the columns that the message does not name keep
    // their values. Id and revision are set separately from the parsed body.
    memcpy(rec, t->rec2.get(), t->desc->rec_size);
    set_rec_id(rec, id);
    set_rec_rev(rec, rev);
    // Reads on from where repl_parse_online_change stopped, so nothing may rewind or read msg
    // between the two calls.
    rc = t->desc->rec_parse_diff(rec, t->rec2.get(), msg);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot apply the changed columns");
    return real_update_rec_ex(t, IDX_ID, t->rec2.get(), rec);
}

// A live record is deleted at the new revision. When none is found, the deletion is still
// registered under id and rev, so the tables record it although there was nothing to delete.
core_result OnlineDeleteProc(COREMSG* msg, REPLTBL* t) {
    msg_rewind(msg);
    repl_online_rev body{};
    core_result rc = repl_parse_online_rev(msg, &body);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get id, baseRev, rev");
    const uint32_t id = body.id, base = body.base_rev, rev = body.rev;
    XTRACE("REPLC_ONLINE_DELETE: input:%s; id:%d; baseRev:%d; rev:%d", input_name(t), id, base,
           rev);
    replc_rules rules;
    rc = CheckRulesBaseRev(msg, t, id, base, rev, &rules, false);
    if (rc != CORE_OK || rules.skipped) return rc;
    if (rules.place == replc_place::live) return repli_delete_rec(t, IDX_ID, t->rec2.get(), rev);
    return repli_register_deleted(t, id, rev);
}

// Writes no record: its effect is that CheckRules moves the input's next revision on, so that the
// following change is not taken for one with a gap before it.
core_result OnlineSkippedProc(COREMSG* msg, REPLTBL* t) {
    msg_rewind(msg);
    repl_online_rev body{};
    core_result rc = repl_parse_online_rev(msg, &body);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get id, baseRev, rev");
    const uint32_t id = body.id, base = body.base_rev, rev = body.rev;
    XTRACE("REPLC_ONLINE_SKIPPED: input:%s; id:%d; baseRev:%d; rev:%d", input_name(t), id, base,
           rev);
    replc_rules rules;
    // Base 0 bypasses the base-revision rules, so neither the order of base and rev nor the
    // revision of a live record is compared; the ordinary revision rules still apply.
    rc = base == 0 ? CheckRules(msg, t, id, rev, &rules)
                   : CheckRulesBaseRev(msg, t, id, base, rev, &rules, false);
    if (rc != CORE_OK || rules.skipped) return rc;
    // Finding a record or a marker under a skipped revision is logged but is no failure, so the
    // rest of the compound goes on.
    if (rules.place != replc_place::none)
        replc_report(msg, CORE_OK, "CheckRules: skipping real record: id=%d; oldRev=%d; baseRev=%d; rev=%d",
                     id, rules.old_rev, base, rev);
    return CORE_OK;
}

// Removes a live record with repli_remove_rec, which is given no revision, where OnlineDeleteProc
// passes one. If no live record is found it succeeds without writing, and registers no deletion.
core_result OnlineDeleteEmptyProc(COREMSG* msg, REPLTBL* t) {
    msg_rewind(msg);
    repl_online_change body{};
    core_result rc = repl_parse_online_change(msg, &body);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get id, baseRev, baseCRC, rev");
    const uint32_t id = body.id, base = body.base_rev, base_crc = body.base_crc, rev = body.new_rev;
    XTRACE("REPLC_ONLINE_DELETE_EMPTY: input:%s; id:%d; baseRev:%d; baseCRC:0x%08X; rev:%d",
           input_name(t), id, base, base_crc, rev);
    replc_rules rules;
    rc = CheckRulesBaseRev(msg, t, id, base, rev, &rules, false);
    if (rc != CORE_OK || rules.skipped || rules.place != replc_place::live) return rc;
    rc = check_base_crc(msg, t, base_crc);
    if (rc != CORE_OK) return rc;
    return repli_remove_rec(t, IDX_ID, t->rec2.get());
}

// One sub-message of a compound.
core_result OnlineSubProc(COREMSG* sub, const COREMSG* compound) {
    REPLTBL* t = nullptr;
    core_result rc = replc_find_input(sub, &t);
    // Returning 0 lets a compound that mixes known and unknown inputs still apply its known part.
    if (rc == ERR_NOT_FOUND) return CORE_OK;  // an input this client does not know: skipped
    if (rc != CORE_OK) return rc;
    switch (sub->code) {
        case REPLC_ONLINE_ADD:
            return OnlineAddProc(sub, t);
        case REPLC_ONLINE_UPDATE:
            return OnlineUpdateProc(sub, t);
        case REPLC_ONLINE_DELETE:
            return OnlineDeleteProc(sub, t);
        case REPLC_ONLINE_SKIPPED:
            return OnlineSkippedProc(sub, t);
        case REPLC_ONLINE_DELETE_EMPTY:
            return OnlineDeleteEmptyProc(sub, t);
        default:
            // A code that is no live change: the whole compound is refused, the process goes on.
            log_printf("replc: incorrect msgSub.type 0x%04X in REPLC_ONLINE from %s/%s\n",
                       sub->code, replc_sender(compound), replc_subaddress(compound));
            return ERR_INVALID_PARAM;
    }
}

// After a compound refused for a revision above its input's next revision: the changes before
// it were lost on the way, so the input is asked for again from its next revision (the compound
// and the ones after it come again with the answer). An input the server does not offer is
// never asked for again: its live changes stay refused.
void note_gap() {
    // Taken and cleared at once, so a gap noted by CheckRules is acted on a single time. A
    // compound refused for another reason leaves it null, and nothing is asked for again.
    REPLTBL* t = g_replc.gap;
    g_replc.gap = nullptr;
    if (!t || t->input->unknown_on_server) return;
    log_printf("replc: live changes of input %s are missing from revision %d on\n", input_name(t),
               t->nextRev);
    t->input->state = REPLINPUT_TO_REQUEST;
    // Only a flag is set here; replc_catch_up sends the request later, when no transaction is
    // open.
    g_replc.catch_up = 1;
}

}  // namespace

// Turns a run of single changes between REPLC_ONLINE_BEGIN and REPLC_ONLINE_END into one
// REPLC_ONLINE, so that they are applied or refused together. The privilege is checked for each
// message before its code is looked at. Null tells the caller that there is nothing to dispatch.
COREMSG* replc_online_filter(COREMSG* msg) {
    if (!repl_check_privilege("InfoSrc", msg)) {
        log_error(ERR_SECURITY, "replc: message 0x%04X from '%s/%s' without 'InfoSrc' privilege",
                  msg->code, replc_sender(msg), replc_subaddress(msg));
        return nullptr;
    }
    const uint16_t code = msg->code;
    // Relies on the codes of the single changes being contiguous from REPLC_ONLINE_ADD to
    // REPLC_ONLINE_DELETE_EMPTY; a new kind of change has to fall inside this range to be
    // collected.
    if (code >= REPLC_ONLINE_ADD && code <= REPLC_ONLINE_DELETE_EMPTY) {
        if (!g_replc.group_open) {
            lost(msg);
        } else if (core_result rc = msg_compound_add(g_replc.group.get(), msg); rc != CORE_OK) {
            log_error(rc, "replc: cannot add online message 0x%04X to its group", code);
        }
        return nullptr;
    }
    if (code == REPLC_ONLINE_BEGIN) {
        // While groups are not accepted, begin and end are dropped without a word, but the changes
        // between them find no open group and go through lost().
        if (!g_replc.accept_groups) return nullptr;
        if (g_replc.group_open) {
            log_printf("replc warning: online message 0x%04X from '%s/%s' is lost\n", code,
                       replc_sender(msg), replc_subaddress(msg));
            return nullptr;
        }
        // Built in a local message and moved to g_replc.group only when all addresses are set, so
        // a failure leaves no half-made group open. Priority and addresses come from the opening
        // message, so later log lines name the real sender.
        CoreMsg group(REPLC_ONLINE, msg->priority);
        core_result rc = msg_set_address(group.get(), msg->address);
        if (rc == CORE_OK) rc = msg_set_origin(group.get(), msg->origin);
        if (rc == CORE_OK) rc = msg_set_subaddress(group.get(), msg->subaddress);
        if (rc != CORE_OK) {
            log_error(rc, "replc: cannot open an online group");
            return nullptr;
        }
        g_replc.group = std::move(group);
        g_replc.group_open = 1;
        return nullptr;
    }
    if (code == REPLC_ONLINE_END) {
        if (!g_replc.accept_groups) return nullptr;
        if (!g_replc.group_open) {
            lost(msg);
            return nullptr;
        }
        g_replc.group_open = 0;
        // The caller's own message becomes the whole group, so it dispatches the same pointer
        // under the new code REPLC_ONLINE.
        msg_move_assign(msg, g_replc.group.get());
        return msg;
    }
    return msg;
}

// With accept_groups cleared, an end that still arrives for the discarded group is ignored instead
// of being counted as lost.
void replc_close_groups() {
    g_replc.accept_groups = 0;
    g_replc.group_open = 0;
    g_replc.group = CoreMsg();
}

void replc_accept_groups() {
    g_replc.accept_groups = 1;
}

void OnOnlineMsg(COREMSG* msg) {
    XTRACE("REPLC_ONLINE");
    // DoOnline opens its own transaction over tables and queue, so a compound that comes while
    // either has one open waits in the postponed list, even when the client is online.
    if (repl_client_state() == REPL_ONLINE && !repl_in_tbl_trans() && !repl_in_queue_trans()) {
        (void)DoOnline(msg);
    } else {
        replc_postpone(msg);
    }
}

core_result DoOnline(COREMSG* msg) {
    // Cleared first, so that note_gap acts only on a gap found in this compound.
    g_replc.gap = nullptr;
    repl_begintrans(REPL_TBL_QUEUE);
    msg_rewind(msg);
    CoreMsg sub;
    core_result rc = CORE_OK;
    for (;;) {
        rc = msg_compound_get(msg, sub.get());
        // The end of the compound is reported as ERR_NOT_FOUND; it has to become 0, or each
        // complete compound would be rolled back.
        if (rc == ERR_NOT_FOUND) {
            rc = CORE_OK;
            break;
        }
        if (rc != CORE_OK) {
            replc_report(msg, rc, "DoOnline: msg_compound_get");
            break;
        }
        // The sub-message's log lines name the compound's sender.
        rc = msg_set_address(sub.get(), msg->address);
        if (rc == CORE_OK) rc = msg_set_origin(sub.get(), msg->origin);
        if (rc == CORE_OK) rc = msg_set_subaddress(sub.get(), msg->subaddress);
        if (rc == CORE_OK) rc = OnlineSubProc(sub.get(), msg);
        if (rc != CORE_OK) break;
    }
    if (rc != CORE_OK) {
        replc_report(msg, rc, "DoOnline: at exit");
        // Rolled back before note_gap, so that the changes already applied from this compound are
        // gone when its input is marked to be requested again.
        repl_rollback(REPL_TBL_QUEUE);
        note_gap();
    } else {
        repl_commit(REPL_TBL_QUEUE);
    }
    return rc;
}

void replc_postponed_init() {
    XTRACE("replc: init Postponed");
    std::lock_guard<std::mutex> guard(g_postponed.lock);
    g_postponed.list.clear();
    g_postponed.bytes = 0;
    int limit = 20;
    (void)ini_get_int(&limit, "repl", "postponed_msg_max_count", 20);
    // The test for values below 1 comes before the cast: -5 gives 0, whereas cast to unsigned it
    // would become huge and end up as 100.
    g_postponed.limit = limit < 1 ? 0 : std::min(static_cast<uint32_t>(limit), kPostponedMax);
}

void replc_postponed_cleanup() {
    replc_postponed_drop();
}

// Takes the compound over, unless a restart is already needed or the list is full beyond its byte
// limit; then only its revisions are noted. Each dropped compound goes through note_dropped, so
// that replc_answers_hold_dropped can later find out whether the answers brought its changes after
// all.
void replc_postpone(COREMSG* msg) {
    std::lock_guard<std::mutex> guard(g_postponed.lock);
    const repl_msg_name msg_name = replc_msg_name(msg->code);
    const char* name = msg_name.c_str();
    // Once something was lost, keeping later compounds is of no use: they would be applied over a
    // hole.
    if (g_replc.restart_needed) {
        XTRACE("replc: skipping %s from %s/%s", name, replc_sender(msg), replc_subaddress(msg));
        note_dropped(msg);
        return;
    }
    auto& list = g_postponed.list;
    if (list.size() >= g_postponed.limit) {
        // The oldest compounds that the answers to later requests hold make room; the ones that
        // follow what the replication brings are kept, however many come while it runs.
        int held = 0;
        // Only the front is tested, and the loop stops at the first compound not held, so what
        // remains is an unbroken run in arrival order.
        while (list.size() >= g_postponed.limit && !list.empty() && held_by_answers(list.front())) {
            note_dropped(list.front().msg.get());
            // The length has to be subtracted before pop_front destroys the message.
            g_postponed.bytes -= list.front().msg->length;
            list.pop_front();
            ++held;
        }
        if (held)
            XTRACE("replc: dropping %d postponed messages that the answers to later requests hold",
                   held);
    }
    // Both conditions are needed: below the count limit a compound is kept whatever its size, and
    // beyond it the list may grow only while the bodies stay within 64 MiB.
    if (list.size() >= g_postponed.limit && g_postponed.bytes + msg->length > kPostponedMaxBytes) {
        XTRACE("replc: skipping %s from %s/%s", name, replc_sender(msg), replc_subaddress(msg));
        XTRACE("replc: too many postponed messages, replication will be restarted");
        g_replc.restart_needed = 1;
        // The revisions are noted before the list is cleared, as they can be read only from the
        // bodies.
        for (Kept& k : list)
            note_dropped(k.msg.get());
        note_dropped(msg);
        list.clear();
        g_postponed.bytes = 0;
        return;
    }
    if (list.size() >= g_postponed.limit)
        XTRACE("replc: keeping %s from %s/%s beyond postponed_msg_max_count: no answer holds it",
               name, replc_sender(msg), replc_subaddress(msg));
    XTRACE("replc: postponing %s from %s/%s as #%d", name, replc_sender(msg), replc_subaddress(msg),
           static_cast<int>(list.size()));
    // Stamped with the number of requests sent so far, so just the requests that follow can count
    // as holding it.
    Kept kept{CoreMsg(), g_replc.sent};
    msg_move(kept.msg.get(), msg);
    // Taken from the kept message, because msg has handed over its content by now.
    g_postponed.bytes += kept.msg->length;
    list.push_back(std::move(kept));
}

// Takes the lock itself, and std::mutex cannot be locked twice by one thread: code that holds it,
// such as replc_postpone, has to clear the list directly.
void replc_postponed_drop() {
    std::lock_guard<std::mutex> guard(g_postponed.lock);
    if (!g_postponed.list.empty())
        log_printf("replc: dropping %d postponed messages\n",
                   static_cast<int>(g_postponed.list.size()));
    g_postponed.list.clear();
    g_postponed.bytes = 0;
}

// Applies the compounds in arrival order, each in its own transaction. The first failure ends the
// replay and the rest are discarded, while compounds committed before it stay applied.
void replc_postponed_use() {
    std::unique_lock<std::mutex> guard(g_postponed.lock);
    if (g_postponed.list.empty()) return;
    log_printf("replc: using %d postponed messages\n", static_cast<int>(g_postponed.list.size()));
    core_result rc = CORE_OK;
    for (Kept& k : g_postponed.list) {
        // Runs with the list's lock held, so nothing reached from DoOnline may call a function
        // that takes this lock.
        rc = DoOnline(k.msg.get());
        if (rc != CORE_OK) break;
    }
    g_postponed.list.clear();
    g_postponed.bytes = 0;
    if (rc == CORE_OK) return;
    log_printf("replc: cannot use postponed messages\n");
    // Only the value 1 stops the process here, and only for a checksum mismatch; after other
    // failures the client goes on with an empty list.
    if (g_replc.handlecrcerror == 1 && rc == ERR_REPLC_DB_STATE) {
        // The clean-up takes the same lock, so it is released before the process is stopped.
        guard.unlock();
        fatal_stop("the postponed messages cannot be used on the tables");
    }
}

bool replc_answers_hold_dropped() {
    if (g_replc.lost_unknown) return false;
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        const REPLTBL* t = repl_table_at(i);
        // The next revision is the first one not yet held: with 15 dropped, a next revision of 16
        // covers it and 15 does not.
        if (t->input && t->input->dropped_rev >= t->nextRev) return false;
    }
    return true;
}

// The flags and each input's dropped revision are reset together; a revision left behind would be
// weighed against the answers of a later replication.
void replc_forget_dropped() {
    g_replc.restart_needed = 0;
    g_replc.lost_unknown = 0;
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        REPLTBL* t = repl_table_at(i);
        if (t->input) t->input->dropped_rev = 0;
    }
}

size_t replc_postponed_count() {
    std::lock_guard<std::mutex> guard(g_postponed.lock);
    return g_postponed.list.size();
}

// Does nothing when no address is configured. A failure is logged and not returned, so a
// notification cannot stop the replication.
void replc_notify(uint16_t code, const char* text) {
    if (!g_replc.notify[0]) return;
    CoreMsg m(code, 5);
    core_result rc = m.set_address(g_replc.notify);
    if (rc == CORE_OK) rc = msg_compose(m.get(), "c", text);
    XTRACE("replc: notifying '%s'; type:%x; '%s'", g_replc.notify, code, text);
    if (rc == CORE_OK) rc = repl_send_msg(m.get());
    if (rc != CORE_OK) log_error(rc, "replc: cannot notify '%s'", g_replc.notify);
}

void replc_notify_progress(uint32_t inputs, uint32_t not_complete) {
    std::string text;
    // With everything complete, or no inputs at all, the text stays empty and the division by zero
    // is avoided. Otherwise it is a whole percentage rounded down: 8 inputs with 3 not complete
    // give 5 * 100 / 8 = 62. not_complete must not exceed inputs, as the subtraction is unsigned.
    if (not_complete && inputs)
        text = std::to_string(static_cast<uint64_t>(inputs - not_complete) * 100 / inputs);
    replc_notify(NOTIFY_PROGRESS, text.c_str());
}

void replc_notify_stage(const char* format, ...) {
    char stage[128];
    va_list args;
    va_start(args, format);
    core_vsnprintf(stage, sizeof stage, format, args);
    va_end(args);
    char text[128];
    // The prefix shares the 128 bytes with the stage text, so a long stage text is cut at its end.
    core_snprintf(text, sizeof text, "Replication: stage %d; %s", g_replc.retry, stage);
    replc_notify(NOTIFY_STATUS, text);
}

void replc_alert(uint8_t level, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    core_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CoreMsg m(LIBMSG_ALERT, 14);
    core_result rc = m.set_address("ROOT.master");
    if (rc == CORE_OK) rc = msg_compose(m.get(), "c1c", "repl", level, text);
    if (rc == CORE_OK) rc = queue_put(m.get());
    // The text goes into the log line, so an alert that could not be queued can still be read
    // there.
    if (rc != CORE_OK) log_error(rc, "replc: cannot send the alert '%s'", text);
}
