/*
 * Turns table descriptors into SQL by filling placeholders in templates from the configuration.
 * ReadConfig must load the templates before GenerateTable is called, and SetOutput chooses a
 * database, a script file or both. GenerateTable sends a drop, a create and then the index
 * statements through Execute, the single place where SQL reaches the script and the database.
 * ClearDatabase takes its SQL directly from the configuration and needs no templates.
 */
#include "store/nttbl/tgen.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fatal.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/trace.h"
#include "store/xdb/xstmt.h"

namespace {

// The position of a key is also its index in the types templates, which ReadConfig fills and
// ColumnType reads.
constexpr const char* kTypeKeys[15] = {"a",  "b",  "c",  "c_long", "d",  "s", "u4",    "u2",
                                       "u1", "i4", "i2", "i1",     "t", "o", "o_long"};

// "\n" to a line feed, "\t" to four blanks.
std::string unescape(const char* value) {
    std::string out;
    for (const char* p = value; *p; ++p) {
        // Looking at p[1] is valid even at the last character, where it is the terminator. A
        // backslash before any other character is copied unchanged.
        if (p[0] == '\\' && p[1] == 'n') {
            out += '\n';
            ++p;
        } else if (p[0] == '\\' && p[1] == 't') {
            out += "    ";
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// The type key of a field, or null.
const char* type_key(const field_desc* fd) {
    switch (fd->type) {
        case FIELD_A: return "a";
        case FIELD_B: return "b";
        case FIELD_C:
        case FIELD_W: return fd->len > 255 ? "c_long" : "c";
        case FIELD_D: return "d";
        case FIELD_S: return "s";
        // An integer of another length gives an empty key instead of null, so ColumnType does not
        // treat it as an unknown type.
        case FIELD_U: return fd->len == 4 ? "u4" : fd->len == 2 ? "u2" : fd->len == 1 ? "u1" : "";
        case FIELD_I: return fd->len == 4 ? "i4" : fd->len == 2 ? "i2" : fd->len == 1 ? "i1" : "";
        case FIELD_T: return "t";
        case FIELD_O: return fd->len > 255 ? "o_long" : "o";
        default: return nullptr;
    }
}

// Joins items with the first, inside and last templates.
template <class Items>
std::string build_list(const Items& items, const std::string& first, const std::string& inside,
                       const std::string& last) {
    std::string list;
    for (size_t i = 0; i < items.size(); ++i)
        list = i == 0 ? tgen_replace(first, "%col%", items[i])
                      : tgen_replace(tgen_replace(inside, "%cols%", list), "%col%", items[i]);
    return tgen_replace(last, "%cols%", list);
}

// The section holds SQL lines, which reach this callback split at an equals sign, so the two
// halves are joined again: "DELETE FROM x WHERE a" and "1" become "DELETE FROM x WHERE a=1".
int append_clear_line(const char* key, const char* value, void* context) {
    auto* text = static_cast<std::string*>(context);
    if (!text->empty()) *text += '\n';
    *text += key;
    if (*value) *text += std::string("=") + value;
    return 1;
}

}  // namespace

// Replaces every occurrence of name, which must not be empty or the search would never advance.
std::string tgen_replace(std::string text, const std::string& name, const std::string& value) {
    size_t pos = 0;
    while ((pos = text.find(name, pos)) != std::string::npos) {
        text.replace(pos, name.size(), value);
        // Skipping the inserted value keeps it from being searched again; a value that contains
        // name would otherwise loop forever.
        pos += value.size();
    }
    return text;
}

TTableGen::~TTableGen() {
    CloseScript();
}

core_result TTableGen::ReadConfig() {
    struct Key {
        const char* section;
        const char* key;
        std::string* value;
    };
    Templates& t = t_;
    // These keys are all required, and each points at the member that receives its text.
    std::vector<Key> keys = {
        {"sqlgen/table", "suffix", &t.suffix},
        {"sqlgen/table", "create", &t.create},
        {"sqlgen/table", "drop", &t.drop},
        {"sqlgen/table", "column", &t.column},
        {"sqlgen/table", "cols_first", &t.cols_first},
        {"sqlgen/table", "cols_inside", &t.cols_inside},
        {"sqlgen/table", "cols_last", &t.cols_last},
        {"sqlgen/table", "primary_key", &t.primary_key},
        {"sqlgen/index", "index", &t.index},
        {"sqlgen/index", "unique_index", &t.unique_index},
        {"sqlgen/index", "column", &t.icolumn},
        {"sqlgen/index", "cols_first", &t.icols_first},
        {"sqlgen/index", "cols_inside", &t.icols_inside},
        {"sqlgen/index", "cols_last", &t.icols_last},
    };
    for (int i = 0; i < 15; ++i)
        keys.push_back({"sqlgen/types", kTypeKeys[i], &t.types[i]});
    for (const Key& k : keys) {
        char value[1024];
        const core_result rc = ini_get_string(value, sizeof value, k.section, k.key, "");
        if (rc != CORE_OK) {
            log_printf("tgen: cannot get key '%s' from section '%s'\n", k.key, k.section);
            log_error(rc, "tgen: cannot read config");
            // Reaches the script only if SetOutput has opened one before ReadConfig is called.
            if (script_) fprintf(script_, "cannot read config\n");
            return rc;
        }
        *k.value = unescape(value);
    }
    // This key is optional: its result code is ignored, and an empty value matches no named index
    // in GenerateIndexes.
    char value[1024];
    (void)ini_get_string(value, sizeof value, "sqlgen/index", "nonunique_name", "");
    t.nonunique_name = unescape(value);
    return CORE_OK;
}

// A null db produces only a script, and a null or empty script name produces no file. If the file
// cannot be created, db is already in effect.
core_result TTableGen::SetOutput(XDB* db, const char* script) {
    db_ = db;
    // The previous script is closed before the new one is opened, so the same path can be used
    // again; mode "w" then empties it.
    CloseScript();
    if (script && *script) {
        script_ = fopen(script, "w");
        if (!script_) return log_error(err_from_errno(), "tgen: cannot create script '%s'", script);
    }
    return CORE_OK;
}

void TTableGen::CloseScript() {
    if (script_) fclose(script_);
    // Resetting the pointer makes a second call harmless, such as the destructor's after an
    // explicit close.
    script_ = nullptr;
}

core_result TTableGen::Execute(const std::string& text) {
    // The statement is written and flushed before it runs, so the script shows it even if the
    // database rejects it.
    if (script_) {
        fprintf(script_, "%s\n", text.c_str());
        fflush(script_);
    }
    if (!db_) return CORE_OK;
    XTRACE("tgen: executing sql '%s'", text.c_str());
    try {
        XStmt stmt(db_);
        stmt.SetSQL(text.c_str());
        stmt.Execute(false);
    } catch (const XDBEx& ex) {
        ex.Report("tgen: cannot execute sql");
        return ERR_TBL_DB;
    }
    return CORE_OK;
}

std::string TTableGen::ColumnType(const field_desc* fd) const {
    const char* key = type_key(fd);
    if (!key) {
        log_printf("TTableGen: unknown fd->type '%c' in field '%s'\n", static_cast<char>(fd->type),
                   fd->name);
        fatal_stop("unknown type '%c' of the field '%s'", static_cast<char>(fd->type), fd->name);
    }
    for (int i = 0; i < 15; ++i) {
        if (strcmp(kTypeKeys[i], key) != 0) continue;
        // With 15 digits and scale 2, "decimal(%typen%,%typem%)" becomes "decimal(15,2)"; %size%
        // is the field's size in bytes.
        std::string text = tgen_replace(t_.types[i], "%typen%", std::to_string(fd->len));
        text = tgen_replace(text, "%typem%", std::to_string(fd->scale));
        return tgen_replace(text, "%size%", std::to_string(fd->size));
    }
    return "";
}

std::string TTableGen::IndexColumns(const table_desc* desc, const index_desc* index) const {
    std::vector<std::string> cols;
    for (int i = 0; i < INDEX_MAX_COLUMNS && index->fields[i] >= 0; ++i)
        cols.push_back(tgen_replace(t_.icolumn, "%colname%", desc->fields[index->fields[i]].name));
    return build_list(cols, t_.icols_first, t_.icols_inside, t_.icols_last);
}

core_result TTableGen::GenerateTable(const table_desc* desc) {
    const std::string name = desc->name;
    // With a suffix configured, only tables whose names end in it are generated, and skipping
    // counts as success. The length test comes first because the subtraction would wrap for a name
    // shorter than the suffix.
    if (!t_.suffix.empty() && (name.size() < t_.suffix.size() ||
                               name.compare(name.size() - t_.suffix.size(), std::string::npos,
                                            t_.suffix) != 0)) {
        XTRACE("tgen: skipping generation of table '%s'", desc->name);
        return CORE_OK;
    }
    XTRACE("tgen: generating table '%s'", desc->name);
    (void)Execute(tgen_replace(t_.drop, "%tablename%", name));
    std::vector<std::string> cols;
    for (const field_desc* f = desc->fields; f->name; ++f)
        cols.push_back(
            tgen_replace(tgen_replace(t_.column, "%colname%", f->name), "%sqltype%", ColumnType(f)));
    const std::string columns = build_list(cols, t_.cols_first, t_.cols_inside, t_.cols_last);
    // A unique first index becomes the primary key inside the create statement, and
    // GenerateIndexes is then told to start at the second one. Otherwise %pk% is replaced by
    // nothing and all indexes are created separately.
    const bool pk_used = desc->indexes[0].name && desc->indexes[0].unique;
    std::string pk;
    if (pk_used)
        pk = tgen_replace(tgen_replace(t_.primary_key, "%icols%", IndexColumns(desc, desc->indexes)),
                          "%tablename%", name);
    std::string create = tgen_replace(t_.create, "%tablename%", name);
    create = tgen_replace(create, "%columns%", columns);
    create = tgen_replace(create, "%pk%", pk);
    core_result rc = Execute(create);
    if (rc == CORE_OK) return GenerateIndexes(desc, pk_used);
    if (script_) fprintf(script_, "error generating table '%s': 0x%08X\n", desc->name, rc);
    return rc;
}

// Stops at the first failure; the table and the indexes created before it remain.
core_result TTableGen::GenerateIndexes(const table_desc* desc, bool from_second) {
    for (const index_desc* index = desc->indexes + (from_second ? 1 : 0); index->name; ++index) {
        std::string text = index->unique ? t_.unique_index : t_.index;
        text = tgen_replace(text, "%indexname%", index->name);
        text = tgen_replace(text, "%tablename%", desc->name);
        text = tgen_replace(text, "%icols%", IndexColumns(desc, index));
        // Only the index named by nonunique_name gets the table name as prefix, so tables sharing
        // that index name can have distinct ones: "%prefix%_%indexname%" gives "orders_BY_ID" for
        // table orders and index BY_ID.
        text = tgen_replace(text, "%prefix%", t_.nonunique_name == index->name ? desc->name : "");
        // An empty template switches off that sort of index without an error.
        if (text.empty()) continue;
        const core_result rc = Execute(text);
        if (rc != CORE_OK) {
            if (script_) fprintf(script_, "error generating table '%s': 0x%08X\n", desc->name, rc);
            return rc;
        }
    }
    return CORE_OK;
}

core_result TTableGen::ClearDatabase() {
    XTRACE("tgen: clearing database");
    // The lines of the section are gathered into one text and sent as a single statement, not one
    // by one.
    std::string text;
    (void)ini_enum_section("sqlgen/clear", append_clear_line, &text);
    return Execute(text) == CORE_OK ? CORE_OK : ERR_TBL_DB;
}
