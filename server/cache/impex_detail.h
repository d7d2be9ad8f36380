// Internals shared by the export and import files: the steps below _impex and the field
// conversions of the import. Same thread rule as _impex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/msg.h"
#include "server/cache/ctbl.h"
#include "server/cache/impex_format.h"

// A column as the file's table header describes it.
struct impex_column {
    std::string name;
    uint8_t type;  // field type letter
    uint32_t len;
    uint32_t scale;
};

// Writes the selected tables to f (positioned at its start). 0 or the first failure, logged;
// ERR_OVERFLOW, before a byte beyond it is written, when the file would grow past max_size
// (smaller than IMPEX_MAX_FILE only in tests).
[[nodiscard]] core_result impex_export(FILE* f, const std::vector<CTBL*>& tables,
                                       uint32_t max_size = IMPEX_MAX_FILE);
// Checks f and imports the sections of the selected tables. flags as _impex.
[[nodiscard]] core_result impex_import(FILE* f, const std::vector<CTBL*>& tables,
                                       const char* flags);

// Reads the value of file column col from msg and fills field f of rec with it; f null reads
// and drops the value. 0; ERR_INVALID_PARAM when the value cannot be converted (f then holds its
// type's empty value); the codec's code when the value cannot be read.
[[nodiscard]] core_result impex_load_field(COREMSG* msg, const impex_column& col,
                                           const field_desc* f, uint8_t* rec, unsigned codepage);
// Sets field f of rec from its value text, or to its type's empty value when value is null.
// 0, or the conversion's failure (ERR_INVALID_PARAM for a text the type refuses, ERR_OVERFLOW
// for a value too large for the column); the field then holds what the conversion wrote. The
// import ignores the result: a [field_init] value keeps its old lenient reading.
[[nodiscard]] core_result impex_set_default(const field_desc* f, uint8_t* rec, const char* value);
