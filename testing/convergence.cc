/*
 * Replays a subscriber's recorded messages into row copies, and reads the data server's own rows
 * from an export. quote_values puts an exported row into the same byte form for comparing. Run
 * settle first, since copies does not drain.
 */
#include "testing/convergence.h"

#include <cstring>

#include "testing/table_files.h"

namespace online_testing {

Bytes quote_values(const Quote_rec& r) {
    // Same order as kQuoteFields, since a copy is one undivided run of bytes.
    return Body()
        .u32(r.rev)
        .text(r.issue_name)
        .text(r.firm_name)
        .raw(Bytes(r.price, r.price + (16 + 1) / 2));
}

std::map<uint32_t, Copy> copies(const Subscriber& s) {
    std::map<uint32_t, Copy> out;
    for (const Received& m : s.records()) {
        uint32_t conn = 0, rec_id = 0;
        if (m.body.size() < 4) continue;
        memcpy(&conn, m.body.data(), sizeof conn);
        if (m.code == BEGIN) out[conn].clear();
        // BEGIN needs only the connection id, so it is handled above; rows have their id in bytes
        // 4 to 7.
        if (m.body.size() < 8) continue;
        memcpy(&rec_id, m.body.data() + 4, sizeof rec_id);
        const Bytes v(m.body.begin() + 8, m.body.end());
        if (m.code == ADDROW || m.code == UPDATEROW) out[conn][rec_id] = v;
        if (m.code == DELETEROW) out[conn].erase(rec_id);
    }
    return out;
}

bool synchronized(Subscriber& s, uint32_t id, size_t* looked, std::chrono::milliseconds limit) {
    return carrow_testing::wait_until(
        [&] {
            s.drain();
            // A match returns before the increment, so *looked stays on that record.
            for (; *looked < s.records().size(); ++*looked) {
                const Received& r = s.records()[*looked];
                if (r.code == SYNCHRONIZED && r.body == id_body(id)) return true;
            }
            return false;
        },
        limit);
}

bool settle(Subscriber& s, const std::string& ds, std::chrono::milliseconds limit) {
    constexpr uint32_t kBarrier = 0xB0B0;
    // Taken before the request: each settle uses the same id, and an earlier recorded SYNCHRONIZED
    // must not end this wait.
    size_t looked = s.records().size();
    s.request(ds, OPEN,
              open_body(kBarrier, 2, "Quote", kQuoteFields, kQuoteIndex, "~~\x01~", "~~\x01~", 0));
    return synchronized(s, kBarrier, &looked, limit);
}

std::vector<Quote_rec> quote_table(const carrow_testing::DsNode& node, const std::string& exports) {
    const std::string name = "quotes-" + node.setup().login + ".exp";
    const std::string answer = node.command("repl export " + name + " Quote");
    EXPECT_EQ(answer, "DB exported to file '" + name + "'");
    std::vector<Quote_rec> table;
    for (const Bytes& b : TableFiles(node.dir()).records(exports + "/" + name, Quote_desc)) {
        Quote_rec r;
        // Each record must hold at least sizeof r bytes.
        memcpy(&r, b.data(), sizeof r);
        table.push_back(r);
    }
    return table;
}

}  // namespace online_testing
