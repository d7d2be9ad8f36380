// Publishing live changes: each publication is applied to the tool's own tables through the
// replication engine's master-mode operations (ids and revisions from the tables' counters) and
// sent to every address as one REPLC_ONLINE compound, or as a REPLC_ONLINE_BEGIN / changes /
// REPLC_ONLINE_END group, with the base revision and base checksum (record hash) of the row each
// change was made on. Everything runs in one TBL+QUEUE transaction: the messages leave at the
// commit, and a failed change rolls the whole publication back, so nothing is sent and the
// tables stay as they were. On the engine's thread; the engine runs as master.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/msg_holder.h"
#include "common/result.h"
#include "server/repl/repl.h"
#include "tools/upstream/upstream_change.h"

// The engine's open table with this name, or null.
REPLTBL* upstream_table(const char* name);

// Applies one change inside the caller's TBL transaction and composes its sub-message (code
// 0x8210 to 0x8214 and body) into *sub. *rev is the revision the change used. 0; otherwise the
// failure with *error saying why (the caller rolls back).
[[nodiscard]] core_result upstream_apply(const upstream_change& change, CoreMsg* sub, uint32_t* rev,
                                         std::string* error);

// The i-th change of a publication, made when it is due: after the changes before it were applied
// (so a random change can be drawn from the tables as they are then). Lives until the next call.
using upstream_draw_fn = std::function<const upstream_change&(size_t i)>;

// Applies count changes given by draw and sends them to each address of to, as a group or as one
// compound. Otherwise as upstream_publish.
[[nodiscard]] core_result upstream_publish_drawn(size_t count, bool group,
                                                 const upstream_draw_fn& draw,
                                                 const std::vector<std::string>& to, uint32_t* rev,
                                                 std::string* error);
// Applies the publication and sends it to each address of to (none: it is applied all the
// same). *rev is the last revision used. 0; otherwise the failure with *error, and nothing
// applied or sent.
[[nodiscard]] core_result upstream_publish(const upstream_publication& publication,
                                           const std::vector<std::string>& to, uint32_t* rev,
                                           std::string* error);

// The table's checksum as a data server that holds all of it keeps it: the wrapping sum of the
// record hashes of the rows and of id + rev of the deletion markers. Opens a TBL transaction of
// its own when none is open.
[[nodiscard]] core_result upstream_table_crc(REPLTBL* t, uint32_t* crc);
