// Reads arbitrary bytes as the data server's online messages the library takes apart: a column
// description followed by a row (both as the library reads them, narrow and wide) and a table
// scheme reply. No input may crash, read outside the record, or give a text longer than its
// column allows.
//
// Input: a selector byte (bit 0: scheme, else format and row), then for the row a count byte,
// the format text with its 0 byte, and the row's body; for the scheme the reply's body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/vesk/columns.h"
#include "client/vesk/scheme.h"
#include "platform/carrow/carrow.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

size_t wide_length(const char16_t* w) {
    size_t n = 0;
    while (w[n] != 0)
        ++n;
    return n;
}

void read_row(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint32_t count = data[0];
    const auto* format = reinterpret_cast<const char*>(data + 1);
    const size_t rest = size - 1;
    const size_t format_length = strnlen(format, rest);
    if (format_length == rest) return;  // no 0 byte: no format text
    const std::string text(format, format_length);
    const uint8_t* body = data + 1 + format_length + 1;
    const size_t body_length = rest - format_length - 1;
    for (bool wide : {false, true}) {
        std::vector<OnlineColumn> columns;
        online_parse_format(columns, count, text.c_str());
        CommServMsg msg;
        CommServConstructMsg(&msg);
        CommServSetMsgBody(&msg, body, static_cast<uint32_t>(body_length));
        RowReader row(&msg);
        for (OnlineColumn& column : columns) {
            const void* value = column.Read(row, wide);
            if (value == nullptr) continue;
            if (wide && column.type() == 'o') {
                check(wide_length(static_cast<const char16_t*>(value)) <= column.size());
            } else if (column.type() == 'c' || column.type() == 'w') {
                check(strlen(static_cast<const char*>(value)) <= column.size());
            } else if (column.type() == 'o') {
                check(strlen(static_cast<const char*>(value)) <= 2 * column.size());
            } else {
                check(strlen(static_cast<const char*>(value)) < 67);
            }
        }
        CommServDestructMsg(&msg);
    }
}

void read_scheme(const uint8_t* data, size_t size) {
    CommServMsg reply;
    CommServConstructMsg(&reply);
    CommServSetMsgBody(&reply, data, static_cast<uint32_t>(size));
    TableScheme* scheme = vesk_read_scheme(&reply);
    if (scheme != nullptr) {
        for (uint32_t t = 0; t < scheme->tablesCount; ++t) {
            const DSTable* table = scheme->tables[t];
            check(strnlen(table->name, sizeof table->name) < sizeof table->name);
            for (uint32_t c = 0; c < table->columnsCount; ++c) {
                check(strnlen(table->columns[c].type, 32) < 32);
            }
        }
    }
    vesk_free_scheme(scheme);
    CommServDestructMsg(&reply);
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silenced = (CommServRegisterPrintCallback([](const char*) {}), true);
    (void)silenced;
    if (size < 1) return 0;
    if (data[0] & 1) {
        read_scheme(data + 1, size - 1);
    } else {
        read_row(data + 1, size - 1);
    }
    return 0;
}
