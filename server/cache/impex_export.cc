// Writing the export file (layout in server/cache/impex_format.h).
#include <cstring>
#include <string>

#include "common/byteorder.h"
#include "common/log.h"
#include "common/text.h"
#include "common/trace.h"
#include "server/cache/ctbl_ops.h"
#include "server/cache/impex_detail.h"
#include "server/cache/impex_format.h"

namespace {

core_result too_long(uint32_t max_size) {
    return log_error(ERR_OVERFLOW, "EXPORT: the file would be longer than %u bytes", max_size);
}

// Writes through stdio, adding every byte to the running checksum. Refuses to write past
// max_size: beyond it the file's u32 positions and length would be cut.
struct Writer {
    // One run of checksummed output. After a failed write, at and crc already count the refused
    // bytes, so the callers stop at the first failure.
    FILE* f;
    uint64_t at;  // the file position of the next byte
    uint32_t max_size;
    uint32_t crc = 0;

    core_result bytes(const void* data, size_t n) {
        // The first test keeps the unsigned subtraction from wrapping. With max_size 100 and at
        // 90, 10 bytes still fit and leave at = 100, while 11 are refused before anything is
        // written.
        if (at > max_size || n > max_size - at) return too_long(max_size);
        at += n;
        hash_bytes(&crc, data, n);
        if (n && fwrite(data, 1, n, f) != n) return log_error(err_from_errno(), "EXPORT");
        return CORE_OK;
    }
    core_result u32(uint32_t v) {
        // Converting first makes the file the same on hosts of either byte order.
        const uint32_t le = host_to_le32(v);
        return bytes(&le, sizeof le);
    }
    // A message: its length, then its body.
    core_result message(const COREMSG& msg) {
        // The length does not count its own four bytes. A length of 0 is the end mark of a
        // section's records.
        core_result rc = u32(msg.length);
        return rc != CORE_OK ? rc : bytes(msg.body, msg.length);
    }
};

core_result position(FILE* f, long* at) {
    *at = ftell(f);
    return *at < 0 ? log_error(err_from_errno(), "EXPORT") : CORE_OK;
}

// Ties a message's buffer to a scope, so that the many early returns below free it.
struct Message {
    COREMSG msg;
    Message() { msg_init(&msg); }
    ~Message() { msg_free(&msg); }
};

// What export_record needs for each row. The record message is reused from row to row, and rc
// carries a failure out of the enumeration, because the callback can only say go on or stop.
struct ExportState {
    const table_desc* desc;
    Writer* out;
    Message record;
    core_result rc = CORE_OK;
};

int export_record(int32_t, const void* rec, void* context) {
    auto* s = static_cast<ExportState*>(context);
    // Composing appends to the body, so the previous row has to be emptied out first.
    msg_clear_body(&s->record.msg);
    s->rc = s->desc->rec_compose(&s->record.msg, rec);
    if (s->rc == CORE_OK) s->rc = s->out->message(s->record.msg);
    return s->rc == CORE_OK;
}

// One table's section: header, records in database-index order, end mark.
core_result impex_export_table(Writer* out, CTBL* t) {
    const table_desc* desc = ctbl_get_desc(t);
    XTRACE("exporting %s", desc->name);
    Message header;
    uint32_t columns = 0;
    // A null name ends the field array. The count is needed up front because it precedes the
    // columns in the header message.
    while (desc->fields[columns].name)
        ++columns;
    core_result rc = msg_compose(&header.msg, "c4", desc->name, columns);
    for (uint32_t i = 0; rc == CORE_OK && i < columns; ++i) {
        const field_desc& f = desc->fields[i];
        // Each column goes out as its name, a one-byte type, and four bytes each for length and
        // scale.
        rc =
            msg_compose(&header.msg, "c144", f.name, static_cast<uint32_t>(f.type), f.len, f.scale);
    }
    if (rc == CORE_OK) rc = out->message(header.msg);
    if (rc != CORE_OK) return rc;
    ExportState state{desc, out, {}};
    rc = ctbl_enum_recs(t, static_cast<int32_t>(desc->db_index), nullptr, nullptr, 0, export_record,
                        &state);
    // A callback that stops the enumeration leaves its reason in state.rc, so both codes must be
    // good before the end mark is written.
    if (rc == CORE_OK) rc = state.rc;
    return rc != CORE_OK ? rc : out->u32(0);
}

}  // namespace

// Writes front to back with the header words left as zeros, then seeks back to fill them in, since
// the length, checksum and directory position are known only once the body is complete.
core_result impex_export(FILE* f, const std::vector<CTBL*>& tables, uint32_t max_size) {
    static constexpr uint8_t kZeros[IMPEX_HEADER_SIZE - IMPEX_SIGNATURE_SIZE] = {};
    if (max_size < IMPEX_HEADER_SIZE) return too_long(max_size);
    if (fwrite(IMPEX_SIGNATURE, 1, IMPEX_SIGNATURE_SIZE, f) != IMPEX_SIGNATURE_SIZE ||
        fwrite(kZeros, 1, sizeof kZeros, f) != sizeof kZeros)
        return log_error(err_from_errno(), "EXPORT");
    // The signature and zeros went around the Writer, so at starts behind them and the body
    // checksum begins with the first section.
    Writer out{f, IMPEX_HEADER_SIZE, max_size};
    std::vector<uint32_t> offsets;
    core_result rc = CORE_OK;
    for (CTBL* t : tables) {
        long at = 0;
        if ((rc = position(f, &at)) != CORE_OK) return rc;
        // The cast loses nothing: the Writer has kept the position within max_size, itself a
        // 32-bit value.
        offsets.push_back(static_cast<uint32_t>(at));
        if ((rc = impex_export_table(&out, t)) != CORE_OK) return rc;
    }
    long directory = 0;
    if (fseek(f, 0, SEEK_END) != 0) return log_error(err_from_errno(), "EXPORT");
    if ((rc = position(f, &directory)) != CORE_OK) return rc;
    // The directory is the table count and then one message per table, pairing offsets[k] with the
    // name of tables[k].
    if ((rc = out.u32(static_cast<uint32_t>(tables.size()))) != CORE_OK) return rc;
    Message entries;
    for (size_t k = 0; k < tables.size(); ++k) {
        rc = msg_compose(&entries.msg, "4c", offsets[k], ctbl_get_desc(tables[k])->name);
        if (rc == CORE_OK) rc = out.message(entries.msg);
        if (rc != CORE_OK) return rc;
    }
    long end = 0;
    if ((rc = position(f, &end)) != CORE_OK) return rc;
    // This checksum covers the sections and the directory, that is, everything behind the header.
    const uint32_t body_crc = out.crc;
    if (fseek(f, IMPEX_HEADER_WORDS_AT, SEEK_SET) != 0)
        return log_error(err_from_errno(), "EXPORT");
    // A second Writer starts its own checksum at zero, so that it covers just the four header
    // words.
    Writer header{f, static_cast<uint64_t>(IMPEX_HEADER_WORDS_AT), max_size};
    // The length leaves out the header: with a header of 29 bytes, a file that ends at 1000 stores
    // 971.
    const uint32_t words[] = {static_cast<uint32_t>(end - IMPEX_HEADER_SIZE), body_crc,
                              static_cast<uint32_t>(directory), 0};
    for (uint32_t w : words)
        if ((rc = header.u32(w)) != CORE_OK) return rc;
    // The header's checksum follows the words it covers and is not part of them, so it is written
    // directly.
    const uint32_t hdr_crc = host_to_le32(header.crc);
    if (fwrite(&hdr_crc, 1, sizeof hdr_crc, f) != sizeof hdr_crc)
        return log_error(err_from_errno(), "EXPORT");
    return CORE_OK;
}
