// The export and import file: any selection of the open tables of the table cache, each with its
// column list, in one file with a signature, two checksums and a table directory (the format is
// in server/cache/impex_format.h). Used for the save file, batch import and export and the
// flat-file archive. Called on the cache's thread, inside the caller's transaction; one call opens,
// writes or reads, and closes the file.
//
// Settings: [export] and [import] `default` (1) and one key per table (the section default):
// the tables of the list "ini"; [field_subst] "<file table>.<file column>": the table field that
// receives a column the table lacks; [field_init] "<table>.<field>": the value text of a field no
// file column feeds; [field_codepage] `codepage` (1251): code page of 8-bit text read into UTF-16.
#pragma once

#include "common/result.h"

// Exports (direction 0) or imports (non-zero) the tables selected by tables: null or "" every
// open table in opening order, "ini" the [export] or [import] keys, else names separated by ","
// or ";" (blanks and tabs around them ignored; unknown names logged and skipped). flags: an
// import whose flags hold "u" keeps a record whose column cannot be converted (the field gets its
// empty value). An export replaces path only once the new file is complete on disk, so a failure
// leaves the previous file whole. ERR_INVALID_PARAM for an empty path, the system error's code
// when the file cannot be opened, ERR_DATA_FORMAT for a damaged file (nothing imported); else
// the first failure of a table, the other tables being imported all the same.
[[nodiscard]] core_result _impex(const char* path, const char* tables, int direction,
                                 const char* flags);
