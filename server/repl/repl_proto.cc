/*
 * Defines the body layout of the replication messages. Most compose functions have a parse partner
 * with the same format string, in which "c" is a string, "4" a 32-bit number and "d" a data block
 * with its length; the two strings and their argument orders must change together, or sender and
 * receiver disagree. Rows and online updates have no partner here, because the table's own
 * descriptor writes their columns. Two further functions turn message codes into names for
 * display.
 */
#include "server/repl/repl_proto.h"

#include <cstdio>

#include "common/msg_holder.h"

namespace {

struct CodeName {
    uint16_t code;
    const char* name;
};

constexpr CodeName kClientNames[] = {
    {REPLC_BEGIN, "REPLC_BEGIN"},
    {REPLC_ROW, "REPLC_ROW"},
    {REPLC_DELETED_ROW, "REPLC_DELETED_ROW"},
    {REPLC_SKIPPED, "REPLC_SKIPPED"},
    {REPLC_END_BLOCK, "REPLC_END_BLOCK"},
    {REPLC_END, "REPLC_END"},
    {REPLC_ONLINE_ADD, "REPLC_ONLINE_ADD"},
    {REPLC_ONLINE_UPDATE, "REPLC_ONLINE_UPDATE"},
    {REPLC_ONLINE_DELETE, "REPLC_ONLINE_DELETE"},
    {REPLC_ONLINE_SKIPPED, "REPLC_ONLINE_SKIPPED"},
    {REPLC_ONLINE_DELETE_EMPTY, "REPLC_ONLINE_DELETE_EMPTY"},
    {REPLC_ONLINE, "REPLC_ONLINE"},
    {REPLC_START_REPL, "REPLC_START_REPL"},
    {REPLC_CONTINUE_REPL, "REPLC_CONTINUE_REPL"},
};

constexpr CodeName kServerNames[] = {
    {REPLS_START, "REPLS_START"},
    {REPLS_START_SUB, "REPLS_START_SUB"},
};

// Searches the table in order and returns the text by value, so that two names can be used in one
// log call without sharing a buffer.
template <size_t N>
repl_msg_name name_of(const CodeName (&table)[N], uint16_t code, const char* other) {
    repl_msg_name out{};
    for (const CodeName& entry : table) {
        if (entry.code == code) {
            snprintf(out.text, sizeof out.text, "%s", entry.name);
            return out;
        }
    }
    // other must hold exactly one unsigned conversion, since code is its only argument.
    snprintf(out.text, sizeof out.text, other, static_cast<unsigned>(code));
    return out;
}

}  // namespace

// Unknown codes are padded to four digits here but not in repls_msg_name: 0x2A gives "msg 0x002A"
// here and "msg 0x2A" there.
repl_msg_name replc_msg_name(uint16_t code) {
    return name_of(kClientNames, code, "msg 0x%04X");
}

repl_msg_name repls_msg_name(uint16_t code) {
    return name_of(kServerNames, code, "msg 0x%X");
}

// origin wins when it is set; otherwise the address stands for the sender.
const char* repl_sender(const COREMSG* msg) {
    return msg->origin ? msg->origin : msg->address;
}

core_result repl_compose_start_head(COREMSG* msg, const repl_start_head& head) {
    return msg_compose(msg, "444", head.version, head.life, head.retry);
}

core_result repl_parse_start_head(COREMSG* msg, repl_start_head* head) {
    return msg_parse(msg, "444", &head->version, &head->life, &head->retry);
}

// Each input travels as a message of its own inside msg, so one start request can carry several
// after its head. The part is added only once it is fully composed, so a failed compose adds
// nothing to msg.
core_result repl_compose_start_input(COREMSG* msg, const repl_start_input& input) {
    CoreMsg sub(REPLS_START_INPUT_CODE, 0);
    core_result rc = msg_compose(sub.get(), "c4c", input.name, input.next_rev, input.group_deps);
    if (rc == CORE_OK) rc = msg_compound_add(msg, sub.get());
    return rc;
}

// Takes the inner message of one input, not the request around it.
core_result repl_parse_start_input(COREMSG* sub, repl_start_input* input) {
    return msg_parse(sub, "c4c", &input->name, &input->next_rev, &input->group_deps);
}

core_result repl_compose_begin(COREMSG* msg, const repl_begin& body) {
    return msg_compose(msg, "c4c", body.name, body.cut_rev, body.group_deps);
}

core_result repl_parse_begin(COREMSG* msg, repl_begin* body) {
    return msg_parse(msg, "c4c", &body->name, &body->cut_rev, &body->group_deps);
}

// The name goes first because a receiver must know the table before it can read the columns that
// rec_compose appends. repl_parse_name reads this leading part.
core_result repl_compose_row(COREMSG* msg, const char* name, const table_desc* desc,
                             const void* rec) {
    core_result rc = msg_compose(msg, "c", name);
    if (rc == CORE_OK) rc = desc->rec_compose(msg, rec);
    return rc;
}

core_result repl_compose_name(COREMSG* msg, const char* name) {
    return msg_compose(msg, "c", name);
}

core_result repl_parse_name(COREMSG* msg, const char** name) {
    return msg_parse(msg, "c", name);
}

// Carries a name and two numbers that this layer does not interpret; their meaning depends on the
// message they are sent in.
core_result repl_compose_pair(COREMSG* msg, const repl_pair& body) {
    return msg_compose(msg, "c44", body.name, body.first, body.second);
}

core_result repl_parse_pair(COREMSG* msg, repl_pair* body) {
    return msg_parse(msg, "c44", &body->name, &body->first, &body->second);
}

core_result repl_compose_end(COREMSG* msg, const repl_end& body) {
    return msg_compose(msg, "c4", body.name, body.crc);
}

core_result repl_parse_end(COREMSG* msg, repl_end* body) {
    return msg_parse(msg, "c4", &body->name, &body->crc);
}

core_result repl_compose_delete_seq(COREMSG* msg, const repl_delete_seq& body) {
    return msg_compose(msg, "c444", body.name, body.id, body.rev, body.count);
}

core_result repl_parse_delete_seq(COREMSG* msg, repl_delete_seq* body) {
    return msg_parse(msg, "c444", &body->name, &body->id, &body->rev, &body->count);
}

core_result repl_compose_online_change(COREMSG* msg, const repl_online_change& body) {
    return msg_compose(msg, "c4444", body.name, body.id, body.base_rev, body.base_crc,
                       body.new_rev);
}

core_result repl_parse_online_change(COREMSG* msg, repl_online_change* body) {
    return msg_parse(msg, "c4444", &body->name, &body->id, &body->base_rev, &body->base_crc,
                     &body->new_rev);
}

// Starts with the same five fields as repl_compose_online_change, then appends what
// rec_compose_diff makes of the two rows. The new row is passed before the old one; both are plain
// void pointers, so a swap would compile.
core_result repl_compose_online_update(COREMSG* msg, const repl_online_change& body,
                                       const table_desc* desc, const void* new_rec,
                                       const void* old_rec) {
    core_result rc = repl_compose_online_change(msg, body);
    if (rc == CORE_OK) rc = desc->rec_compose_diff(msg, new_rec, old_rec);
    return rc;
}

core_result repl_compose_online_rev(COREMSG* msg, const repl_online_rev& body) {
    return msg_compose(msg, "c444", body.name, body.id, body.base_rev, body.rev);
}

core_result repl_parse_online_rev(COREMSG* msg, repl_online_rev* body) {
    return msg_parse(msg, "c444", &body->name, &body->id, &body->base_rev, &body->rev);
}

core_result repl_compose_value(COREMSG* msg, uint32_t value) {
    return msg_compose(msg, "4", value);
}

core_result repl_parse_value(COREMSG* msg, uint32_t* value) {
    return msg_parse(msg, "4", value);
}

// Sends the length twice, as a number in front and as the block's own length, which lets the
// reader compare them.
core_result repl_compose_compressed(COREMSG* msg, const void* composite, uint32_t length) {
    return msg_compose(msg, "4d", length, composite, length);
}

core_result repl_parse_compressed(COREMSG* msg, const void** composite, uint32_t* length) {
    uint32_t size = 0, n = 0;
    const void* data = nullptr;
    const core_result rc = msg_parse(msg, "4d", &size, &data, &n);
    if (rc != CORE_OK) return rc;
    // A leading number of 100 before a block of 80 bytes is rejected. The caller's composite and
    // length are written only after this test, so they stay untouched on any error.
    if (size != n) return ERR_MSG_FORMAT;
    *composite = data;
    *length = n;
    return CORE_OK;
}
