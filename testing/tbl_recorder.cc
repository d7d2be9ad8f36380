/*
 * A table backend that stands in front of another one. Most entry points build a line, pass it to
 * record, and then either return the injected failure or forward the call to g_rec.next. All state
 * lives in the single g_rec, without a lock. tbl_recorder_start must come first, because the entry
 * points use next unchecked.
 */
#include "testing/tbl_recorder.h"

#include <cstring>
#include <initializer_list>
#include <map>

#include "store/tbl.h"

namespace {

struct Recorder {
    // The backend calls are forwarded to; null while the recorder is not installed, which start
    // and stop use as their test.
    const tbl_services* next = nullptr;
    std::vector<std::string> calls;
    // Open tables by handle, so that calls which get only a TTable can be recorded by name. r_open
    // adds entries and r_close removes them.
    std::map<const TTable*, const table_desc*> tables;
    // Empty means that no failure is armed.
    std::string fail_prefix;
    int fail_countdown = 0;
    core_result fail_code = CORE_OK;
};
Recorder g_rec;

std::string table_name(const TTable* t) {
    auto it = g_rec.tables.find(t);
    // A handle that was not opened through the recorder, for example before it was installed,
    // shows as "?".
    return it == g_rec.tables.end() ? "?" : it->second->name;
}

// The words separated by blanks.
std::string join(std::initializer_list<std::string> words) {
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line.push_back(' ');
        line.append(w);
    }
    return line;
}

// Records line; returns the injected failure code for it, or CORE_OK to forward the call.
core_result record(std::string line) {
    g_rec.calls.push_back(line);
    // The match is anchored at the start of the line, so "commit" does not catch "group_commit",
    // while "add_rec" catches that call on every table.
    if (g_rec.fail_prefix.empty() || line.rfind(g_rec.fail_prefix, 0) != 0) return CORE_OK;
    // With nth 2 the first match takes the count to 1 and is forwarded; the second takes it to 0
    // and fails.
    if (--g_rec.fail_countdown != 0) return CORE_OK;
    // Disarms, so one arming yields one failure and a retry of the same call goes through.
    g_rec.fail_prefix.clear();
    return g_rec.fail_code;
}

core_result record_rec(const char* call, const TTable* t, int32_t index, const void* rec) {
    std::string line = join({call, table_name(t)});
    // Callers pass -1 for operations that take no index, which leaves the "#" part out. An update
    // of id 7 through index 0 reads "update_rec T #0 7".
    if (index >= 0) line.append(" #").append(std::to_string(index));
    auto it = g_rec.tables.find(t);
    if (rec && it != g_rec.tables.end()) {
        const field_desc& f = it->second->fields[0];
        // The id is read only when the first field has exactly this type, size and name; other
        // tables' lines end without one.
        if (f.type == FIELD_U && f.size == 4 && strcmp(f.name, "id") == 0) {
            uint32_t id;
            // Copied and not read through a cast pointer, since rec is untyped and its alignment
            // is not known here.
            memcpy(&id, static_cast<const uint8_t*>(rec) + f.offset, sizeof id);
            line.append(" ").append(std::to_string(id));
        }
    }
    return record(line);
}

core_result r_startup(uint32_t flag) {
    core_result rc = record("startup");
    return rc ? rc : g_rec.next->startup(flag);
}
void r_cleanup() {
    // There is no result to return, so the injected code is dropped, though a matching line still
    // counts towards the nth.
    record("cleanup");
    g_rec.next->cleanup();
}
core_result r_create(const table_desc* desc) {
    core_result rc = record(join({"create", desc->name}));
    return rc ? rc : g_rec.next->create(desc);
}
core_result r_open(TTable** t, const table_desc* desc) {
    int n = 0;
    // The index array ends with an entry whose name is null; a table with two indexes is recorded
    // as "open T/2".
    while (desc->indexes[n].name)
        ++n;
    core_result rc =
        record(join({"open", std::string(desc->name).append("/").append(std::to_string(n))}));
    // The backend has not been called, so the handle is set to null here and the caller is not
    // left with an old value.
    if (rc) {
        *t = nullptr;
        return rc;
    }
    rc = g_rec.next->open(t, desc);
    if (rc == CORE_OK) g_rec.tables[*t] = desc;
    return rc;
}
core_result r_close(TTable* t) {
    if (t) record(join({"close", table_name(t)}));
    // Removed after the line has used the name and before the backend closes the table, so that a
    // later table at the same address cannot inherit it.
    g_rec.tables.erase(t);
    return g_rec.next->close(t);
}
core_result r_get_rec(TTable* t, int32_t index, void* rec, int32_t* found) {
    core_result rc = record_rec("get_rec", t, index, nullptr);
    return rc ? rc : g_rec.next->get_rec(t, index, rec, found);
}
core_result r_enum_recs(TTable* t, int32_t index, const void* lower, const void* upper,
                        uint32_t options, tbl_enum_fn fn, void* context) {
    core_result rc = record_rec("enum_recs", t, index, nullptr);
    return rc ? rc : g_rec.next->enum_recs(t, index, lower, upper, options, fn, context);
}
core_result r_get_min(TTable* t, int32_t index, const void* lower, const void* upper, void* rec,
                      int32_t* found) {
    core_result rc = record_rec("get_min", t, index, nullptr);
    return rc ? rc : g_rec.next->get_min(t, index, lower, upper, rec, found);
}
core_result r_get_max(TTable* t, int32_t index, const void* lower, const void* upper, void* rec,
                      int32_t* found) {
    core_result rc = record_rec("get_max", t, index, nullptr);
    return rc ? rc : g_rec.next->get_max(t, index, lower, upper, rec, found);
}
core_result r_add_rec(TTable* t, const void* rec) {
    // The index is -1 because an add goes through none; the record is passed so that its id
    // appears in the line.
    core_result rc = record_rec("add_rec", t, -1, rec);
    return rc ? rc : g_rec.next->add_rec(t, rec);
}
core_result r_update_rec(TTable* t, int32_t index, const void* rec) {
    core_result rc = record_rec("update_rec", t, index, rec);
    return rc ? rc : g_rec.next->update_rec(t, index, rec);
}
core_result r_delete_rec(TTable* t, int32_t index, const void* rec) {
    core_result rc = record_rec("delete_rec", t, index, rec);
    return rc ? rc : g_rec.next->delete_rec(t, index, rec);
}
core_result r_truncate(TTable* t) {
    core_result rc = record_rec("truncate", t, -1, nullptr);
    return rc ? rc : g_rec.next->truncate(t);
}
core_result r_exec_sp(TTable* t, const char* name, const void* rec) {
    core_result rc = record(join({"exec_sp", table_name(t), name}));
    return rc ? rc : g_rec.next->exec_sp(t, name, rec);
}
core_result r_begintrans() {
    core_result rc = record("begintrans");
    return rc ? rc : g_rec.next->begintrans();
}
core_result r_commit() {
    core_result rc = record("commit");
    return rc ? rc : g_rec.next->commit();
}
core_result r_rollback() {
    core_result rc = record("rollback");
    return rc ? rc : g_rec.next->rollback();
}

core_result r_probe() {
    core_result rc = record("probe");
    return rc ? rc : g_rec.next->probe();
}

core_result r_group_begin() {
    core_result rc = record("group_begin");
    return rc ? rc : g_rec.next->group_begin();
}

core_result r_group_commit() {
    core_result rc = record("group_commit");
    return rc ? rc : g_rec.next->group_commit();
}

// The initializers are positional and must follow the member order of tbl_services. Neighbours
// with the same signature, such as begintrans and commit, would compile even if swapped.
constexpr tbl_services kRecorder = {
    r_startup,   r_cleanup, r_create,     r_open,    r_close,      r_get_rec,
    r_enum_recs, r_get_min, r_get_max,    r_add_rec, r_update_rec, r_delete_rec,
    r_truncate,  r_exec_sp, r_begintrans, r_commit,  r_rollback,   r_probe,
    r_group_begin, r_group_commit,
};

}  // namespace

void tbl_recorder_start() {
    // A second start without a stop must not install again: the recorder would get itself as next
    // and call itself without end. Known tables are kept, so handles still open keep their names.
    if (!g_rec.next) g_rec.next = tbl_install(&kRecorder);
    g_rec.calls.clear();
    g_rec.fail_prefix.clear();
}

void tbl_recorder_stop() {
    if (g_rec.next) tbl_install(g_rec.next);
    // Also forgets the table names and any armed failure; with next null again, a repeated stop
    // installs nothing.
    g_rec = Recorder{};
}

std::vector<std::string> tbl_recorder_take() {
    std::vector<std::string> calls;
    calls.swap(g_rec.calls);
    return calls;
}

void tbl_recorder_fail(const std::string& prefix, int nth, core_result code) {
    // Replaces whatever was armed before; calls already recorded do not count towards nth.
    g_rec.fail_prefix = prefix;
    g_rec.fail_countdown = nth;
    g_rec.fail_code = code;
}
