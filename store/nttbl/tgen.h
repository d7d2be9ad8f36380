// The SQL generator (log prefix "tgen:"): writes the DDL of the data server's tables from their
// record descriptors and from SQL templates in the INI file ([sqlgen/table], [sqlgen/index],
// [sqlgen/types]), so that one program creates its tables on different database products. Every
// generated text goes to an optional script file and, when applying, to the database. It also
// clears the database on request ([sqlgen/clear]). One thread; the templates are read once.
//
// Template values: "\n" (backslash, n) becomes a line feed and "\t" four blanks. Placeholders:
//   table create %tablename% %columns% %pk%   drop %tablename%   column %colname% %sqltype%
//   cols_first %col%   cols_inside %cols% %col%   cols_last %cols%
//   primary_key %icols% %tablename%
//   index, unique_index %indexname% %tablename% %icols% %prefix%   index column %colname%
//   types (a b c c_long d s u4 u2 u1 i4 i2 i1 t o o_long) %typen% %typem% %size%
#pragma once

#include <cstdio>
#include <string>

#include "common/result.h"
#include "schema/schema.h"

class XDB;

class TTableGen {
  public:
    TTableGen() = default;
    ~TTableGen();
    TTableGen(const TTableGen&) = delete;
    TTableGen& operator=(const TTableGen&) = delete;

    // Reads the templates. 0, or the INI reader's code for the first missing key (logged
    // "tgen: cannot get key '%s' from section '%s'\n" and "tgen: cannot read config").
    [[nodiscard]] core_result ReadConfig();
    // Where generated texts go: the database (db null: nowhere) and a script file (empty: none;
    // otherwise created anew). ERR_UNKNOWN_ERRNO-style code when the script cannot be created.
    [[nodiscard]] core_result SetOutput(XDB* db, const char* script);
    // Closes the script file.
    void CloseScript();

    // Drops and creates desc's table with its primary key and indexes. 0 (also for a table the
    // suffix skips), or ERR_TBL_DB when a create or index statement fails (the script then gets
    // "error generating table '%s': 0x%08X").
    [[nodiscard]] core_result GenerateTable(const table_desc* desc);
    // Generates desc's indexes from the first, or from the second when from_second.
    [[nodiscard]] core_result GenerateIndexes(const table_desc* desc, bool from_second);
    // Runs the lines of [sqlgen/clear] as one statement. 0 or ERR_TBL_DB.
    [[nodiscard]] core_result ClearDatabase();

    // The column type text of a field (its [sqlgen/types] template filled in).
    std::string ColumnType(const field_desc* fd) const;

  private:
    [[nodiscard]] core_result Execute(const std::string& text);
    std::string IndexColumns(const table_desc* desc, const index_desc* index) const;

    struct Templates {
        std::string suffix, create, drop, column, cols_first, cols_inside, cols_last, primary_key;
        std::string index, unique_index, icolumn, icols_first, icols_inside, icols_last;
        std::string nonunique_name;
        std::string types[15];
    } t_;
    XDB* db_ = nullptr;
    FILE* script_ = nullptr;
};

// Every occurrence of name in text replaced by value; the search goes on behind each value.
std::string tgen_replace(std::string text, const std::string& name, const std::string& value);
