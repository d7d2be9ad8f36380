// The engine's registry ReplReg: text items keyed by (table_name, item_name).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "schema/tables.h"
#include "server/cache/ctbl_ops.h"
#include "server/repl/repl_detail.h"
#include "server/repl/repli.h"

namespace {

// Reads, writes and deletes single text items of the registry. find() builds the two-part key and
// fetches the row through this index; the caller then copies, changes or deletes that row. The
// integer and table variants convert their arguments and go through the same path.
constexpr int32_t REPLREG_IND = 0;

void make_key(ReplReg_rec* r, const char* table_name, const char* item_name) {
    // Callers pass an uninitialised record, and repli_set_item may store it as a new row, so it is
    // cleared before the two key fields are filled.
    ReplReg_desc.rec_clear(r);
    text_ncopy(r->table_name, table_name, sizeof r->table_name);
    text_ncopy(r->item_name, item_name, sizeof r->item_name);
}

// The stored row of the item into *r: 0 with *found set, or the cache's code.
core_result find(ReplReg_rec* r, const char* table_name, const char* item_name, int32_t* found) {
    if (!g_repl.reg) return ERR_NOT_STARTED;
    make_key(r, table_name, item_name);
    return ctbl_get_rec(g_repl.reg, REPLREG_IND, r, found);
}

}  // namespace

core_result repli_get_item(char* out, size_t size, const char* table_name, const char* item_name,
                           const char* def) {
    // The default goes in first, so out holds it on every error return as well as for a missing
    // item.
    text_ncopy(out, def, size);
    ReplReg_rec r;
    int32_t found = 0;
    const core_result rc = find(&r, table_name, item_name, &found);
    if (rc != CORE_OK) return rc;
    if (!found) return ERR_NOT_FOUND;
    text_ncopy(out, r.item_value, size);
    return CORE_OK;
}

core_result repli_set_item(const char* table_name, const char* item_name, const char* value) {
    ReplReg_rec r;
    int32_t found = 0;
    const core_result rc = find(&r, table_name, item_name, &found);
    if (rc != CORE_OK) return rc;
    // After a hit the record is the stored row, so an update changes only the value.
    text_ncopy(r.item_value, value, sizeof r.item_value);
    return found ? ctbl_update_rec(g_repl.reg, REPLREG_IND, &r) : ctbl_add_rec(g_repl.reg, &r);
}

core_result repli_get_int(uint32_t* out, const char* table_name, const char* item_name,
                          uint32_t def) {
    char text[32];
    const core_result rc = repli_get_item(text, sizeof text, table_name, item_name, "");
    if (rc != CORE_OK) {
        // Only a missing item yields the default, still with ERR_NOT_FOUND; after other errors
        // *out is untouched.
        if (rc == ERR_NOT_FOUND) *out = def;
        return rc;
    }
    *out = static_cast<uint32_t>(strtol(text, nullptr, 10));
    return CORE_OK;
}

core_result repli_set_int(const char* table_name, const char* item_name, uint32_t value) {
    char text[16];
    // Values above 2147483647 are stored as negative text and come back through the cast in
    // repli_get_int: 4294967295 is written as "-1" and read as 4294967295.
    snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return repli_set_item(table_name, item_name, text);
}

core_result repli_get_table_item(char* out, size_t size, const REPLTBL* t, const char* item_name,
                                 const char* def) {
    return repli_get_item(out, size, t->desc->name, item_name, def);
}

core_result repli_set_table_item(const REPLTBL* t, const char* item_name, const char* value) {
    return repli_set_item(t->desc->name, item_name, value);
}

core_result repli_delete_table_item(const REPLTBL* t, const char* item_name) {
    ReplReg_rec r;
    int32_t found = 0;
    const core_result rc = find(&r, t->desc->name, item_name, &found);
    // Deleting an item that does not exist returns CORE_OK.
    if (rc != CORE_OK || !found) return rc;
    return ctbl_delete_rec(g_repl.reg, REPLREG_IND, &r);
}
