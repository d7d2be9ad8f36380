/*
 * Turns table changes into live-change messages: a change is carried out by the engine on the
 * tool's own table, and its message is then composed from the row as it was before and after.
 * upstream_publish feeds a ready list through upstream_publish_drawn, which owns the transaction,
 * packs the sub-messages and sends a copy to each address. upstream_apply opens no transaction, so
 * it must be called inside one. A failure travels as a code plus a text in *error, and the first
 * one stops the changes after it.
 */
#include "tools/upstream/upstream_publish.h"

#include <cstring>
#include <memory>

#include "common/log.h"
#include "server/cache/impex_detail.h"
#include "server/repl/repl_access.h"
#include "server/repl/repl_proto.h"
#include "server/repl/repli.h"

namespace {

using Row = std::unique_ptr<uint8_t[]>;

// The array comes uninitialised from new; rec_clear gives it a defined state, so a column that no
// change names never holds leftover memory.
Row new_row(const table_desc* desc) {
    Row row(new uint8_t[desc->rec_size]);
    desc->rec_clear(row.get());
    return row;
}

// Works on rows of any table without their struct: the first 32-bit word is the id and the second
// the revision, so every record must begin with these two. Returning a reference lets live_row
// write the id through it.
uint32_t& id_of(uint8_t* rec) {
    return reinterpret_cast<uint32_t*>(rec)[0];
}
uint32_t& rev_of(uint8_t* rec) {
    return reinterpret_cast<uint32_t*>(rec)[1];
}

std::string failed(core_result rc, const std::string& what) {
    char text[256];
    err_text(text, sizeof text, rc);
    return what + ": " + text;
}

// Sets the change's columns on rec and checks the whole row.
core_result set_values(const upstream_change& change, uint8_t* rec, std::string* error) {
    // Stops at the first column that fails, leaving the earlier ones already set; the callers
    // therefore pass a scratch row, never the only copy.
    for (const auto& [field, text] : change.values) {
        if (core_result rc = impex_set_default(field, rec, text.c_str()); rc != CORE_OK) {
            *error =
                failed(rc, std::string(change.desc->name) + "." + field->name + "='" + text + "'");
            return ERR_INVALID_PARAM;
        }
    }
    if (core_result rc = change.desc->rec_check(rec); rc != CORE_OK) {
        // The subtraction is unsigned: a code below the base wraps to a huge number, so the one
        // test against 0x100 excludes codes on both sides of the range. A code of base + 3 gives
        // column 3 and names that field.
        const uint32_t column = rc - ERR_INVALID_FIELD_BASE;
        *error = column < 0x100 && change.desc->fields[column].name != nullptr
                     ? std::string(change.desc->name) + "." + change.desc->fields[column].name +
                           ": invalid value"
                     : failed(rc, std::string(change.desc->name) + ": invalid row");
        return ERR_INVALID_PARAM;
    }
    return CORE_OK;
}

// Reads the live row id of t into rec; ERR_TBL_NOT_FOUND with *error when there is none.
core_result live_row(REPLTBL* t, uint32_t id, uint8_t* rec, std::string* error) {
    // The lookup goes by the id inside the record, so it has to be set before the call. A missing
    // row comes back as success with found 0, which is turned into an error below.
    id_of(rec) = id;
    int32_t found = 0;
    core_result rc = repl_get_rec(t, 0, rec, &found);
    if (rc == CORE_OK && !found) rc = ERR_TBL_NOT_FOUND;
    if (rc != CORE_OK)
        *error = failed(rc, std::string(repl_table_desc(t)->name) + " row " + std::to_string(id));
    return rc;
}

}  // namespace

REPLTBL* upstream_table(const char* name) {
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        REPLTBL* t = repl_table_at(i);
        if (strcmp(repl_table_desc(t)->name, name) == 0) return t;
    }
    return nullptr;
}

core_result upstream_apply(const upstream_change& change, CoreMsg* sub, uint32_t* rev,
                           std::string* error) {
    const table_desc* desc = change.desc;
    REPLTBL* t = upstream_table(desc->name);
    if (t == nullptr) {
        *error = std::string("table ") + desc->name + " is not open";
        return ERR_NOT_FOUND;
    }
    // Clears whatever an earlier use left in the caller's message before a new code and body go
    // in.
    COREMSG* m = sub->get();
    msg_reset(m);
    // Two buffers: row becomes the new state and is handed to the engine, while old keeps the base
    // that the message refers to.
    Row row = new_row(desc);
    Row old = new_row(desc);
    core_result rc = CORE_OK;
    switch (change.op) {
        case upstream_op::add: {
            // A ready-made row is the starting point when there is one, and the named columns are
            // then set over it. It must hold at least rec_size bytes.
            if (!change.row.empty()) memcpy(row.get(), change.row.data(), desc->rec_size);
            if ((rc = set_values(change, row.get(), error)) != CORE_OK) return rc;
            if ((rc = repl_add_rec(t, row.get())) != CORE_OK) {
                *error = failed(rc, std::string("add ") + desc->name);
                return rc;
            }
            // Composed only after the add, because the row then carries the revision that is
            // reported in *rev.
            m->code = REPLC_ONLINE_ADD;
            rc = repl_compose_row(m, desc->name, desc, row.get());
            *rev = rev_of(row.get());
            break;
        }
        case upstream_op::update: {
            if ((rc = live_row(t, change.id, old.get(), error)) != CORE_OK) return rc;
            // Starting from the live row keeps the columns that the change does not name.
            memcpy(row.get(), old.get(), desc->rec_size);
            if ((rc = set_values(change, row.get(), error)) != CORE_OK) return rc;
            // Refused before the engine is called, so an update without effect uses no revision
            // and sends nothing.
            if (desc->rec_equal(row.get(), old.get())) {
                *error = std::string("update ") + desc->name + " " + std::to_string(change.id) +
                         ": nothing changes";
                return ERR_INVALID_PARAM;
            }
            if ((rc = repl_update_rec(t, 0, row.get())) != CORE_OK) {
                *error = failed(rc, std::string("update ") + desc->name);
                return rc;
            }
            m->code = REPLC_ONLINE_UPDATE;
            *rev = rev_of(row.get());
            // The base revision and hash come from old, which the engine never touched, and the
            // new revision from row. A row at revision 7 updated as revision 12 is sent with base
            // 7 and revision 12.
            const repl_online_change body{desc->name, change.id, rev_of(old.get()),
                                          desc->rec_hash(old.get()), *rev};
            rc = repl_compose_online_update(m, body, desc, row.get(), old.get());
            break;
        }
        case upstream_op::del: {
            if ((rc = live_row(t, change.id, old.get(), error)) != CORE_OK) return rc;
            *rev = repl_next_rev(t);
            // The engine gets a copy, since the base revision is still read from old after the
            // delete. The revision used is read from the table's counter beforehand, not from the
            // row afterwards.
            memcpy(row.get(), old.get(), desc->rec_size);
            if ((rc = repl_delete_rec(t, 0, row.get())) != CORE_OK) {
                *error = failed(rc, std::string("delete ") + desc->name);
                return rc;
            }
            m->code = REPLC_ONLINE_DELETE;
            rc = repl_compose_online_rev(m, {desc->name, change.id, rev_of(old.get()), *rev});
            break;
        }
        case upstream_op::remove: {
            if ((rc = live_row(t, change.id, old.get(), error)) != CORE_OK) return rc;
            memcpy(row.get(), old.get(), desc->rec_size);
            if ((rc = repli_remove_rec(t, 0, row.get())) != CORE_OK) {
                *error = failed(rc, std::string("remove ") + desc->name);
                return repl_note_error(rc);
            }
            // The change uses a revision although nothing of it stays in the table.
            *rev = t->nextRev++;
            m->code = REPLC_ONLINE_DELETE_EMPTY;
            // Unlike the body of a delete, this one also carries the hash of the row that went.
            rc = repl_compose_online_change(
                m, {desc->name, change.id, rev_of(old.get()), desc->rec_hash(old.get()), *rev});
            break;
        }
        case upstream_op::skip:
            *rev = t->nextRev++;
            m->code = REPLC_ONLINE_SKIPPED;
            // An id no row or marker holds, and no base revision.
            rc = repl_compose_online_rev(m, {desc->name, repl_next_id(t), 0, *rev});
            break;
    }
    // By now the table is already changed, so a failure to compose is undone only by the caller's
    // rollback.
    if (rc != CORE_OK) *error = failed(rc, "composing the live change");
    return rc;
}

core_result upstream_publish(const upstream_publication& publication,
                             const std::vector<std::string>& to, uint32_t* rev,
                             std::string* error) {
    return upstream_publish_drawn(
        publication.changes.size(), publication.group,
        [&](size_t i) -> const upstream_change& { return publication.changes[i]; }, to, rev, error);
}

core_result upstream_publish_drawn(size_t count, bool group, const upstream_draw_fn& draw,
                                   const std::vector<std::string>& to, uint32_t* rev,
                                   std::string* error) {
    repl_begintrans(REPL_TBL_QUEUE);
    // One message per change, kept until all are applied, so nothing is packed for sending if a
    // later change fails.
    std::vector<CoreMsg> subs(count);
    core_result rc = CORE_OK;
    // Each change is drawn only after the one before it was applied, so it sees that change's
    // effect. The drawn reference is used up before the next draw replaces it.
    for (size_t i = 0; rc == CORE_OK && i < count; ++i)
        rc = upstream_apply(draw(i), &subs[i], rev, error);

    // One message list for every address: the compound, or the group.
    std::vector<CoreMsg> out;
    if (rc == CORE_OK && group) {
        // Each sub-message becomes a message of its own between the two marks: two changes make
        // four messages.
        out.emplace_back(REPLC_ONLINE_BEGIN, repl_priority());
        for (CoreMsg& s : subs) {
            out.emplace_back(s->code, repl_priority());
            if ((rc = msg_set_body(out.back().get(), s->body, s->length)) != CORE_OK) break;
        }
        out.emplace_back(REPLC_ONLINE_END, repl_priority());
    } else if (rc == CORE_OK) {
        out.emplace_back(REPLC_ONLINE, repl_priority());
        for (size_t i = 0; rc == CORE_OK && i < subs.size(); ++i)
            rc = msg_compound_add(out.back().get(), subs[i].get());
    }
    for (size_t a = 0; rc == CORE_OK && a < to.size(); ++a) {
        for (size_t m = 0; rc == CORE_OK && m < out.size(); ++m) {
            // Setting the address alters the message, so each send works on a fresh copy and out
            // stays a clean template. Three addresses and a group of two changes make twelve
            // sends.
            CoreMsg copy;
            rc = msg_copy(copy.get(), out[m].get());
            if (rc == CORE_OK) rc = copy.set_address(to[a].c_str());
            if (rc == CORE_OK) rc = repl_send_msg(copy.get());
        }
    }
    if (rc != CORE_OK) {
        // A text from upstream_apply says more and is kept; this one covers packing and sending.
        // The caller has to pass in an empty string for that to work.
        if (error->empty()) *error = failed(rc, "sending the live changes");
        repl_rollback(REPL_TBL_QUEUE);
        return rc;
    }
    repl_commit(REPL_TBL_QUEUE);
    return CORE_OK;
}

core_result upstream_table_crc(REPLTBL* t, uint32_t* crc) {
    // Inside a caller's transaction the sum is taken there and the transaction is left open; only
    // one begun here is ended here.
    const bool own = !repl_in_tbl_trans();
    if (own) repl_begintrans(REPL_TBL);
    const core_result rc = repli_recompute_crc(t, crc);
    // Nothing changed: a rollback ends the reading transaction even after a noted failure.
    if (own) repl_rollback(REPL_TBL);
    return rc;
}
