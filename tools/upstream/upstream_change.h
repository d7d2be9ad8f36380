// Live changes as the upstream tool describes them before applying and publishing them, and the
// text form of a publication (a script line or a text command; grammar in upstream --help):
//   publication = ["group"] change (";" change)*
//   change      = "add" TABLE value* | "update" TABLE ID value+ | "delete" TABLE ID
//               | "remove" TABLE ID | "skip" TABLE
//   value       = COLUMN "=" TEXT | COLUMN "=" '"' TEXT '"'
// Plain data and functions; no state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "schema/schema.h"

enum class upstream_op {
    add,     // REPLC_ONLINE_ADD
    update,  // REPLC_ONLINE_UPDATE
    del,     // REPLC_ONLINE_DELETE: the row goes, a deletion marker stays
    remove,  // REPLC_ONLINE_DELETE_EMPTY: the row goes without a marker
    skip,    // REPLC_ONLINE_SKIPPED: a revision used up, nothing stored
};

struct upstream_change {
    upstream_op op = upstream_op::add;
    const table_desc* desc = nullptr;
    uint32_t id = 0;  // update, del, remove: the row
    // Columns set from their texts (never id or rev).
    std::vector<std::pair<const field_desc*, std::string>> values;
    // add: the row the values are set on (empty: a cleared row).
    std::vector<uint8_t> row;
};

struct upstream_publication {
    std::vector<upstream_change> changes;
    bool group = false;  // REPLC_ONLINE_BEGIN/END instead of one REPLC_ONLINE
};

// Parses a publication. 0; ERR_INVALID_PARAM with *error naming what is wrong (an unknown word,
// table or column, a missing id or value, a bad quote).
[[nodiscard]] core_result upstream_parse(const std::string& text, upstream_publication* out,
                                         std::string* error);
// The table of the schema's table list with this name (exact), or null.
const table_desc* upstream_find_table(const char* name);
