// The table scheme: the request to ".ds", the reading of its reply into the TableScheme tree that
// the host reads in place, and its release. Plain functions, safe from any thread; a tree belongs
// to whoever received it until it is handed to vesk_free_scheme.
//
// Reply body (on the wire: do not change): "44" version, tables count; per table "c4" name,
// columns count, then per column of that table "cc" name, type text.
#pragma once

#include "client/vesk/vesk.h"
#include "platform/carrow/carrow.h"

// Builds the request (code 0x8603 to ".ds", priority 8, no body) into a constructed record.
bool vesk_make_scheme_request(CommServMsg* msg);
// Reads a reply: the new tree, or null after reporting why (a reply error text, a body that ends
// early).
TableScheme* vesk_read_scheme(CommServMsg* reply);
// Releases a tree; null does nothing.
void vesk_free_scheme(TableScheme* scheme);
