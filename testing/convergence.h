// How far data servers fed by the upstream tool are from it, and a subscriber's copies from its
// data server's Quote table: the checks that end the multi-process replication tests. Test
// process only; the test process must be logged in to the site as ROOT (carrow_recorder.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "schema/tables.h"
#include "testing/ds_node.h"
#include "testing/online_subscriber.h"
#include "testing/upstream.h"

namespace carrow_testing {

// The value of key ("next_rev", "crc") of table in the upstream tool's "status" answer
// ("Issue next_id=21 next_rev=40 crc=0x0000ABCD; Quote ..."); "" when missing.
std::string status_value(const std::string& status, const std::string& table,
                         const std::string& key);
// "" when each of the tables has the tool's checksum and next revision on node (a table the tool
// holds nothing of: 0x00000000 and 1); otherwise the node's login and what differs.
std::string difference(Upstream& up, const DsNode& node, const std::vector<std::string>& tables);

}  // namespace carrow_testing

namespace online_testing {

// The columns the Quote copies hold, and a subscription of all Quote rows by that index.
inline constexpr const char* kQuoteFields = "rev,issue_name,firm_name,price";
inline constexpr const char* kQuoteIndex = "issue_name;firm_name";

using Copy = std::map<uint32_t, Bytes>;  // record id -> values

// The values of kQuoteFields for a Quote record, as a subscription sends them.
Bytes quote_values(const Quote_rec& r);
// What each connection of s holds after its records: its last snapshot and the changes since.
std::map<uint32_t, Copy> copies(const Subscriber& s);
// Waits (bounded by limit) until s has the SYNCHRONIZED of connection id, looking at its records
// from *looked on (moved past what it looked at).
bool synchronized(Subscriber& s, uint32_t id, size_t* looked, std::chrono::milliseconds limit);
// Waits (bounded) until everything the data server at ds sent s before now has arrived: a
// snapshot-only connection of an empty range travels behind it.
bool settle(Subscriber& s, const std::string& ds, std::chrono::milliseconds limit);
// The Quote rows the node holds, from its export into exports (its [ds] export_folder).
std::vector<Quote_rec> quote_table(const carrow_testing::DsNode& node, const std::string& exports);

}  // namespace online_testing
