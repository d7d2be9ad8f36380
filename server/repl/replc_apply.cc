// The replication client's handling of the server's answers for one input: the per-input
// dispatch in the client's transaction mode, the handlers, the revision rules, and the composite
// and packed answers that carry them.
#include <algorithm>
#include <cstring>

#include "common/fatal.h"
#include "common/log.h"
#include "common/trace.h"
#include "schema/tables.h"
#include "server/cache/ctbl_ops.h"
#include "server/repl/repl_detail.h"
#include "server/repl/replc_detail.h"
#include "server/repl/repli.h"

namespace {

constexpr int32_t IDX_ID = 0;
constexpr int32_t IDX_REV = 1;
constexpr uint32_t kCutBatch = 100;

const char* input_name(const REPLTBL* t) {
    return t->input->name.c_str();
}

// The cut of REPLC_BEGIN: removes every row, then every marker, whose revision is at most cut,
// in batches of kCutBatch.
core_result cut_rows(REPLTBL* t, uint32_t cut) {
    core_result rc = CORE_OK;
    uint8_t* upper = t->rec1.get();
    memset(upper, 0, t->desc->rec_size);
    set_rec_rev(upper, cut);
    for (uint32_t got = kCutBatch; rc == CORE_OK && got == kCutBatch;) {
        CTBL_SNAPSHOT snap{};
        rc = ctbl_snapshot(t->table, IDX_REV, nullptr, upper, 0, kCutBatch, &snap);
        got = snap.count;
        if (got) XTRACE("REPLC_BEGIN: removing %d real records", got);
        const auto* recs = static_cast<uint8_t*>(snap.data);
        for (uint32_t k = 0; rc == CORE_OK && k < got; ++k) {
            memcpy(t->rec2.get(), recs + static_cast<size_t>(k) * t->desc->rec_size,
                   t->desc->rec_size);
            rc = repli_remove_rec(t, IDX_ID, t->rec2.get());
        }
        ctbl_free_snapshot(&snap);
    }
    const ReplDeleted_rec marker_upper{0, cut};
    for (uint32_t got = kCutBatch; rc == CORE_OK && got == kCutBatch;) {
        CTBL_SNAPSHOT snap{};
        rc = ctbl_snapshot(t->markers, IDX_REV, nullptr, &marker_upper, 0, kCutBatch, &snap);
        got = snap.count;
        if (got) XTRACE("REPLC_BEGIN: removing %d deleted records", got);
        const auto* markers = static_cast<const ReplDeleted_rec*>(snap.data);
        for (uint32_t k = 0; rc == CORE_OK && k < got; ++k)
            rc = repli_remove_deleted(t, &markers[k]);
        ctbl_free_snapshot(&snap);
    }
    return rc;
}

// One deletion marker (id, rev) after the revision rules.
core_result delete_one(COREMSG* msg, REPLTBL* t, uint32_t id, uint32_t rev) {
    replc_rules rules;
    core_result rc = CheckRules(msg, t, id, rev, &rules);
    if (rc != CORE_OK || rules.skipped) return rc;
    if (rules.place == replc_place::live) return repli_delete_rec(t, IDX_ID, t->rec2.get(), rev);
    return repli_register_deleted(t, id, rev);
}

// Whether msg, for input t, is part of an answer to a request already replaced that names an
// input the latest request did not ask for (complete by now): such an input's answer is dropped
// from its REPLC_BEGIN (or REPLC_UNKNOWN_INPUT) to its end.
bool replaced_answer(const COREMSG* msg, REPLTBL* t) {
    const uint16_t code = msg->code;
    if (g_replc.drop_ahead) return true;
    if (g_replc.skipping == t && code != REPLC_BEGIN) {
        if (code == REPLC_END || code == REPLC_END_BLOCK) g_replc.skipping = nullptr;
        return true;
    }
    if (g_replc.skipping == t) g_replc.skipping = nullptr;
    if ((code != REPLC_BEGIN && code != REPLC_UNKNOWN_INPUT) || t->input->asked_rev != 0)
        return false;
    log_printf("replc: dropping an answer for input %s that was not asked for\n", input_name(t));
    if (code == REPLC_BEGIN) g_replc.skipping = t;
    return true;
}

// An input that the latest request asked for is complete: the answer moved the replication on.
void asked_input_complete(REPLTBL* t) {
    if (!t->input->asked_rev) return;
    t->input->asked_rev = 0;
    g_replc.completed = 1;
}

// A sub-message of a composite answer, as read from it.
struct Sub {
    uint16_t code = 0;
    const void* data = nullptr;
    uint32_t n = 0;
};

// The input of a row, marker, skipped range or marker sequence, with the first revision it
// covers and the one after its last; null for another sub-message or one that cannot be read.
REPLTBL* sub_revisions(const Sub& item, uint32_t* first, uint32_t* next) {
    CoreMsg sub(item.code, 0);
    REPLTBL* t = nullptr;
    if (msg_set_body(sub.get(), item.data, item.n) != CORE_OK) return nullptr;
    const char* name = nullptr;
    if (repl_parse_name(sub.get(), &name) != CORE_OK) return nullptr;
    for (uint32_t i = 0; i < repl_table_count() && !t; ++i) {
        REPLTBL* candidate = repl_table_at(i);
        if (candidate->input && candidate->input->name == name) t = candidate;
    }
    if (!t) return nullptr;
    repl_pair pair{};
    repl_delete_seq seq{};
    msg_rewind(sub.get());
    switch (item.code) {
        case REPLC_ROW:
            if (repl_parse_name(sub.get(), &name) != CORE_OK ||
                t->desc->rec_parse(t->rec1.get(), sub.get()) != CORE_OK)
                return nullptr;
            *first = rec_rev(t->rec1.get());
            *next = *first + 1;
            return t;
        case REPLC_DELETED_ROW:
        case REPLC_SKIPPED:
            if (repl_parse_pair(sub.get(), &pair) != CORE_OK) return nullptr;
            *first = pair.first;
            *next = pair.second + 1;
            return t;
        case REPLC_DELETE_ROW_SEQ:
            if (repl_parse_delete_seq(sub.get(), &seq) != CORE_OK || seq.count == 0) return nullptr;
            *first = seq.rev;
            *next = seq.rev + seq.count;
            return t;
        default:
            return nullptr;
    }
}

// The input and its next revision once a composite answer is applied, when the composite ends a
// block (its last sub-message REPLC_END_BLOCK, after a row, marker or skipped range) that follows
// the revisions the client holds: the end of the answer is then known. Null when it does not, or
// cannot be read so (its sub-messages are then reported as they are handled), and for a block
// that begins above the input's next revision, the answer to a request that an earlier one
// replaced (after a rollback, say), which cannot apply whole.
REPLTBL* block_end(COREMSG* composite, uint32_t* next_rev) {
    Sub last, item, first;
    msg_rewind(composite);
    while (composite->cursor < composite->length) {
        item = last;
        if (msg_parse(composite, "2d", &last.code, &last.data, &last.n) != CORE_OK) break;
        if (first.code == 0 && last.code != REPLC_BEGIN && last.code != REPLC_END_BLOCK)
            first = last;
    }
    const bool ends = composite->cursor == composite->length && last.code == REPLC_END_BLOCK;
    msg_rewind(composite);
    if (!ends) return nullptr;
    uint32_t begins = 0, unused = 0;
    REPLTBL* t = sub_revisions(item, &unused, next_rev);
    if (!t || sub_revisions(first, &begins, &unused) != t || begins > t->nextRev) return nullptr;
    return t;
}

// Raises the big-revision alert while fewer than two were sent in this process.
bool big_rev_alert_allowed() {
    return g_replc.notifybigreverror == 1 && g_replc.rev_alert_count < 2;
}

}  // namespace

core_result replc_find_input(COREMSG* msg, REPLTBL** t) {
    *t = nullptr;
    const char* name = nullptr;
    const core_result rc = repl_parse_name(msg, &name);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get inputName");
    const uint32_t count = repl_table_count();
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t i = (g_replc.last_input_at + k) % count;
        REPLTBL* candidate = repl_table_at(i);
        if (candidate->input && candidate->input->name == name) {
            g_replc.last_input_at = i;
            *t = candidate;
            return CORE_OK;
        }
    }
    log_printf("replc: unknown input '%s' in %s from %s/%s\n", name,
               replc_msg_name(msg->code).c_str(), replc_sender(msg), replc_subaddress(msg));
    return ERR_NOT_FOUND;
}

core_result replc_input_dispatch(COREMSG* msg, replc_handler handler) {
    REPLTBL* t = nullptr;
    if (replc_find_input(msg, &t) != CORE_OK) return ERR_NOT_FOUND;
    if (replaced_answer(msg, t)) return CORE_OK;
    g_replc.answer_begun = 1;
    // Mode A: one transaction per message. Mode B: the long transaction, which BeginProc opens;
    // a message of mode B that comes while it is not open gets a transaction of its own.
    const bool own = g_replc.trans_mode == REPLC_MODE_A ||
                     (!g_replc.long_trans && handler != BeginProc);
    if (own) repl_begintrans(REPL_TBL_QUEUE);
    const core_result rc = handler(msg, t);
    if (rc != CORE_OK) {
        log_error(rc, "replc: cannot process %s from %s/%s for input %s",
                  replc_msg_name(msg->code).c_str(), replc_sender(msg), replc_subaddress(msg),
                  input_name(t));
        if (own) {
            repl_rollback(REPL_TBL_QUEUE);
        } else {
            replc_check_long_trans(rc);
        }
        return rc;
    }
    XTRACE("replc: crc for input %s after %s is 0x%08X", input_name(t),
           replc_msg_name(msg->code).c_str(), t->input->crc);
    if (own) repl_commit(REPL_TBL_QUEUE);
    return CORE_OK;
}

core_result CheckRules(COREMSG* msg, REPLTBL* t, uint32_t id, uint32_t rev, replc_rules* out) {
    *out = replc_rules{};
    if (!repl_valid_number(id) || !repl_valid_number(rev))
        return replc_report(msg, ERR_INVALID_PARAM, "incorrect id=%d or rev=%d", id, rev);
    if (rev > t->nextRev) {
        log_printf("replc: big revision for input %s: newRev=%d > nextRev=%d\n", input_name(t), rev,
                   t->nextRev);
        g_replc.gap = t;
        if (big_rev_alert_allowed()) {
            replc_alert(g_replc.rev_alert_count == 0 ? 192 : 255,
                        "big revision for input %s in CheckRules: newRev=%d > nextRev=%d",
                        input_name(t), rev, t->nextRev);
            ++g_replc.rev_alert_count;
        }
        return ERR_INVALID_PARAM;
    }
    if (rev < t->nextRev) {
        XTRACE("replc: input %s - skipping old record; id:%d; rev:%d; nextRev:%d", input_name(t), id,
               rev, t->nextRev);
        out->skipped = 1;
    } else {
        t->nextRev = rev + 1;
    }
    memset(t->rec2.get(), 0, t->desc->rec_size);
    set_rec_id(t->rec2.get(), id);
    int32_t found = 0;
    core_result rc = ctbl_get_rec(t->table, IDX_ID, t->rec2.get(), &found);
    if (rc == CORE_OK && found) {
        out->place = replc_place::live;
        out->old_rev = rec_rev(t->rec2.get());
    } else if (rc == CORE_OK) {
        ReplDeleted_rec marker{id, 0};
        rc = ctbl_get_rec(t->markers, IDX_ID, &marker, &found);
        if (rc == CORE_OK && found) {
            out->place = replc_place::marker;
            out->old_rev = marker.rev;
        }
    }
    if (rc != CORE_OK) return replc_report(msg, rc, "CheckRules: at exit");
    if (out->skipped) {
        if (out->place != replc_place::none && rev > out->old_rev)
            replc_report(msg, CORE_OK,
                         "CheckRules: rev of skipped record is wrong: id=%d; oldRev=%d; rev=%d; "
                         "nextRev=%d",
                         id, out->old_rev, rev, t->nextRev);
        return CORE_OK;
    }
    if (out->place == replc_place::marker && rev > out->old_rev)
        return replc_report(msg, ERR_INVALID_PARAM,
                            "CheckRules: update to deleted record: id=%d; deleted.oldRev=%d; rev=%d",
                            id, out->old_rev, rev);
    return CORE_OK;
}

core_result BeginProc(COREMSG* msg, REPLTBL* t) {
    if (g_repl.client_state != REPL_STARTED && g_repl.client_state != REPL_ONLINE)
        replc_set_state(REPL_STARTED);
    msg_rewind(msg);
    repl_begin body{};
    core_result rc = repl_parse_begin(msg, &body);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get cutToRev");
    const uint32_t cut = body.cut_rev;
    const char* deps = body.group_deps;
    XTRACE("REPLC_BEGIN: input:%s; cut_to_rev:%d; server:%s/%s; group_dependencies:'%s'",
           input_name(t), cut, replc_sender(msg), replc_subaddress(msg), deps);
    replc_notify_stage("receiving %s", t->desc->name);
    t->input->unknown_on_server = 0;
    repl_glue_hooks()->on_replbegin(t);
    if (g_replc.trans_mode == REPLC_MODE_A || g_replc.long_trans) {
        repl_commit(REPL_QUEUE);
        repl_begintrans(REPL_QUEUE);
    } else {
        // The long transaction is held in a group of the store, like a composite answer of mode
        // A: the rows it adds go to the database many to an INSERT (a row the database refuses
        // then fails the whole transaction, which mode B never goes on from anyway).
        repl_group_begin();
        repl_begintrans(REPL_TBL_QUEUE);
        g_replc.long_trans = 1;
    }
    t->input->state = REPLINPUT_RECEIVING;
    rc = repli_set_table_item(t, "group_dependencies", deps);
    if (rc != CORE_OK) return rc;
    rc = cut_rows(t, cut);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot cut records");
    if (cut == REPL_CUT_ALL) t->nextRev = 1;
    return CORE_OK;
}

core_result RowProc(COREMSG* msg, REPLTBL* t) {
    void* rec = t->rec1.get();
    core_result rc = t->desc->rec_parse(rec, msg);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot convert msg to struct");
    XTRACE("REPLC_ROW: input:%s; id:%d; rev:%d", input_name(t), rec_id(rec), rec_rev(rec));
    replc_rules rules;
    rc = CheckRules(msg, t, rec_id(rec), rec_rev(rec), &rules);
    if (rc != CORE_OK || rules.skipped) return rc;
    if (rules.place == replc_place::live) return real_update_rec_ex(t, IDX_ID, t->rec2.get(), rec);
    return repli_add_rec(t, rec);
}

core_result DeletedRowProc(COREMSG* msg, REPLTBL* t) {
    msg_rewind(msg);
    repl_pair body{};
    const core_result rc = repl_parse_pair(msg, &body);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get id, rev");
    const uint32_t id = body.first, rev = body.second;
    XTRACE("REPLC_DELETE_ROW: input:%s; id:%d; rev:%d", input_name(t), id, rev);
    return delete_one(msg, t, id, rev);
}

core_result DeleteRowSeqProc(COREMSG* msg, REPLTBL* t) {
    msg_rewind(msg);
    repl_delete_seq body{};
    core_result rc = repl_parse_delete_seq(msg, &body);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get id, rev, records");
    const uint32_t id = body.id, rev = body.rev, count = body.count;
    XTRACE("REPLC_DELETE_ROW_SEQ: input:%s; id:%d; rev:%d; records:%d", input_name(t), id, rev,
           count);
    // The run (id + k, rev + k) must stay inside the id and revision space as a whole: a count
    // that runs past it is refused before any marker of it is stored.
    const uint32_t span = count > 0 ? count - 1 : 0;
    if (span >= REPL_MAX_ID || id > REPL_MAX_ID - span || rev > REPL_MAX_ID - span)
        return replc_report(msg, ERR_INVALID_PARAM,
                            "incorrect id=%u, rev=%u or records=%u: the run passes %u", id, rev,
                            count, REPL_MAX_ID);
    for (uint32_t k = 0; rc == CORE_OK && k < count; ++k)
        rc = delete_one(msg, t, id + k, rev + k);
    return rc;
}

core_result SkippedProc(COREMSG* msg, REPLTBL* t) {
    msg_rewind(msg);
    repl_pair body{};
    const core_result rc = repl_parse_pair(msg, &body);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get lower, upper");
    const uint32_t lower = body.first, upper = body.second;
    XTRACE("REPLC_SKIPPED: input:%s; [%d-%d]", input_name(t), lower, upper);
    if (lower > t->nextRev) {
        log_printf("replc: big revision for input %s: lower=%d > nextRev=%d\n", input_name(t),
                   lower, t->nextRev);
        if (big_rev_alert_allowed()) {
            replc_alert(255, "big revision for input %s in SkippedProc: lower=%d > nextRev=%d",
                        input_name(t), lower, t->nextRev);
            g_replc.rev_alert_count = 2;
        }
        return ERR_INVALID_PARAM;
    }
    if (upper + 1 > t->nextRev) t->nextRev = upper + 1;
    return CORE_OK;
}

core_result EndBlockProc(COREMSG*, REPLTBL* t) {
    XTRACE("REPLC_END_BLOCK: input:%s", input_name(t));
    return CORE_OK;
}

core_result EndProc(COREMSG* msg, REPLTBL* t) {
    msg_rewind(msg);
    repl_end body{};
    const core_result rc = repl_parse_end(msg, &body);
    if (rc != CORE_OK) return replc_report(msg, rc, "cannot get crc");
    const uint32_t crc = body.crc;
    XTRACE("REPLC_END: input:%s; crc:0x%08X", input_name(t), crc);
    t->input->state = REPLINPUT_COMPLETE;
    asked_input_complete(t);
    if (t->input->crc != crc) {
        log_printf("replc: incorrect CRC for input %s: 0x%08X, correct:0x%08X\n", input_name(t),
                   t->input->crc, crc);
        if (g_replc.notifycrcerror == 1 && !g_replc.crc_alert_sent) {
            replc_alert(255, "incorrect CRC for input %s in EndProc: 0x%08X; correct:0x%08X",
                        input_name(t), t->input->crc, crc);
            g_replc.crc_alert_sent = 1;
        }
        if (g_replc.handlecrcerror == 1) fatal_stop("incorrect CRC for input %s", input_name(t));
    }
    // The table's rows are complete: a bulk load builds its indexes now, not at the first read.
    (void)ctbl_load_complete(t->table);
    (void)ctbl_load_complete(t->markers);
    replc_notify_stage("%s received", t->desc->name);
    replc_check_completion();
    repl_glue_hooks()->on_replend(t);
    return CORE_OK;
}

core_result UnknownInputProc(COREMSG*, REPLTBL* t) {
    log_printf("replc: input %s is unknown on server\n", input_name(t));
    t->input->state = REPLINPUT_COMPLETE;
    asked_input_complete(t);
    t->input->unknown_on_server = 1;
    replc_check_completion();
    return CORE_OK;
}

replc_handler replc_handler_of(uint16_t code) {
    switch (code) {
        case REPLC_BEGIN:
            return BeginProc;
        case REPLC_ROW:
            return RowProc;
        case REPLC_DELETED_ROW:
            return DeletedRowProc;
        case REPLC_SKIPPED:
            return SkippedProc;
        case REPLC_END_BLOCK:
            return EndBlockProc;
        case REPLC_END:
            return EndProc;
        case REPLC_DELETE_ROW_SEQ:
            return DeleteRowSeqProc;
        case REPLC_UNKNOWN_INPUT:
            return UnknownInputProc;
        default:
            return nullptr;
    }
}

void OnCompositeMsg(COREMSG* msg) {
    if (!g_repl.client) return;
    XTRACE("REPLC_COMPOSITE_MSG: server:%s/%s; size:%d", replc_sender(msg), replc_subaddress(msg),
           msg->length);
    uint32_t next_rev = 0;
    REPLTBL* ends = block_end(msg, &next_rev);
    const bool ahead = ends && replc_request_ahead(ends, next_rev);
    // In mode A each sub-message is a transaction of its own; the store makes them durable
    // together when the composite is done, rather than one sub-message (often one row) at a time.
    const bool group = g_replc.trans_mode == REPLC_MODE_A && !g_repl.tbl_open;
    if (group) repl_group_begin();
    CoreMsg sub;
    for (;;) {
        core_result rc = msg_compound_get(msg, sub.get());
        if (rc == ERR_NOT_FOUND) break;
        if (rc != CORE_OK) {
            replc_report(msg, rc, "OnCompositeMsg: msg_compound_get");
            break;
        }
        if (sub->code < REPLC_BEGIN || sub->code > REPLC_DELETE_ROW_SEQ) {
            replc_report(msg, CORE_OK, "OnCompositeMsg: wrong submsg type 0x%X", sub->code);
            continue;
        }
        // Each sub-message is handled as if it had come alone from the composite's sender.
        rc = msg_set_address(sub.get(), msg->address);
        if (rc == CORE_OK) rc = msg_set_origin(sub.get(), msg->origin);
        if (rc == CORE_OK) rc = msg_set_subaddress(sub.get(), msg->subaddress);
        if (rc != CORE_OK) {
            replc_report(msg, rc, "OnCompositeMsg: msg_compound_get");
            break;
        }
        (void)replc_input_dispatch(sub.get(), replc_handler_of(sub->code));
    }
    if (group) repl_group_commit();
    // The request sent ahead asked from above this block, which did not apply whole: its answer
    // cannot be applied.
    if (ahead && ends->nextRev < next_rev) {
        log_printf("replc: a block of input %s failed; the answer to the request sent ahead of it "
                   "is dropped\n",
                   input_name(ends));
        g_replc.drop_ahead = 1;
    }
}

void OnCompressedMsg(COREMSG* msg) {
    if (!g_repl.client) return;
    // The data is the composite body itself: a stated size that differs from its length would
    // make the composite read past what arrived or leave part of it unread; the protocol module
    // refuses such a message.
    const void* data = nullptr;
    uint32_t size = 0;
    core_result rc = repl_parse_compressed(msg, &data, &size);
    if (rc != CORE_OK) {
        replc_report(msg, rc, "OnCompressedMsg: msg_parse");
        return;
    }
    XTRACE("REPLC_COMPRESSED_MSG: server:%s/%s; size:%d, decompressed size:%d, compressed size:%d,",
           replc_sender(msg), replc_subaddress(msg), msg->length, size, size);
    if (g_replc.unpack.size() < size) {
        try {
            g_replc.unpack.resize(size);
        } catch (const std::bad_alloc&) {
            g_replc.unpack = {};
            replc_report(msg, ERR_NO_MEMORY, "OnCompressedMsg: sys_malloc");
            return;
        }
    }
    if (size) memcpy(g_replc.unpack.data(), data, size);
    CoreMsg composite(REPLC_COMPOSITE_MSG, msg->priority);
    rc = msg_set_body(composite.get(), g_replc.unpack.data(), size);
    if (rc == CORE_OK) rc = msg_set_address(composite.get(), msg->address);
    if (rc == CORE_OK) rc = msg_set_origin(composite.get(), msg->origin);
    if (rc == CORE_OK) rc = msg_set_subaddress(composite.get(), msg->subaddress);
    if (rc != CORE_OK) {
        replc_report(msg, rc, "OnCompressedMsg: msg_set_body");
        return;
    }
    OnCompositeMsg(composite.get());
}
