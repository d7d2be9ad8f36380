// The rows a library host holds for a connection, in the form of exported_rows
// (testing/chain_site.h), for tests that compare a subscriber's copy with its data server's table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/vesk/tests/host_process.h"
#include "testing/chain_site.h"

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

}  // namespace vesk_testing
