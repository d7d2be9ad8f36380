// Fuzzes the replication client's message handlers: each input is a run of messages
// (code 0x8200 + one byte, a 16-bit little-endian body length, the body) handed to the engine's
// router, one after another, against a client data server with the tables Firm and Bond in a
// flat-file cache. Every input starts from a fresh replication over emptied tables; sender and
// the checksum handling come from the input's first byte. Checks that no body crashes the client,
// ends the process, or leaves a transaction open or a checksum that differs from the one
// recomputed from the stored rows and markers. The client runs in transaction mode A: in mode B a
// row the tables refuse (a repeated unique key) ends the client with exit code 13 by design, since
// its long transaction no longer holds what the server sent.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ini.h"
#include "common/msg_holder.h"
#include "schema/tables.h"
#include "server/queue/queue.h"
#include "server/repl/repl.h"
#include "server/repl/repl_glue.h"
#include "server/repl/replc.h"
#include "server/repl/replc_detail.h"
#include "server/repl/repli.h"

namespace {

// Everything sent is dropped.
core_result ok_put(COREMSG*) {
    return CORE_OK;
}
core_result ok_forward(const char*) {
    return CORE_OK;
}
core_result no_get(COREMSG*) {
    return ERR_INVALID_PARAM;
}
core_result ok_start() {
    return CORE_OK;
}
void no_stop() {}
constexpr queue_transport kDropAll = {ok_put,   ok_forward, no_get,  ok_start,
                                      ok_start, no_stop,    no_stop, no_stop};

// Every table gets an input named like it.
core_result glue_startup() {
    return CORE_OK;
}
void glue_cleanup() {}
void glue_create_input(REPLTBL* t) {
    t->input = std::make_unique<REPLINPUT>();
    t->input->name = t->desc->name;
}
void glue_table(REPLTBL*) {}
void glue_rec(REPLTBL*, const void*) {}
void glue_update(REPLTBL*, const void*, const void*) {}
void glue_flags(uint32_t) {}
void glue_event() {}
constexpr repl_glue kGlue = {glue_startup, glue_cleanup, glue_create_input, glue_table,
                             glue_rec,     glue_update,  glue_rec,          glue_table,
                             glue_table,   glue_flags,   glue_flags,        glue_event,
                             glue_flags,   glue_event};

REPLTBL* g_tables[2];

// The sender check of the data server: only the upstream's login holds "InfoSrc".
int infosrc_only(const char* group, const COREMSG* msg) {
    const char* name = msg->origin && msg->origin[0] ? msg->origin : msg->address;
    return strcmp(group, "InfoSrc") == 0 && name && strncmp(name, "UP.", 3) == 0 ? 1 : 0;
}

void write_ini(const std::string& path, char mode, int handle) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) abort();
    fprintf(f,
            "[options]\nconsole=-1\n[cache]\nflat_file=1\n"
            "[repl]\nmode=client\nchildren=KIDS.ds\nserver=UP.ds\nclient_trans_mode=%c\n"
            "postponed_msg_max_count=3\n[replerror]\nhandlecrcerror=0\nnotifycrcerror=%d\n"
            "[trace]\n",
            mode, handle);
    fclose(f);
}

// The INI file of each setting: checksum alerts off or on.
std::string g_ini[2];
const std::string& ini_of(uint8_t setup) {
    return g_ini[(setup >> 1) & 1];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/replc-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    if (chdir(dir) != 0) abort();
    for (int k = 0; k < 2; ++k) {
        g_ini[k] = std::string(dir) + "/fuzz" + std::to_string(k) + ".ini";
        write_ini(g_ini[k], 'A', k);
    }
    if (ini_startup(g_ini[0].c_str(), INI_QUIET) != CORE_OK) abort();
    queue_install(&kDropAll);
    repl_install_glue(&kGlue);
    repl_config config{0, infosrc_only, SCHEMA_PREV_VERSION, SCHEMA_VERSION, 1};
    if (repl_startup(&config, repl_tables::with_queue) != CORE_OK) abort();
    const table_desc* descs[] = {&Firm_desc, &Bond_desc};
    for (int i = 0; i < 2; ++i)
        if (repl_open_table(&g_tables[i], descs[i]) != CORE_OK) abort();
    repl_begintrans(REPL_TBL);
    for (REPLTBL* t : g_tables)
        if (repl_init_table(t) != CORE_OK) abort();
    repl_commit(REPL_TBL);
    return 0;
}

// A REPLC_DELETE_ROW_SEQ whose count is above 1024 (name, id, revision, count).
static bool long_marker_run(uint16_t code, const uint8_t* body, uint32_t len) {
    if (code != REPLC_DELETE_ROW_SEQ) return false;
    const void* end = memchr(body, 0, len);
    if (end == nullptr) return false;
    const uint32_t at = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - body) + 1 + 8;
    if (at + 4 > len) return false;
    uint32_t count;
    memcpy(&count, body + at, sizeof count);
    return count > 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t setup = data[0];
    // A fresh client: whatever the last input left open is given up, the tables emptied.
    replc_set_state(REPL_OFFLINE);
    if (repl_in_tbl_trans() || repl_in_queue_trans())
        repl_rollback((repl_in_tbl_trans() ? REPL_TBL : 0) | (repl_in_queue_trans() ? REPL_QUEUE : 0));
    replc_cleanup();
    ini_cleanup();
    if (ini_startup(ini_of(setup).c_str(), INI_QUIET) != CORE_OK || replc_startup() != CORE_OK)
        abort();
    repl_begintrans(REPL_TBL);
    if (repli_clear_database() != CORE_OK) abort();
    repl_commit(REPL_TBL);
    if (setup & 4) replc_start_replication();
    const char* sender = setup & 8 ? "EVIL.x" : "UP.ds";

    for (size_t at = 1; at + 3 <= size;) {
        const uint16_t code = static_cast<uint16_t>(0x8200 | data[at]);
        uint32_t len = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (len > size - at) len = static_cast<uint32_t>(size - at);
        // A busy server makes the client wait a second before it asks again, and a long run of
        // deletion markers only costs memory (millions of stored markers), so neither is sent.
        if (code != REPLC_SERVER_BUSY && !long_marker_run(code, data + at, len)) {
            CoreMsg m(code, 4);
            if (m.set_address(sender) != CORE_OK) abort();
            if (len && msg_set_body(m.get(), data + at, len) != CORE_OK) abort();
            repl_on_message(m.get());
        }
        at += len;
    }
    // Between messages no transaction stays open, and the checksums follow the rows.
    if (repl_in_tbl_trans() || repl_in_queue_trans()) abort();
    repl_begintrans(REPL_TBL);
    for (REPLTBL* t : g_tables) {
        uint32_t crc = 0;
        if (repli_recompute_crc(t, &crc) != CORE_OK || crc != t->input->crc) abort();
    }
    repl_commit(REPL_TBL);
    return 0;
}
