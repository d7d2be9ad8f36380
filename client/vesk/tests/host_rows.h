// The rows a library host holds for a connection, and a data server's rows of a table in the same
// form, for tests that compare a subscriber's copy with its data server's table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/vesk/tests/host_process.h"
#include "testing/ds_node.h"
#include "testing/table_files.h"

namespace vesk_testing {

// The rows the host holds for connection h: its last snapshot (from the last event 21) with the
// added, updated and deleted rows after it applied, as the host prints them ("id FIELDS"),
// sorted.
inline std::vector<std::string> held_rows(const Host& host, const std::string& h) {
    std::map<uint32_t, std::string> rows;
    const std::string begin = "ev 21 " + h;
    for (const std::string& l : host.Lines()) {
        if (l == begin) {
            rows.clear();
            continue;
        }
        for (const char* event : {"ev 23 ", "ev 24 ", "ev 25 "}) {
            const std::string prefix = event + h + " ";
            if (l.rfind(prefix, 0) != 0) continue;
            const std::string row = l.substr(prefix.size());
            const uint32_t id = static_cast<uint32_t>(std::stoul(row));
            if (event[4] == '5')
                rows.erase(id);
            else
                rows[id] = row;
        }
    }
    std::vector<std::string> out;
    for (const auto& [id, row] : rows)
        out.push_back(row);
    std::sort(out.begin(), out.end());
    return out;
}

// The data server's rows of table as a host subscribed with the fields "rev" ("id rev"), or for
// Firm "rev,name" ("id rev|name"), prints them, sorted: from an export the data server writes
// into folder (its [ds] export_folder).
inline std::vector<std::string> exported_rows(const carrow_testing::DsNode& ds,
                                              const std::string& folder, const std::string& table) {
    const std::string name = ds.setup().login + "-" + table + ".exp";
    EXPECT_EQ("DB exported to file '" + name + "'",
              ds.command("repl export " + name + " " + table));
    TableRows tables = TableFiles(folder).read(folder + "/" + name);
    std::vector<std::string> rows;
    for (std::string row : tables[table]) {
        // "id:rev" or "id:rev:name"
        const size_t a = row.find(':'), b = row.find(':', a + 1);
        if (b != std::string::npos) row[b] = '|';
        row[a] = ' ';
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace vesk_testing
