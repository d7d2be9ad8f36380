#include "store/tbl.h"

#include "store/memstore/memstore.h"

namespace {

const tbl_services* g_services = memstore_services();

}  // namespace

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
