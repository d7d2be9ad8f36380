/*
 * Links the replication engine to the online service through the hook table kDxGlue. dx_startup
 * has to run before inputs are created, because dx_create_input uses the setting it reads to
 * choose the input's name. Each input carries a TableEntry, and the row and replication hooks pass
 * their calls to it. The transaction hooks send events and share g_rollback_mark, which makes the
 * next begin after a rollback resend the online data.
 */
#include "server/online/dx.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/ini.h"
#include "common/log.h"
#include "common/trace.h"
#include "server/online/online.h"

namespace {

int g_equal_to_tables = 0;
int g_rollback_mark = 0;

// The first name of an [inputs] value: separators ',' and ';', blanks and tabs skipped.
std::string first_name(const char* value) {
    // The cut comes before the search, so a name crossing the 255th character is shortened. For
    // example, " ORDERS; x" gives "ORDERS".
    const std::string text = std::string(value).substr(0, 255);
    constexpr const char* kSeparators = ",; \t";
    const size_t begin = text.find_first_not_of(kSeparators);
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_first_of(kSeparators, begin) - begin);
}

struct FindInput {
    const char* table;
    std::string input;
};

int dx_find_input_cb(const char* key, const char* value, void* context) {
    auto* find = static_cast<FindInput*>(context);
    // Returning 1 goes on to the next key and 0 ends the search, so the first match is kept. The
    // comparison is case-sensitive.
    if (first_name(value) != find->table) return 1;
    find->input = key;
    return 0;
}

void dx_new_input(REPLTBL* t, const std::string& name) {
    XTRACE("input %s: table %s", name.c_str(), t->desc->name);
    auto input = std::make_unique<REPLINPUT>();
    input->name = name;
    t->input = std::move(input);
    // The entry reaches the table's input through t: made after the input is in place.
    t->input->entry = new (std::nothrow) TableEntry(t);
}

TableEntry* entry_of(const REPLTBL* t) {
    // Null both without an input and when the entry could not be allocated; the hooks below then
    // pass nothing on.
    return t->input ? static_cast<TableEntry*>(t->input->entry) : nullptr;
}

void dx_input_on_add(REPLTBL* t, const void* rec) {
    // The name is read before the entry is checked, so this hook and the four after it need a
    // table that has an input.
    XTRACE("ds: dx_input_on_add(%s)", t->input->name.c_str());
    if (TableEntry* e = entry_of(t)) e->OnAdd(rec);
}

void dx_input_on_update(REPLTBL* t, const void* old_rec, const void* new_rec) {
    XTRACE("ds: dx_input_on_update(%s)", t->input->name.c_str());
    if (TableEntry* e = entry_of(t)) e->OnUpdate(old_rec, new_rec);
}

void dx_input_on_delete(REPLTBL* t, const void* rec) {
    XTRACE("ds: dx_input_on_delete(%s)", t->input->name.c_str());
    if (TableEntry* e = entry_of(t)) e->OnDelete(rec);
}

void dx_input_on_replbegin(REPLTBL* t) {
    XTRACE("ds: dx_input_on_replbegin(%s)", t->input->name.c_str());
    if (TableEntry* e = entry_of(t)) e->OnReplBegin();
}

void dx_input_on_replend(REPLTBL* t) {
    XTRACE("ds: dx_input_on_replend(%s)", t->input->name.c_str());
    if (TableEntry* e = entry_of(t)) e->OnReplEnd();
}

void dx_begintrans(uint32_t) {
    // Sent before any refresh, so subscribers see the transaction begin ahead of the resent data.
    online_send_txn_event(LIBMSG_ONLINESRV_BEGINTRANS);
    if (g_rollback_mark) {
        log_printf("ds: beginrans after rollback - resending online data\n");
        OnlineConnection::RefreshAllConnection();
    }
    // Cleared only after the refresh, so dx_rollback_mark still returns 1 while it runs.
    g_rollback_mark = 0;
}

void dx_commit_mark(uint32_t) {
    // A commit drops the mark, so the next begin resends nothing.
    g_rollback_mark = 0;
}

void dx_commit() {
    online_send_txn_event(LIBMSG_ONLINESRV_COMMIT);
}

void dx_rollback_mark_hook(uint32_t) {
    g_rollback_mark = 1;
}

void dx_rollback() {
    online_send_txn_event(LIBMSG_ONLINESRV_ROLLBACK);
}

const repl_glue kDxGlue = {dx_startup,
                           dx_cleanup,
                           dx_create_input,
                           dx_destroy_input,
                           dx_input_on_add,
                           dx_input_on_update,
                           dx_input_on_delete,
                           dx_input_on_replbegin,
                           dx_input_on_replend,
                           dx_begintrans,
                           dx_commit_mark,
                           dx_commit,
                           dx_rollback_mark_hook,
                           dx_rollback};

}  // namespace

const repl_glue* dx_glue() {
    return &kDxGlue;
}

void dx_install() {
    repl_install_glue(&kDxGlue);
}

core_result dx_startup() {
    log_printf("ds: dx_startup\n");
    // Set back first, so a repeated startup does not inherit the previous run's values.
    g_equal_to_tables = 0;
    g_rollback_mark = 0;
    (void)ini_get_int(&g_equal_to_tables, "inputs", "equal_to_tables", 0);
    online_read_options();
    return CORE_OK;
}

void dx_cleanup() {
    log_printf("ds: dx_cleanup\n");
}

void dx_create_input(REPLTBL* t) {
    XTRACE("ds: dx_create_input(%s)", t->desc->name);
    if (g_equal_to_tables) {
        dx_new_input(t, t->desc->name);
        return;
    }
    FindInput find{t->desc->name, ""};
    (void)ini_enum_section("inputs", dx_find_input_cb, &find);
    // An empty name means no key matched; the table then gets no input.
    if (!find.input.empty()) dx_new_input(t, find.input);
}

void dx_destroy_input(REPLTBL* t) {
    XTRACE("ds: dx_destroy_input(%s)", t->desc->name);
    delete entry_of(t);
    // Cleared so that dx_table_entry returns null instead of the deleted entry. The table must
    // have an input.
    t->input->entry = nullptr;
}

TableEntry* dx_table_entry(const REPLTBL* t) {
    return entry_of(t);
}

int dx_rollback_mark() {
    return g_rollback_mark;
}
