// Internals shared by the engine's files (repl_*, repli_*, replc_*, repls_*): the process-wide
// state and small helpers. Same thread rule as the engine.
#pragma once

#include <cstdint>
#include <cstring>

#include "server/repl/repl.h"
#include "server/repl/repl_glue.h"

struct repl_engine {
    int master = 0, root = 0, server = 0, client = 0;
    char mode[32] = {};
    char children[64] = {};
    uint8_t priority = 4;
    uint32_t client_state = REPL_OFFLINE;
    uint32_t prev_version = 0, cur_version = 0;
    uint32_t life = 0, saved_life = 0;
    repl_privilege_fn privilege = nullptr;
    REPLTBL* tables[REPL_MAX_TABLES] = {};
    uint32_t table_count = 0;
    uint32_t inited_count = 0;
    CTBL* reg = nullptr;  // ReplReg
    int newly_constructed = 0;
    int tables_only = 0;
    int tbl_open = 0, queue_open = 0;
    core_result first_error = CORE_OK;
    int replicate_all = 0;  // set by truncation and the daily tasks, sent at the next TBL commit
};
extern repl_engine g_repl;

// The checksum upkeep of a table's input and outputs (nothing without them).
inline void repl_crc_add(REPLTBL* t, uint32_t v) {
    if (t->input) t->input->crc += v;
    for (auto& output : t->outputs)
        output->crc += v;
}
inline void repl_crc_sub(REPLTBL* t, uint32_t v) {
    if (t->input) t->input->crc -= v;
    for (auto& output : t->outputs)
        output->crc -= v;
}

// Ids and revisions lie in 1..0x7FFFFFFF.
inline constexpr uint32_t REPL_MAX_ID = 0x7FFFFFFF;
inline bool repl_valid_number(uint32_t v) {
    return v >= 1 && v <= REPL_MAX_ID;
}

// A record's id and rev (the first two columns of every replicated table).
inline uint32_t rec_id(const void* rec) {
    uint32_t v;
    memcpy(&v, rec, 4);
    return v;
}
inline uint32_t rec_rev(const void* rec) {
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t*>(rec) + 4, 4);
    return v;
}
inline void set_rec_id(void* rec, uint32_t id) {
    memcpy(rec, &id, 4);
}
inline void set_rec_rev(void* rec, uint32_t rev) {
    memcpy(static_cast<uint8_t*>(rec) + 4, &rev, 4);
}
