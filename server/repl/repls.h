// The replication server (server role: modes "master", "root" and "inter"): answers the
// REPLS_START requests of child data servers with the outputs that the output hooks
// (server/repl/repl_glue.h) offer, each output's rows, deletion markers and skipped revision
// ranges in revision order within a record budget per request, and its checksum; an intermediate
// node passes a request naming only outputs it does not offer on to its own server. Keeps nothing
// per client between requests. Runs on the engine's thread.
//
// Settings, [repl], read by repls_startup:
//   max_records_to_post       16000 the record budget of one request (0 or less: no output)
//   msg_mode                  1     1: the answers for one output travel as one composite
//                                   (ending its block at kReplsCompositeBytes); 0: a message each
// The defaults were measured (bench/replnet_bench.cc, 300,000 Quote rows): a client that asks
// for the next block as soon as a composite block arrives overlaps its applying with the
// server's composing; 16,000 rows balance that overlap against the wait for the first block
// (1,000 rows: 0.31 of the plain network's rate, 16,000: 0.49-0.61, 64,000: 0.20).
//   msg_min_size_to_compress  0     above 0: a composite body at least this long travels as
//                                   REPLC_COMPRESSED_MSG
//   server                    ""    the address an intermediate node forwards requests to
#pragma once

#include "common/msg.h"
#include "common/result.h"
#include "server/repl/repl.h"

inline constexpr int32_t kReplsBudget = 16000;
inline constexpr int32_t kReplsMsgMode = 1;
// A composite ends its block early once its body holds this many bytes, whatever is left of the
// record budget: wide rows (16,000 News rows of 4 KB) would otherwise exceed the messaging
// layer's record limit of 64 MiB, and the answer could never be posted. The client asks for the
// next block as after a spent budget.
inline constexpr uint32_t kReplsCompositeBytes = 16u << 20;

// Reads the settings and logs "repls: max_records_to_post: %d\n". 0.
[[nodiscard]] core_result repls_startup();
// Messages 0x8100-0x81FF: answers REPLS_START and returns 1 (without the server role it only
// logs that the request is ignored); 0 for every other code.
int repls_on_message(COREMSG* msg);
// The first output named name (whole, case-sensitive) over the tables in the engine's order and
// their outputs in order: 1 with *table and *output set, or 0 with both null.
int repls_find_output(const char* name, REPLTBL** table, REPLOUTPUT** output);
