// TEST ONLY: a backend of the table layer that records every call and forwards it to the backend
// installed before it, so tests see which store calls a caller makes, in order; it can also make
// one kind of call fail. Nothing in the system installs it. One thread at a time.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

// Installs the recorder in front of the current backend and clears the record. Calls are
// recorded as short lines: "begintrans", "commit", "rollback", "probe", "group_begin",
// "group_commit", "startup", "cleanup",
// "create T", "open T/n" (n indexes), "close T", and "<call> T[ #index][ id]" for the record
// operations (get_rec, enum_recs, get_min, get_max, add_rec, update_rec, delete_rec, truncate,
// exec_sp), where id is the record's first column when that is a 4-byte unsigned "id".
void tbl_recorder_start();
// Puts the backend from before tbl_recorder_start back.
void tbl_recorder_stop();
// The calls recorded since the start or the last take, and clears them.
std::vector<std::string> tbl_recorder_take();
// Makes the nth (from 1) later call whose recorded line begins with prefix return code instead of
// being forwarded; it is still recorded. An empty prefix disarms.
void tbl_recorder_fail(const std::string& prefix, int nth, core_result code);
