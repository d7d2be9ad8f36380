// The replication server's requests: version and life checks, the loop over the requested
// outputs inside one TBL+QUEUE transaction, forwarding on an intermediate node, and posting.
#include "server/repl/repls.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_set>

#include "common/ini.h"
#include "common/log.h"
#include "common/trace.h"
#include "server/queue/grnt.h"
#include "server/repl/repl_proto.h"
#include "server/repl/repls_detail.h"

// Answers one replication request at a time, with this state shared by all steps. repls_on_message
// hands a request to OnReplsStart, which checks the node's state, version and life, resets the two
// output flags and runs answer_outputs inside a transaction. Each output found goes to
// ReplicateOutput; the flags then decide between forwarding and a closing answer. Answers leave
// through repls_post, which either sends them or, while collecting is set, gathers them in the
// composite. repls_startup must run first to load the settings.
repls_state g_repls;

namespace {

const char* or_empty(const char* text) {
    return text ? text : "";
}

// Posts an answer without body (REPLC_SERVER_BUSY, REPLC_CONTINUE_REPL) or with one u32
// (REPLC_WRONG_VERSION, REPLC_WRONG_LIFE).
core_result post_empty(const repls_request& req, uint16_t code) {
    CoreMsg m;
    return repls_post(req, code, m.get());
}
core_result post_value(const repls_request& req, uint16_t code, uint32_t value) {
    CoreMsg m;
    core_result rc = repl_compose_value(m.get(), value);
    if (rc == CORE_OK) rc = repls_post(req, code, m.get());
    return rc;
}

// REPLC_UNKNOWN_INPUT for a name that no output has.
core_result SendUnknown(const repls_request& req, const char* name) {
    log_printf("repls(%s/%s): unknown output '%.*s'\n", req.sender, req.sub,
               static_cast<int>(REPL_NAME_MAX), name);
    CoreMsg m;
    core_result rc = repl_compose_name(m.get(), name);
    if (rc == CORE_OK) rc = repls_post(req, REPLC_UNKNOWN_INPUT, m.get());
    // The failure is logged here with the step's name and still returned, so the request's loop
    // stops and the transaction is rolled back.
    if (rc != CORE_OK) repls_fail(req, rc, "SendUnknown");
    return rc;
}

// One requested output that this server does not offer.
core_result answer_missing(const repls_request& req, const char* name) {
    g_repls.missing_output = true;
    // A master or root has the final word on a name and says so to the client. An intermediate
    // node only logs it, since OnReplsStart may still forward the whole request once all names are
    // known.
    if (repl_is_master() || repl_is_root()) return SendUnknown(req, name);
    log_printf("repls(%s/%s): skipping replication of unknown output '%.*s'\n", req.sender, req.sub,
               static_cast<int>(REPL_NAME_MAX), name);
    return CORE_OK;
}

// The loop over the request's sub-messages while the budget lasts. Each output is answered once
// per request: a repeated name is logged and passed over. A name longer than any output's is
// answered like any name this server does not offer.
core_result answer_outputs(const repls_request& req, int32_t* budget) {
    std::unordered_set<std::string> seen;
    CoreMsg sub;
    core_result rc = CORE_OK;
    // The budget is shared by all outputs of the request. Once it is spent, the remaining names
    // are not even read; names that are missing or repeated cost nothing.
    while (rc == CORE_OK && *budget > 0) {
        rc = msg_compound_get(req.msg, sub.get());
        // Running out of sub-messages is the normal end of the loop, not an error.
        if (rc == ERR_NOT_FOUND) return CORE_OK;
        if (rc != CORE_OK) return repls_fail(req, rc, "REPLS_START: msg_compound_get");
        repl_start_input input{};
        rc = repl_parse_start_input(sub.get(), &input);
        if (rc != CORE_OK)
            return repls_fail(req, rc,
                              "REPLS_START: cannot get outputName, nextRev, groupDependencies");
        const size_t length = strlen(input.name);
        // Checked before the name enters the set, so an overlong name is never stored or looked
        // up. The log line and the answer cut it to REPL_NAME_MAX characters.
        if (length > REPL_NAME_MAX) {
            log_printf("repls(%s/%s): output name of %u characters refused (at most %u)\n",
                       req.sender, req.sub, static_cast<unsigned>(length), REPL_NAME_MAX);
            rc = answer_missing(req, input.name);
            // The loop condition tests rc, so a failed answer ends the loop here too.
            continue;
        }
        try {
            if (!seen.emplace(input.name).second) {
                log_printf("repls(%s/%s): output '%s' requested twice; repetition skipped\n",
                           req.sender, req.sub, input.name);
                continue;
            }
        } catch (const std::bad_alloc&) {
            // Running out of memory becomes a result code, so the exception does not pass through
            // OnReplsStart and skip its rollback.
            return repls_fail(req, ERR_NO_MEMORY, "REPLS_START");
        }
        REPLTBL* t = nullptr;
        REPLOUTPUT* output = nullptr;
        if (!repls_find_output(input.name, &t, &output)) {
            rc = answer_missing(req, input.name);
        } else {
            g_repls.found_output = true;
            rc = ReplicateOutput(req, t, output, input.next_rev, input.group_deps, budget);
        }
    }
    return rc;
}

void OnReplsStart(COREMSG* msg) {
    const repls_request req{msg, or_empty(repl_sender(msg)), or_empty(msg->subaddress)};
    // Tested before anything is parsed: a node that is not online answers busy whatever the
    // request holds.
    if (repl_client_state() != REPL_ONLINE) {
        XTRACE("repls(%s/%s): skipping replication request in offline mode", req.sender, req.sub);
        const core_result rc = post_empty(req, REPLC_SERVER_BUSY);
        if (rc != CORE_OK) repls_fail(req, rc, "REPLC_SERVER_BUSY");
        return;
    }
    msg_rewind(msg);
    repl_start_head head{};
    core_result rc = repl_parse_start_head(msg, &head);
    if (rc != CORE_OK) {
        repls_fail(req, rc, "REPLS_START: at exit");
        return;
    }
    XTRACE("repls(%s/%s): REPLS_START - ver:%d; life:%d; retry %d", req.sender, req.sub,
           head.version, head.life, head.retry);
    // A copy per request: ReplicateOutput counts it down, while the configured value stays as it
    // was.
    int32_t budget = g_repls.max_records_to_post;
    g_repls.found_output = false;
    g_repls.missing_output = false;
    // Version goes before life, so a request wrong in both gets only the version answer. Both
    // checks return before the transaction begins and so need no rollback.
    if (head.version != repl_cur_ver()) {
        rc = post_value(req, REPLC_WRONG_VERSION, repl_cur_ver());
        if (rc != CORE_OK) repls_fail(req, rc, "REPLC_WRONG_VERSION");
        return;
    }
    if (head.life != repl_life()) {
        rc = post_value(req, REPLC_WRONG_LIFE, repl_life());
        if (rc != CORE_OK) repls_fail(req, rc, "REPLC_WRONG_LIFE");
        return;
    }

    repl_begintrans(REPL_TBL_QUEUE);
    rc = answer_outputs(req, &budget);
    if (rc == CORE_OK) {
        // Forwarding needs an intermediate node, at least one missing output and none found. With
        // one found and one missing, the client gets REPLC_CONTINUE_REPL and the missing name is
        // only logged. With a budget of 0 no name is read, both flags stay false, and the answer
        // is again REPLC_CONTINUE_REPL.
        if (!repl_is_root() && !repl_is_master() && !g_repls.found_output &&
            g_repls.missing_output) {
            XTRACE("repls(%s/%s): forwarding replication request to parent: '%s'", req.sender,
                   req.sub, g_repls.server);
            rc = grnt_forward(g_repls.server);
        } else {
            rc = post_empty(req, REPLC_CONTINUE_REPL);
        }
    }
    // Every path after repl_begintrans ends here, so the transaction is closed exactly once, by
    // commit or by rollback.
    if (rc == CORE_OK) {
        repl_commit(REPL_TBL_QUEUE);
    } else {
        repl_rollback(REPL_TBL_QUEUE);
        repls_fail(req, rc, "REPLS_START: at exit");
    }
}

}  // namespace

core_result repls_startup() {
    g_repls.max_records_to_post = kReplsBudget;
    g_repls.msg_mode = kReplsMsgMode;
    g_repls.msg_min_size_to_compress = 0;
    // Unlike the other limits, this one has no setting and stays at the constant.
    g_repls.composite_bytes = kReplsCompositeBytes;
    (void)ini_get_int(&g_repls.max_records_to_post, "repl", "max_records_to_post", kReplsBudget);
    (void)ini_get_int(&g_repls.msg_mode, "repl", "msg_mode", kReplsMsgMode);
    (void)ini_get_int(&g_repls.msg_min_size_to_compress, "repl", "msg_min_size_to_compress", 0);
    (void)ini_get_string(g_repls.server, sizeof g_repls.server, "repl", "server", "");
    g_repls.collecting = false;
    log_printf("repls: max_records_to_post: %d\n", g_repls.max_records_to_post);
    return CORE_OK;
}

int repls_on_message(COREMSG* msg) {
    if (msg->code != REPLS_START) return 0;
    // A node without the server role serves nobody: answering would make it pass requests of
    // any sender on to its own server, whose answers it would then apply.
    if (!repl_is_server()) {
        log_printf("repls(%s/%s): replication request ignored: this node has no server role\n",
                   or_empty(repl_sender(msg)), or_empty(msg->subaddress));
        // Returning 1 marks the message as handled although nothing was answered.
        return 1;
    }
    OnReplsStart(msg);
    return 1;
}

int repls_find_output(const char* name, REPLTBL** table, REPLOUTPUT** output) {
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        REPLTBL* t = repl_table_at(i);
        for (auto& o : t->outputs) {
            // The first match wins, so a name used by two tables resolves to the earlier one. The
            // pointers returned are borrowed from the table list.
            if (o->name == name) {
                *table = t;
                *output = o.get();
                return 1;
            }
        }
    }
    *table = nullptr;
    *output = nullptr;
    return 0;
}

core_result repls_fail(const repls_request& req, core_result code, const char* what) {
    return log_error(code, "repls(%s/%s): error processing %s: %s\n", req.sender, req.sub,
                     repls_msg_name(req.msg->code).c_str(), what);
}

core_result repls_post(const repls_request& req, uint16_t code, COREMSG* msg) {
    // The code is set before the message may join the composite, so each part keeps its own code
    // there.
    msg->code = code;
    // Parts of a composite get no address or priority; only the composite itself does, when it
    // comes through here with collecting off.
    if (g_repls.collecting) return msg_compound_add(g_repls.composite.get(), msg);
    core_result rc = msg_set_address(msg, repl_sender(req.msg));
    if (rc == CORE_OK) rc = msg_set_subaddress(msg, req.msg->subaddress);
    if (rc != CORE_OK) return rc;
    msg->priority = REPL_ANSWER_PRIORITY;
    return repl_send_msg(msg);
}

repls_composite_scope::repls_composite_scope(bool active) : active_(active) {
    // With msg_mode other than 1 the scope does nothing, and each answer is sent by itself.
    if (!active_) return;
    msg_clear_body(g_repls.composite.get());
    g_repls.collecting = true;
}

repls_composite_scope::~repls_composite_scope() {
    if (!active_) return;
    // Usually cleared already by repls_post_composite; this covers the paths that fail before it.
    g_repls.collecting = false;
    msg_clear_body(g_repls.composite.get());
}

bool repls_composite_full() {
    // Tested between items, so the body can pass the bound by the last item and by the closing
    // messages that follow it.
    return g_repls.collecting && g_repls.composite->length >= g_repls.composite_bytes;
}

core_result repls_post_composite(const repls_request& req) {
    // Must come before repls_post, which would otherwise add the composite to itself instead of
    // sending it.
    g_repls.collecting = false;
    COREMSG* composite = g_repls.composite.get();
    const uint32_t length = composite->length;
    const int32_t min_size = g_repls.msg_min_size_to_compress;
    // Testing min_size > 0 first also keeps a negative setting from turning into a huge unsigned
    // number in the cast.
    if (min_size > 0 && length >= static_cast<uint32_t>(min_size)) {
        // The buffer has to be grown before the copy, because growing does not keep its old
        // contents.
        core_result rc = repls_grow_packing(length);
        if (rc != CORE_OK) return rc;
        memcpy(g_repls.packing.get(), composite->body, length);
        COREMSG* packed = g_repls.packed.get();
        msg_clear_body(packed);
        rc = repl_compose_compressed(packed, g_repls.packing.get(), length);
        if (rc != CORE_OK) return rc;
        XTRACE("repls(%s/%s): posting REPLC_COMPRESSED(size %d, decompressed size %d)", req.sender,
               req.sub, packed->length, length);
        return repls_post(req, REPLC_COMPRESSED_MSG, packed);
    }
    XTRACE("repls(%s/%s): posting REPLC_COMPOSITE(size %d)", req.sender, req.sub, length);
    return repls_post(req, REPLC_COMPOSITE_MSG, composite);
}

uint64_t repls_packing_capacity(uint32_t length) {
    const uint64_t n = length;
    // One tenth is added, rounded up, plus 12: a length of 1000 gives 1000 + 100 + 12 = 1112, and
    // a length of 5 gives 5 + 1 + 12 = 18.
    return n + (n + 9) / 10 + 12;
}

core_result repls_grow_packing(uint32_t length) {
    const uint64_t needed = repls_packing_capacity(length);
    // The capacity is kept in 32 bits. A length of 4294967295 would need 4724464037 bytes and is
    // refused with the old buffer intact.
    if (needed > std::numeric_limits<uint32_t>::max()) return ERR_OVERFLOW;
    if (needed <= g_repls.packing_capacity) return CORE_OK;
    g_repls.packing.reset(new (std::nothrow) uint8_t[needed]);
    // A failed allocation has already released the old buffer, so the capacity drops to 0 and the
    // next call allocates again.
    g_repls.packing_capacity = g_repls.packing ? static_cast<uint32_t>(needed) : 0;
    return g_repls.packing ? CORE_OK : ERR_NO_MEMORY;
}
