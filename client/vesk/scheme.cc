/*
 * Asks for the table scheme, turns the reply into a TableScheme tree and frees that tree. Reading
 * takes two passes: names and types are collected first, then copied into the tree, so a reply
 * that breaks off midway returns null before any part of the tree is allocated.
 */
#include "client/vesk/scheme.h"

#include <string>
#include <vector>

#include "client/vesk/connection.h"
#include "client/vesk/report.h"
#include "common/channel/partial_parser.h"
#include "common/text.h"

namespace {

// These pointers come from the parser and are not owned; they are used only while the reply and
// its parse scope still live in vesk_read_scheme.
struct ParsedColumn {
    const char* name;
    const char* type;
};
struct ParsedTable {
    const char* name;
    std::vector<ParsedColumn> columns;
};

}  // namespace

bool vesk_make_scheme_request(CommServMsg* msg) {
    msg->code = LIBMSG_ONLINESRV_SCHEME;
    msg->priority = ONLINE_PRIORITY;
    return CommServSetMsgToAddress(msg, ".ds") != 0;
}

TableScheme* vesk_read_scheme(CommServMsg* reply) {
    if (const char* error = CommServGetReplyError(reply)) {
        vesk_report("OpenScheme cannot get scheme - '%s'", error);
        return nullptr;
    }
    // One parse state carries the position from call to call, so the calls below must follow the
    // order of the body exactly.
    PartialParseScope parse(reply);
    uint32_t version = 0, count = 0;
    if (!PartialParser::Parse(reply, &parse.state, "44", &version, &count)) {
        vesk_report("OpenScheme cannot parse version, tablesCount");
        return nullptr;
    }
    vesk_clear_error();
    // The counts come from the network: the tables are read first and the tree is built from
    // what was actually read, so a count beyond the body never sizes an allocation.
    std::vector<ParsedTable> tables;
    // With a count of 1000000 and a body that holds two tables, the parse fails at t = 2 and the
    // function returns null, having stored two entries.
    for (uint32_t t = 0; t < count; ++t) {
        ParsedTable table{};
        uint32_t columns = 0;
        if (!PartialParser::Parse(reply, &parse.state, "c4", &table.name, &columns)) {
            vesk_report("ParseTables cannot parse name, columnsCount for table %d",
                        static_cast<int>(t));
            return nullptr;
        }
        vesk_clear_error();
        for (uint32_t c = 0; c < columns; ++c) {
            ParsedColumn column{};
            if (!PartialParser::Parse(reply, &parse.state, "cc", &column.name, &column.type)) {
                vesk_report("ParseColumn cannot parse name, format for column %s.%d", table.name,
                            static_cast<int>(c));
                return nullptr;
            }
            table.columns.push_back(column);
        }
        tables.push_back(std::move(table));
    }
    // Every table was read by now, so tables holds exactly count entries and the indexing below
    // stays in range.
    auto* scheme = new TableScheme{version, count, new DSTable*[count]()};
    for (uint32_t t = 0; t < count; ++t) {
        const ParsedTable& parsed = tables[t];
        const uint32_t n = static_cast<uint32_t>(parsed.columns.size());
        auto* table = new DSTable{};
        text_ncopy(table->name, parsed.name, sizeof table->name);
        table->columnsCount = n;
        // A table without columns gets an array of length 0, which is still a valid pointer for
        // delete[].
        table->columns = new DSColumnDef[n]();
        for (uint32_t c = 0; c < n; ++c) {
            text_ncopy(table->columns[c].name, parsed.columns[c].name,
                       sizeof table->columns[c].name);
            text_ncopy(table->columns[c].type, parsed.columns[c].type,
                       sizeof table->columns[c].type);
        }
        scheme->tables[t] = table;
    }
    return scheme;
}

void vesk_free_scheme(TableScheme* scheme) {
    if (scheme == nullptr) return;
    // The release trusts tablesCount and the pointers in the tree, so whoever holds the tree must
    // leave them unchanged.
    for (uint32_t t = 0; t < scheme->tablesCount; ++t) {
        if (scheme->tables[t] != nullptr) delete[] scheme->tables[t]->columns;
        delete scheme->tables[t];
    }
    delete[] scheme->tables;
    delete scheme;
}
