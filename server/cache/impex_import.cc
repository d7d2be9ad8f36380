// Reading the export file (layout in server/cache/impex_format.h): the checks of the whole file,
// the directory, and each selected table's section through its column map.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/byteorder.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/text.h"
#include "common/trace.h"
#include "server/cache/ctbl_ops.h"
#include "server/cache/impex_detail.h"
#include "server/cache/impex_format.h"

namespace {

// Longest [field_subst] and [field_init] values, terminator included.
constexpr size_t kSubstSize = 129;
constexpr size_t kInitSize = 257;

// Owns a COREMSG for one scope, so the many early returns of its users still free it. One object
// serves a whole loop of reads.
struct Message {
    COREMSG msg;
    Message() { msg_init(&msg); }
    ~Message() { msg_free(&msg); }
};

// A short read and a stream error both come back as ERR_DATA_FORMAT; the two are not told apart.
core_result read_exact(FILE* f, void* data, size_t n) {
    if (fread(data, 1, n, f) != n) return log_error(ERR_DATA_FORMAT, "IMPORT");
    return CORE_OK;
}

// *v is written even when the read fails, so callers must test the result before using it.
core_result read_u32(FILE* f, uint32_t* v) {
    uint32_t le = 0;
    core_result rc = read_exact(f, &le, sizeof le);
    *v = le32_to_host(le);
    return rc;
}

// Reads the next message into msg (cursor at its start). ERR_NOT_FOUND for the length 0 that ends
// a section; ERR_DATA_FORMAT for a short or too long message; ERR_NO_MEMORY.
core_result impex_read_msg(FILE* f, std::vector<uint8_t>* buffer, COREMSG* msg) {
    uint32_t length = 0;
    core_result rc = read_u32(f, &length);
    if (rc != CORE_OK) return rc;
    if (length == 0) return ERR_NOT_FOUND;
    // The length comes straight from the file, so it is bounded before it can drive the resize
    // below.
    if (length > IMPEX_MAX_MSG)
        return log_error(ERR_DATA_FORMAT, "IMPORT: msg is too long %u", length);
    // The buffer only grows and is shared by all messages of one import. Its size may therefore
    // exceed this message, and length, not size(), gives the bytes in use.
    if (buffer->size() < length) {
        try {
            buffer->resize(length);
        } catch (const std::bad_alloc&) {
            return log_error(ERR_NO_MEMORY, "IMPORT");
        }
    }
    if ((rc = read_exact(f, buffer->data(), length)) != CORE_OK) return rc;
    if (msg_set_body(msg, buffer->data(), length) != CORE_OK)
        return log_error(ERR_NO_MEMORY, "IMPORT");
    return CORE_OK;
}

// The signature, the header checksum and the body checksum; leaves *directory set.
core_result check_file(FILE* f, uint32_t* directory) {
    char signature[IMPEX_SIGNATURE_SIZE];
    core_result rc = read_exact(f, signature, sizeof signature);
    if (rc != CORE_OK) return rc;
    if (memcmp(signature, IMPEX_SIGNATURE, sizeof signature) != 0)
        return log_error(ERR_DATA_FORMAT, "IMPORT: wrong signature");
    // The five header words after the signature: body_len at 0, body_crc at 4, dir_offset at 8,
    // reserved at 12 and hdr_crc at 16. The checksum covers the first 16 bytes, so it leaves
    // itself out.
    uint8_t words[20];
    if ((rc = read_exact(f, words, sizeof words)) != CORE_OK) return rc;
    uint32_t hdr_crc = 0;
    hash_bytes(&hdr_crc, words, 16);
    if (hdr_crc != le32_to_host(u32_at(words + 16)))
        return log_error(ERR_DATA_FORMAT, "IMPORT: wrong hdrCrc");
    uint32_t left = le32_to_host(u32_at(words));
    const uint32_t body_crc = le32_to_host(u32_at(words + 4));
    *directory = le32_to_host(u32_at(words + 8));
    // The running value is carried from piece to piece. The stream stands at offset 29 here, after
    // 9 + 20 bytes read, which is where the body begins.
    uint32_t crc = 0;
    uint8_t piece[1 << 16];
    while (left > 0) {
        // fread may deliver less than asked, so the count really read is hashed and subtracted.
        // Zero bytes with some still due means the file is shorter than body_len says.
        const size_t n = fread(piece, 1, left < sizeof piece ? left : sizeof piece, f);
        if (n == 0) return log_error(ERR_DATA_FORMAT, "IMPORT");
        hash_bytes(&crc, piece, n);
        left -= static_cast<uint32_t>(n);
    }
    if (crc != body_crc) return log_error(ERR_DATA_FORMAT, "IMPORT: wrong fileCrc");
    return CORE_OK;
}

struct DirEntry {
    uint32_t offset;
    std::string name;
};

core_result read_directory(FILE* f, uint32_t at, std::vector<uint8_t>* buffer,
                           std::vector<DirEntry>* entries) {
    if (fseek(f, at, SEEK_SET) != 0) return log_error(ERR_DATA_FORMAT, "IMPORT");
    uint32_t count = 0;
    core_result rc = read_u32(f, &count);
    if (rc != CORE_OK) return rc;
    if (count > IMPEX_MAX_TABLES)
        return log_error(ERR_DATA_FORMAT, "IMPORT: too many tables %u", count);
    Message msg;
    for (uint32_t k = 0; k < count; ++k) {
        rc = impex_read_msg(f, buffer, &msg.msg);
        // Length 0 ends a section but has no meaning within the directory, whose count is already
        // known.
        if (rc == ERR_NOT_FOUND) return log_error(ERR_DATA_FORMAT, "IMPORT");
        if (rc != CORE_OK) return rc;
        uint32_t offset = 0;
        const char* name = nullptr;
        // Message k repeats the entries of all tables before it, so k + 1 entries are parsed and
        // the last one stays. For k = 2 the loop runs three times and leaves the offset and name
        // of table 2.
        for (uint32_t i = 0; i <= k; ++i)
            if (msg_parse(&msg.msg, "4c", &offset, &name) != CORE_OK)
                return log_error(ERR_DATA_FORMAT, "IMPORT");
        entries->push_back({offset, name});
    }
    return CORE_OK;
}

// One entry of the column map: a file column (-1: none) feeding a table field (null: none).
struct MapEntry {
    int32_t column;
    const field_desc* field;
    std::string value;  // for a field without column: its [field_init] text, empty for none
};

// The field array ends at the entry whose name is null. Names must match exactly, case included.
const field_desc* field_named(const table_desc* desc, const char* name) {
    for (const field_desc* f = desc->fields; f->name; ++f)
        if (strcmp(f->name, name) == 0) return f;
    return nullptr;
}

// Builds the map in two passes: one entry per file column in file order, then one per table field
// that no column feeds. With file columns A, B and table fields B, C it gives (0, none), (1, B),
// (-1, C).
std::vector<MapEntry> column_map(const table_desc* desc, const std::string& file_table,
                                 const std::vector<impex_column>& columns) {
    std::vector<MapEntry> map;
    for (size_t c = 0; c < columns.size(); ++c) {
        const field_desc* f = field_named(desc, columns[c].name.c_str());
        if (!f) {
            char subst[kSubstSize];
            const std::string key = file_table + "." + columns[c].name;
            (void)ini_get_string(subst, sizeof subst, "field_subst", key.c_str(), "");
            f = subst[0] ? field_named(desc, subst) : nullptr;
            if (f)
                log_printf("import: substituting the new field %s for the old field %s.%s\n",
                           f->name, file_table.c_str(), columns[c].name.c_str());
        }
        // Added even without a field: the values of a record follow each other in its message, so
        // an unused column still needs its turn.
        map.push_back({static_cast<int32_t>(c), f, {}});
    }
    for (const field_desc* f = desc->fields; f->name; ++f) {
        // Pointers can be compared because both come from desc->fields. A field reached through
        // [field_subst] counts as fed and gets no default.
        bool is_fed = false;
        for (const MapEntry& e : map)
            if (e.field == f) is_fed = true;
        if (is_fed) continue;
        char value[kInitSize];
        // Keyed by the present table name, whereas [field_subst] is keyed by the table name stored
        // in the file.
        const std::string key = std::string(desc->name) + "." + f->name;
        (void)ini_get_string(value, sizeof value, "field_init", key.c_str(), "");
        if (value[0])
            log_printf("import: using default value '%s' for the field %s.%s\n", value, desc->name,
                       f->name);
        map.push_back({-1, f, value});
    }
    return map;
}

core_result read_header(COREMSG* msg, std::string* table, std::vector<impex_column>* columns) {
    const char* name = nullptr;
    uint32_t count = 0;
    if (msg_parse(msg, "c4", &name, &count) != CORE_OK) return log_error(ERR_DATA_FORMAT, "IMPORT");
    *table = name;
    for (uint32_t i = 0; i < count; ++i) {
        const char* column = nullptr;
        uint8_t type = 0;
        uint32_t len = 0;
        uint32_t scale = 0;
        if (msg_parse(msg, "c144", &column, &type, &len, &scale) != CORE_OK)
            return log_error(ERR_DATA_FORMAT, "IMPORT");
        columns->push_back({column, type, len, scale});
    }
    return CORE_OK;
}

// Deletes every record of the table, first record of the database index first.
core_result impex_empty_table(CTBL* t, uint8_t* rec) {
    const auto db = static_cast<int32_t>(ctbl_get_desc(t)->db_index);
    // Each pass asks for the minimum afresh, since the record found before has just been deleted.
    // An empty table ends the loop with CORE_OK.
    for (;;) {
        int32_t found = 0;
        core_result rc = ctbl_get_min(t, db, nullptr, nullptr, rec, &found);
        if (rc != CORE_OK || !found) return rc;
        if ((rc = ctbl_delete_rec(t, db, rec)) != CORE_OK) return rc;
    }
}

core_result impex_import_table(FILE* f, CTBL* t, const char* flags, std::vector<uint8_t>* buffer) {
    const table_desc* desc = ctbl_get_desc(t);
    const bool ignore_errors = flags && strchr(flags, 'u');
    int codepage = 1251;
    (void)ini_get_int(&codepage, "field_codepage", "codepage", 1251);
    XTRACE("importing %s", desc->name);
    std::vector<uint8_t> rec(desc->rec_size);
    // The old records go before the section's header is read, so a later failure does not bring
    // them back.
    core_result rc = impex_empty_table(t, rec.data());
    if (rc != CORE_OK) return rc;
    Message msg;
    std::string file_table;
    std::vector<impex_column> columns;
    if ((rc = impex_read_msg(f, buffer, &msg.msg)) == CORE_OK)
        rc = read_header(&msg.msg, &file_table, &columns);
    // A section must open with a header. Without this change, an end mark in its place would reach
    // the caller as ERR_NOT_FOUND.
    if (rc == ERR_NOT_FOUND) rc = log_error(ERR_DATA_FORMAT, "IMPORT");
    if (rc != CORE_OK) return rc;
    const std::vector<MapEntry> map = column_map(desc, file_table, columns);
    // The same buffer served the deletions above, so it is cleared before the first record is put
    // together.
    memset(rec.data(), 0, rec.size());
    while ((rc = impex_read_msg(f, buffer, &msg.msg)) == CORE_OK) {
        for (size_t i = 0; i < map.size(); ++i) {
            const MapEntry& e = map[i];
            if (e.column < 0) {
                (void)impex_set_default(e.field, rec.data(),
                                        e.value.empty() ? nullptr : e.value.c_str());
                continue;
            }
            const impex_column& col = columns[e.column];
            rc = impex_load_field(&msg.msg, col, e.field, rec.data(),
                                  static_cast<unsigned>(codepage));
            if (rc == CORE_OK) continue;
            // The map index is also the file column's number here, because the column entries come
            // first in the map.
            if (rc == ERR_INVALID_PARAM) rc = err_invalid_field(static_cast<unsigned>(i));
            log_error(rc, "IMPORT load_field from %s.%s to %s.%s", file_table.c_str(),
                      col.name.c_str(), desc->name, e.field ? e.field->name : "(none)");
            // Flag 'u' forgives field errors only, after logging them; a failing ctbl_import_rec
            // still ends the table.
            if (ignore_errors) rc = CORE_OK;
            if (rc != CORE_OK) return rc;
        }
        if ((rc = ctbl_import_rec(t, rec.data())) != CORE_OK) return rc;
    }
    // ERR_NOT_FOUND is the normal way out, from the zero length after the last record. Only then
    // is ctbl_load_complete called.
    return rc == ERR_NOT_FOUND ? ctbl_load_complete(t) : rc;
}

}  // namespace

core_result impex_import(FILE* f, const std::vector<CTBL*>& tables, const char* flags) {
    uint32_t directory = 0;
    // Both checksums are verified before any table is touched, so a damaged file is refused while
    // the tables still hold their records.
    core_result rc = check_file(f, &directory);
    if (rc != CORE_OK) return rc;
    std::vector<uint8_t> buffer(1024);
    std::vector<DirEntry> entries;
    if ((rc = read_directory(f, directory, &buffer, &entries)) != CORE_OK) return rc;
    core_result first_failure = CORE_OK;
    for (CTBL* t : tables) {
        // A table that the directory does not list is passed over without an error and keeps its
        // records.
        for (const DirEntry& e : entries) {
            if (e.name != ctbl_get_desc(t)->name) continue;
            rc = fseek(f, e.offset, SEEK_SET) == 0 ? impex_import_table(f, t, flags, &buffer)
                                                   : log_error(ERR_DATA_FORMAT, "IMPORT");
            if (rc != CORE_OK) {
                // A failure ends the work on this table only. The remaining tables are still
                // tried, and the first error is the one returned.
                if (first_failure == CORE_OK) first_failure = rc;
                break;
            }
        }
    }
    return first_failure;
}
