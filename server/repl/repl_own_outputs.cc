/*
 * Provides one set of output hooks, driven by a single process-wide options object, and remembers
 * the set it replaced. create_outputs stores the table in output->data, and the later hooks get
 * back to it through table_of. Without a drop test the engine's running checksum is passed on;
 * with one it is summed anew for each request.
 */
#include "server/repl/repl_own_outputs.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "server/cache/ctbl_ops.h"
#include "server/repl/repl_detail.h"
#include "server/repl/repl_glue.h"
#include "server/repl/repl_proto.h"

namespace {

repl_own_outputs_options g_options;
const repl_output_hooks* g_before = nullptr;

REPLTBL* table_of(const REPLOUTPUT* output) {
    return static_cast<REPLTBL*>(output->data);
}

void create_outputs(REPLTBL* t) {
    auto output = std::make_unique<REPLOUTPUT>();
    output->name = t->desc->name;
    output->data = t;
    t->outputs.push_back(std::move(output));
}

void destroy_outputs(REPLTBL*, REPLOUTPUT* output) {
    // data only points at the table, which the output does not own, so there is nothing to free.
    output->data = nullptr;
}

int output_info(REPLOUTPUT* output, const COREMSG*, char* group_deps) {
    group_deps[0] = 0;
    if (g_options.group_deps) {
        const std::string deps = g_options.group_deps(table_of(output));
        // Longer text is cut so that the terminator still fits behind it.
        const size_t n = std::min<size_t>(deps.size(), REPL_GROUP_DEPS_MAX);
        memcpy(group_deps, deps.data(), n);
        group_deps[n] = 0;
    }
    return 1;
}

void output_filter_rec(const COREMSG* request, REPLOUTPUT* output, const void* rec, int* drop) {
    if (g_options.drop && g_options.drop(request, table_of(output), rec)) *drop = 1;
}

// The checksum of what the requester holds: rows it is sent, and every marker.
struct RequesterCrc {
    const COREMSG* request;
    REPLTBL* t;
    uint32_t crc = 0;
};

int add_row(int32_t, const void* rec, void* context) {
    auto* c = static_cast<RequesterCrc*>(context);
    // Reached only from output_crc after it has found a drop test; calling an empty std::function
    // would throw.
    if (!g_options.drop(c->request, c->t, rec)) c->crc += c->t->desc->rec_hash(rec);
    return 1;
}

int add_marker(int32_t, const void* rec, void* context) {
    // A marker counts as the sum of its id and revision, modulo 2^32: id 7 with rev 20 adds 27.
    static_cast<RequesterCrc*>(context)->crc += rec_id(rec) + rec_rev(rec);
    return 1;
}

uint32_t output_crc(const COREMSG* request, REPLOUTPUT* output) {
    if (!g_options.drop) return output->crc;
    RequesterCrc c{request, table_of(output)};
    core_result rc = ctbl_enum_recs(c.t->table, 0, nullptr, nullptr, 0, add_row, &c);
    if (rc == CORE_OK) rc = ctbl_enum_recs(c.t->markers, 0, nullptr, nullptr, 0, add_marker, &c);
    if (rc != CORE_OK) log_error(rc, "repls: cannot sum output %s", output->name.c_str());
    return c.crc;
}

void no_row(REPLTBL*, REPLOUTPUT*, const void*) {}
void no_update(REPLTBL*, REPLOUTPUT*, const void*, const void*) {}

// The order must follow the members of repl_output_hooks. no_row fits four of them (count, add,
// delete, remove), so the compiler would not notice two of those swapped.
constexpr repl_output_hooks kOwnOutputs = {
    create_outputs, destroy_outputs, output_info, output_filter_rec, output_crc, no_row, no_row,
    no_update,      no_row,          no_row};

}  // namespace

void repl_own_outputs_install(repl_own_outputs_options options) {
    g_options = std::move(options);
    const repl_output_hooks* before = repl_install_output_hooks(&kOwnOutputs);
    // On a repeated install the set replaced is this one; saving it would make uninstall put these
    // same hooks back.
    if (before != &kOwnOutputs) g_before = before;
}

void repl_own_outputs_uninstall() {
    repl_install_output_hooks(g_before);
    g_before = nullptr;
    g_options = {};
}
