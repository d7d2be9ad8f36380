/*
 * Forwards each table-layer call to a table of function pointers, the installed backend, and
 * passes its arguments and result through unchanged. g_services holds the current table and starts
 * at kNone, so a call made before an install meets a refusal instead of a null pointer.
 * tbl_install swaps the pointer and hands back the old one, which lets a caller put it back later.
 * The pointer is a plain variable without a lock, so an install must not run alongside other
 * calls.
 */
#include "store/tbl.h"

namespace {

// Until the process installs a backend every call fails with ERR_NOT_STARTED.
core_result none_startup(uint32_t) { return ERR_NOT_STARTED; }
// Has no result to refuse with, so it does nothing: no backend means no state to release.
void none_cleanup() {}
core_result none_create(const table_desc*) { return ERR_NOT_STARTED; }
// Clears the handle as the contract of tbl_open asks on failure, so a caller that closes it anyway
// passes null.
core_result none_open(TTable** table, const table_desc*) {
    *table = nullptr;
    return ERR_NOT_STARTED;
}
// Succeeds unlike its neighbours: none_open gives out no handle, so only null can arrive here, and
// closing null is a success by contract.
core_result none_close(TTable*) { return CORE_OK; }
core_result none_get_rec(TTable*, int32_t, void*, int32_t*) { return ERR_NOT_STARTED; }
core_result none_enum_recs(TTable*, int32_t, const void*, const void*, uint32_t, tbl_enum_fn,
                           void*) {
    return ERR_NOT_STARTED;
}
// Stands in for both get_min and get_max. It leaves *found untouched, so callers must look at the
// code before they read it.
core_result none_get_end(TTable*, int32_t, const void*, const void*, void*, int32_t*) {
    return ERR_NOT_STARTED;
}
core_result none_rec(TTable*, const void*) { return ERR_NOT_STARTED; }
core_result none_index_rec(TTable*, int32_t, const void*) { return ERR_NOT_STARTED; }
core_result none_truncate(TTable*) { return ERR_NOT_STARTED; }
core_result none_exec_sp(TTable*, const char*, const void*) { return ERR_NOT_STARTED; }
core_result none_trans() { return ERR_NOT_STARTED; }

// The entries are matched by position, in the member order of tbl_services. Neighbours such as
// update_rec and delete_rec share a signature, so a swapped pair would still compile.
constexpr tbl_services kNone = {
    none_startup, none_cleanup,   none_create,    none_open,     none_close,   none_get_rec,
    none_enum_recs, none_get_end, none_get_end,   none_rec,      none_index_rec,
    none_index_rec, none_truncate, none_exec_sp,  none_trans,    none_trans,   none_trans,
    none_trans,     none_trans,   none_trans,
};

const tbl_services* g_services = &kNone;

}  // namespace

// services must not be null, since the forwarding calls follow it unchecked. The old backend is
// not cleaned up here; call tbl_cleanup first if it was started.
const tbl_services* tbl_install(const tbl_services* services) {
    const tbl_services* previous = g_services;
    g_services = services;
    return previous;
}

core_result tbl_startup(uint32_t flag) {
    return g_services->startup(flag);
}

void tbl_cleanup() {
    g_services->cleanup();
}

core_result tbl_create(const table_desc* desc) {
    return g_services->create(desc);
}

core_result tbl_open(TTable** table, const table_desc* desc) {
    return g_services->open(table, desc);
}

core_result tbl_close(TTable* table) {
    return g_services->close(table);
}

core_result tbl_get_rec(TTable* table, int32_t index, void* rec, int32_t* found) {
    return g_services->get_rec(table, index, rec, found);
}

core_result tbl_enum_recs(TTable* table, int32_t index, const void* lower, const void* upper,
                          uint32_t options, tbl_enum_fn fn, void* context) {
    return g_services->enum_recs(table, index, lower, upper, options, fn, context);
}

core_result tbl_get_min(TTable* table, int32_t index, const void* lower, const void* upper,
                        void* rec, int32_t* found) {
    return g_services->get_min(table, index, lower, upper, rec, found);
}

core_result tbl_get_max(TTable* table, int32_t index, const void* lower, const void* upper,
                        void* rec, int32_t* found) {
    return g_services->get_max(table, index, lower, upper, rec, found);
}

core_result tbl_add_rec(TTable* table, const void* rec) {
    return g_services->add_rec(table, rec);
}

core_result tbl_update_rec(TTable* table, int32_t index, const void* rec) {
    return g_services->update_rec(table, index, rec);
}

core_result tbl_delete_rec(TTable* table, int32_t index, const void* rec) {
    return g_services->delete_rec(table, index, rec);
}

core_result tbl_truncate(TTable* table) {
    return g_services->truncate(table);
}

core_result tbl_exec_sp(TTable* table, const char* name, const void* rec) {
    return g_services->exec_sp(table, name, rec);
}

core_result tbl_begintrans() {
    return g_services->begintrans();
}

core_result tbl_commit() {
    return g_services->commit();
}

core_result tbl_rollback() {
    return g_services->rollback();
}

core_result tbl_probe() {
    return g_services->probe();
}

core_result tbl_group_begin() {
    return g_services->group_begin();
}

core_result tbl_group_commit() {
    return g_services->group_commit();
}
