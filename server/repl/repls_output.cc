// The replication server's output engine: one output's begin, its region pass over rows and
// deletion markers in revision order within the budget, and its end.
#include <cstring>
#include <memory>
#include <new>

#include "common/log.h"
#include "common/trace.h"
#include "schema/tables.h"
#include "server/cache/ctbl_ops.h"
#include "server/repl/repl_detail.h"
#include "server/repl/repl_glue.h"
#include "server/repl/repl_proto.h"
#include "server/repl/repls_detail.h"

namespace {

// Streams one output to the client as a begin message, its changes and an end message.
// ReplicateOutput drives SendHead, SendRegions and SendTail in that order. SendRegions takes
// snapshots of the rows and of the deletion markers through this revision index, merges them by
// revision and feeds them to RegionPass, which joins neighbouring deletions and reports revision
// gaps as skipped ranges. Each message goes through post_built to repls_post, so a composite
// opened by ReplicateOutput collects them all until it is posted at the end.
constexpr int32_t IDX_REV = 1;

// A snapshot freed when it goes.
struct Snapshot {
    // Zeroed at the start because the destructor also runs for a snapshot that was never taken, as
    // for the markers when the one of the rows fails.
    CTBL_SNAPSHOT snap{};
    ~Snapshot() { ctbl_free_snapshot(&snap); }
};

// The merge of one region pass (see SendRegions).
class RegionPass {
  public:
    // Only a reference to the request is kept, so the request must outlive the pass.
    RegionPass(const repls_request& req, REPLTBL* t, REPLOUTPUT* output, uint32_t lower)
        : req_(req), t_(t), output_(output), next_(lower) {}

    core_result row(const void* rec) {
        // An open run of deletions has lower revisions than this row and must go out first. This
        // also means an open run and a pending dropped row never exist together.
        core_result rc = send_run();
        if (rc != CORE_OK) return rc;
        const uint32_t rev = rec_rev(rec);
        // Dropped rows count too, so an output whose filter rejects nearly everything still uses
        // up its budget.
        ++handled_;
        int drop = 0;
        repl_output_hooks_in_use()->output_filter_rec(req_.msg, output_, rec, &drop);
        if (drop) {
            XTRACE("repls(%s/%s): empty record(%s,id %d,rev %d)", req_.sender, req_.sub,
                   output_->name.c_str(), rec_id(rec), rev);
            // next_ stays where it is, so consecutive dropped rows merge into one range. With
            // next_ at 5 and rows 5, 6 and 7 dropped, a row with revision 8 first sends the
            // skipped range 5 to 7.
            pending_ = rev;
            return CORE_OK;
        }
        rc = skip_to(rev);
        if (rc == CORE_OK) rc = SendRow(req_, t_, output_, rec);
        next_ = rev + 1;
        pending_ = 0;
        return rc;
    }

    core_result marker(uint32_t id, uint32_t rev) {
        ++handled_;
        // A run grows only while id and revision both rise by one. Id 10 at revision 100, then 11
        // at 101 and 12 at 102 make one run of 3; id 14 at 103 starts a new one.
        if (run_count_ && id == run_id_ + run_count_ && rev == run_rev_ + run_count_) {
            ++run_count_;
        } else {
            // The old run goes out before the gap that follows it, which keeps the messages in
            // revision order. A marker that extends a run needs no skip_to, as its revision is the
            // next one.
            core_result rc = send_run();
            if (rc == CORE_OK) rc = skip_to(rev);
            if (rc != CORE_OK) return rc;
            run_id_ = id;
            run_rev_ = rev;
            run_count_ = 1;
        }
        next_ = rev + 1;
        pending_ = 0;
        return CORE_OK;
    }

    // The pass ended: what is still open goes out.
    core_result finish() {
        // Dropped rows at the end have no later message to cover them, so their range is sent
        // here. No run can be open then, because row() sent it before setting pending_.
        if (pending_) {
            const core_result rc = SendSkipped(req_, output_, next_, pending_);
            next_ = pending_ + 1;
            pending_ = 0;
            return rc;
        }
        return send_run();
    }

    // The input is complete: the last range reaches the table's last revision.
    core_result close_to(uint32_t table_next_rev) {
        // Nothing is left to cover when the last item was the table's newest revision. Otherwise,
        // with next_ at 41 and a table_next_rev of 50, the range 41 to 49 is sent.
        if (next_ >= table_next_rev) return CORE_OK;
        return SendSkipped(req_, output_, next_, table_next_rev - 1);
    }

    uint32_t handled() const { return handled_; }

  private:
    core_result skip_to(uint32_t rev) {
        // Both ends of a skipped range are inclusive, hence rev - 1: from next_ 5 to revision 9
        // the range is 5 to 8.
        if (next_ == rev) return CORE_OK;
        return SendSkipped(req_, output_, next_, rev - 1);
    }
    core_result send_run() {
        if (!run_count_) return CORE_OK;
        const uint32_t count = run_count_;
        // Reset before sending, so the run is closed whether or not the send succeeds.
        run_count_ = 0;
        if (count == 1) return SendDeleted(req_, output_, run_id_, run_rev_);
        return SendDeletedSeq(req_, output_, run_id_, run_rev_, count);
    }

    const repls_request& req_;
    REPLTBL* t_;
    REPLOUTPUT* output_;
    uint32_t next_;         // the next revision to cover
    uint32_t pending_ = 0;  // revision of the rows the filter dropped since the last message
    // First id, first revision and length of the open run; a length of 0 means none. While a run
    // is open, next_ equals run_rev_ + run_count_.
    uint32_t run_id_ = 0, run_rev_ = 0, run_count_ = 0;
    uint32_t handled_ = 0;
};

// Posts a message built by compose, logging a failure with what.
template <class Compose>
core_result post_built(const repls_request& req, uint16_t code, const char* what, Compose compose) {
    CoreMsg m;
    // compose runs before this function returns, so the callers' lambdas may capture their
    // arguments by reference.
    core_result rc = compose(m.get());
    if (rc == CORE_OK) rc = repls_post(req, code, m.get());
    if (rc != CORE_OK) repls_fail(req, rc, what);
    return rc;
}

}  // namespace

core_result ReplicateOutput(const repls_request& req, REPLTBL* t, REPLOUTPUT* output,
                            uint32_t next_rev, const char* group_deps, int32_t* budget) {
    XTRACE(
        "repls(%s/%s): ReplicateOutput output:%s; nextRev:%d; user_group_dependencies:%s; "
        "recordsToPost:%d",
        req.sender, req.sub, output->name.c_str(), next_rev, group_deps, *budget);
    char server_deps[REPL_GROUP_DEPS_MAX + 1] = {};
    const int has_data = repl_output_hooks_in_use()->output_info(output, req.msg, server_deps);
    // Ends the text whatever the hook wrote into the last byte, before strcmp reads it.
    server_deps[REPL_GROUP_DEPS_MAX] = 0;
    const bool changed = strcmp(group_deps, server_deps) != 0;
    if (changed) {
        XTRACE(
            "repls(%s/%s): group dependencies changed - performing full replication of "
            "output:%s",
            req.sender, req.sub, output->name.c_str());
        // Rows already sent were chosen under the old dependencies, so the client's position no
        // longer counts and the pass starts at revision 1.
        next_rev = 1;
    }
    // Opened before SendHead so that begin, changes and end share one composite. On an early
    // failure its destructor drops what was collected.
    repls_composite_scope composite(g_repls.msg_mode == 1);
    // The text sent is the server's own dependency list, not the one from the request.
    core_result rc = SendHead(req, t, output, has_data && !changed, server_deps);
    int complete = 0;
    if (rc == CORE_OK && has_data)
        rc = SendRegions(req, t, output, next_rev, REPL_MAX_ID, budget, &complete);
    if (rc == CORE_OK) rc = SendTail(req, t, output, has_data, complete);
    if (rc == CORE_OK && composite.active()) rc = repls_post_composite(req);
    if (rc != CORE_OK) repls_fail(req, rc, "ReplicateOutput");
    return rc;
}

core_result SendHead(const repls_request& req, REPLTBL* t, REPLOUTPUT* output, int full,
                     const char* group_deps) {
    uint32_t cut = REPL_CUT_ALL;
    // Without this flag, for an output with no data or with changed dependencies, the cut stays
    // REPL_CUT_ALL. Otherwise it is one below the lowest revision still present among rows and
    // markers.
    if (full) {
        bool any = false;
        uint32_t lowest = 0;
        int32_t found = 0;
        core_result rc = ctbl_get_min(t->table, IDX_REV, nullptr, nullptr, t->rec1.get(), &found);
        if (rc == CORE_OK && found) {
            any = true;
            lowest = rec_rev(t->rec1.get());
        }
        ReplDeleted_rec marker{};
        if (rc == CORE_OK)
            rc = ctbl_get_min(t->markers, IDX_REV, nullptr, nullptr, &marker, &found);
        if (rc != CORE_OK) return repls_fail(req, rc, "SendHead");
        // The lower of the two minimums counts: rows from 12 and markers from 9 give a cut of 8.
        if (found && (!any || marker.rev < lowest)) {
            any = true;
            lowest = marker.rev;
        }
        // A table that is empty now but has used revisions before cuts below its next one: nextRev
        // 30 gives 29. With nextRev below 2 the cut stays REPL_CUT_ALL.
        if (!any && t->nextRev >= 2) {
            any = true;
            lowest = t->nextRev;
        }
        if (any) cut = lowest - 1;
    }
    XTRACE("repls(%s/%s): posting REPLC_BEGIN(%s,%d,%s)", req.sender, req.sub, output->name.c_str(),
           cut, group_deps);
    return post_built(req, REPLC_BEGIN, "SendHead", [&](COREMSG* m) {
        return repl_compose_begin(m, {output->name.c_str(), cut, group_deps});
    });
}

core_result SendRegions(const repls_request& req, REPLTBL* t, REPLOUTPUT* output, uint32_t lower,
                        uint32_t upper, int32_t* budget, int* complete) {
    XTRACE("repls(%s/%s): SendRegions output:%s lower:%d upper:%d recordsToPost:%d", req.sender,
           req.sub, output->name.c_str(), lower, upper, *budget);
    *complete = 0;
    // *complete is 0 at this point, so SendTail ends the block instead of the output.
    if (*budget <= 0) return CORE_OK;
    const uint32_t limit = static_cast<uint32_t>(*budget);

    const uint32_t rec_size = t->desc->rec_size;
    std::unique_ptr<uint8_t[]> low_key(new (std::nothrow) uint8_t[rec_size]);
    std::unique_ptr<uint8_t[]> high_key(new (std::nothrow) uint8_t[rec_size]);
    if (!low_key || !high_key) {
        log_critical("Out of memory in SendRegions(%s, %d)\n", __FILE__, __LINE__);
        return ERR_NO_MEMORY;
    }
    // The keys are full-size records in which only the revision is set; the rest must not hold
    // leftover heap bytes.
    memset(low_key.get(), 0, rec_size);
    memset(high_key.get(), 0, rec_size);
    set_rec_rev(low_key.get(), lower);
    set_rec_rev(high_key.get(), upper);
    const ReplDeleted_rec low_marker{0, lower}, high_marker{0, upper};
    Snapshot rows, markers;
    core_result rc =
        ctbl_snapshot(t->table, IDX_REV, low_key.get(), high_key.get(), 0, limit, &rows.snap);
    if (rc == CORE_OK)
        rc = ctbl_snapshot(t->markers, IDX_REV, &low_marker, &high_marker, 0, limit, &markers.snap);
    if (rc != CORE_OK) return repls_fail(req, rc, "SendRegions");

    const auto* row_data = static_cast<const uint8_t*>(rows.snap.data);
    const auto* marker_data = static_cast<const ReplDeleted_rec*>(markers.snap.data);
    const uint32_t row_count = rows.snap.count, marker_count = markers.snap.count;
    uint32_t r = 0, m = 0;
    // A list is exhausted when all its items are handled and it held fewer than the budget, cut
    // off when all are handled and it held the whole budget (more may follow in the table).
    auto exhausted = [&](uint32_t done, uint32_t count) { return done == count && count < limit; };
    // After the last item of a cut-off list the merge has to stop even if the other list has items
    // left: the table may hold further entries with lower revisions than those. A list holding
    // exactly the budget counts as cut off even when nothing follows it.
    auto cut_off = [&](uint32_t done, uint32_t count) { return done == count && count == limit; };

    RegionPass pass(req, t, output, lower);
    // A full composite ends the pass like a spent budget: the items left are not exhausted, so
    // the block ends and the client asks for the rest.
    while (rc == CORE_OK && !cut_off(r, row_count) && !cut_off(m, marker_count) &&
           !(exhausted(r, row_count) && exhausted(m, marker_count)) && !repls_composite_full()) {
        // The offset is computed in size_t because it can exceed 32 bits: 2,000,000 rows of 4096
        // bytes take more than 8 GB.
        const uint8_t* row = r < row_count ? row_data + size_t{r} * rec_size : nullptr;
        const ReplDeleted_rec* marker = m < marker_count ? &marker_data[m] : nullptr;
        // A revision belongs to one change only, so a row and a marker sharing one leave no valid
        // order and the output fails.
        if (row && marker && rec_rev(row) == marker->rev) {
            log_printf(
                "repls: incorrect db state: table %s has both real and deleted records "
                "with rev %d\n",
                t->desc->name, marker->rev);
            rc = ERR_REPLS_DB_STATE;
            break;
        }
        // The lower revision goes first. In the other branch marker is not null: had both lists
        // run out, each would be exhausted or cut off and the loop would have ended.
        if (row && (!marker || rec_rev(row) < marker->rev)) {
            rc = pass.row(row);
            ++r;
        } else {
            rc = pass.marker(marker->id, marker->rev);
            ++m;
        }
    }
    // Runs for a pass that was cut short too, so the block does not end with an unsent run or
    // dropped range.
    if (rc == CORE_OK) rc = pass.finish();
    if (rc == CORE_OK) {
        *complete = exhausted(r, row_count) && exhausted(m, marker_count);
        // Only a complete pass may claim the revisions up to nextRev; after a cut, unsent items
        // may lie among them.
        if (*complete) rc = pass.close_to(t->nextRev);
    }
    // On failure the caller's budget is left unchanged.
    if (rc != CORE_OK) return repls_fail(req, rc, "SendRegions");
    *budget = pass.handled() > limit ? 0 : static_cast<int32_t>(limit - pass.handled());
    // The lists are limited separately, so a pass can handle more than the budget: with a limit of
    // 3, rows 1, 3, 5 and markers 2, 4 make 5 items, and the budget becomes 0 rather than
    // negative. A pass ended by a full composite leaves the rest for the next output.
    return CORE_OK;
}

core_result SendTail(const repls_request& req, REPLTBL*, REPLOUTPUT* output, int has_data,
                     int complete) {
    const char* name = output->name.c_str();
    // An output without data is finished at once, although complete is 0 for it, and reports a
    // checksum of 0.
    if (has_data && !complete) {
        XTRACE("repls(%s/%s): posting REPLC_END_BLOCK(%s)", req.sender, req.sub, name);
        return post_built(req, REPLC_END_BLOCK, "SendTail",
                          [&](COREMSG* m) { return repl_compose_name(m, name); });
    }
    // The checksum is asked for only when the output ends; the end of a block carries just the
    // name.
    const uint32_t crc = has_data ? repl_output_hooks_in_use()->output_crc(req.msg, output) : 0;
    XTRACE("repls(%s/%s): posting REPLC_END(%s,0x%08X)", req.sender, req.sub, name, crc);
    return post_built(req, REPLC_END, "SendTail", [&](COREMSG* m) {
        return repl_compose_end(m, {name, crc});
    });
}

core_result SendRow(const repls_request& req, REPLTBL* t, REPLOUTPUT* output, const void* rec) {
    XTRACE("repls(%s/%s): posting REPLC_ROW(%s,id %d,rev %d)", req.sender, req.sub,
           output->name.c_str(), rec_id(rec), rec_rev(rec));
    return post_built(req, REPLC_ROW, "SendRow", [&](COREMSG* m) {
        return repl_compose_row(m, output->name.c_str(), t->desc, rec);
    });
}

core_result SendDeleted(const repls_request& req, REPLOUTPUT* output, uint32_t id, uint32_t rev) {
    XTRACE("repls(%s/%s): posting REPLC_DELETE_ROW(%s,id %d,rev %d)", req.sender, req.sub,
           output->name.c_str(), id, rev);
    return post_built(req, REPLC_DELETED_ROW, "SendDeleted", [&](COREMSG* m) {
        return repl_compose_pair(m, {output->name.c_str(), id, rev});
    });
}

core_result SendDeletedSeq(const repls_request& req, REPLOUTPUT* output, uint32_t id, uint32_t rev,
                           uint32_t count) {
    XTRACE("repls(%s/%s): posting REPLC_DELETE_ROW_SEQ(%s,id %d,rev %d,records %d)", req.sender,
           req.sub, output->name.c_str(), id, rev, count);
    return post_built(req, REPLC_DELETE_ROW_SEQ, "SendDeletedSeq", [&](COREMSG* m) {
        // The client gets only the start and the count: id 10, revision 100 and 3 records stand
        // for ids 10 to 12 at revisions 100 to 102.
        return repl_compose_delete_seq(m, {output->name.c_str(), id, rev, count});
    });
}

core_result SendSkipped(const repls_request& req, REPLOUTPUT* output, uint32_t low,
                        uint32_t upper) {
    XTRACE("repls(%s/%s): posting REPLC_SKIPPED(%s,low %d,upper %d)", req.sender, req.sub,
           output->name.c_str(), low, upper);
    return post_built(req, REPLC_SKIPPED, "SendSkipped", [&](COREMSG* m) {
        // The same layout as in SendDeleted, but the two numbers are the first and last skipped
        // revision; only the message code tells them apart.
        return repl_compose_pair(m, {output->name.c_str(), low, upper});
    });
}
