// Internals shared by the online service's files: an owned outgoing record and the connection
// being opened. Engine thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/carrow/carrow.h"

class OnlineConnection;

namespace online_detail {

// A record the service builds and posts, destructed at the end of its scope.
struct OutRecord {
    OutRecord(const char* to, uint16_t code, uint8_t priority) {
        CommServConstructMsg(&msg);
        msg.code = code;
        msg.priority = priority;
        CommServSetMsgToAddress(&msg, to);
    }
    ~OutRecord() { CommServDestructMsg(&msg); }
    OutRecord(const OutRecord&) = delete;
    OutRecord& operator=(const OutRecord&) = delete;
    // Posting errors are not looked at: a client that cannot be reached loses its rows.
    void post() { (void)CommServPostMsg(&msg); }
    CommServMsg msg;
};

// The names of a list, at most limit of them: separators ',' and ';', blanks and tabs around
// names skipped.
std::vector<std::string> split_names(const std::string& text, size_t limit);

// The connection whose own snapshot is being sent by its open request (null: none).
extern OnlineConnection* g_opening;

}  // namespace online_detail
