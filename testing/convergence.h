// How far a subscriber's copies are from its data server's Quote table: the checks that end the
// multi-process replication tests (Upstream::difference compares a data server with the tool). Test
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
