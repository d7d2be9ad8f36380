// Internals shared by the online service's files: an outgoing record, the list splitting and the
// connection being opened. Engine thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/carrow/carrow.h"
#include "platform/carrow/record_holder.h"

class OnlineConnection;

namespace online_detail {

// A record to a client (or the alert's receiver) with code and priority, posted by post().
// Posting errors are not looked at: a client that cannot be reached loses its rows.
struct OutRecord {
    OutRecord(const char* to, uint16_t code, uint8_t priority) {
        record.msg.code = code;
        record.msg.priority = priority;
        CommServSetMsgToAddress(&record.msg, to);
    }
    void post() { (void)CommServPostMsg(&record.msg); }
    CommServMsg* msg() { return &record.msg; }
    CarrowRecord record;
};

// The names of a list, at most limit of them: separators ',' and ';', blanks and tabs around
// names skipped.
std::vector<std::string> split_names(const std::string& text, size_t limit);

// The connection whose own snapshot is being sent by its open request (null: none).
extern OnlineConnection* g_opening;

}  // namespace online_detail
