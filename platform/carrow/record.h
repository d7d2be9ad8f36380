// The library's side of a CommServMsg: its owned texts and body, the reply error, and for a
// received request the way back to the waiting sender. A record belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.h"
#include "platform/carrow/carrow.h"
#include "platform/carrow/transport.h"

namespace carrow {

class Endpoint;

// Where the answer to a received request goes. Shared by the request record and its reply slot.
struct ReplyRoute {
    Endpoint* endpoint;
    std::string subject;  // the requester's reply subject
    uint32_t send_id;
    // The connection the request came in on: the server lets only that connection answer it.
    std::shared_ptr<Transport> via;
    bool answered = false;
};

// The way to one destination address (endpoint.h).
struct Route;

// The route a record was last sent on, reused while the record's address and the sending
// endpoint's routes stay the same.
struct RouteCache {
    std::shared_ptr<const Route> route;
    uint64_t generation = 0;  // of the endpoint's routes when route was taken
    std::string address;      // the record's address then
};

}  // namespace carrow

struct CommServMsgPrivate {
    layout_body body{};
    std::string address;
    std::string second;  // second address received; the field may also point elsewhere
    std::string to;
    bool has_error = false;
    bool timed_out = false;  // the failure of a send that nobody answered in time
    std::string error;
    std::shared_ptr<carrow::ReplyRoute> route;  // set on a received request only
    carrow::RouteCache sent;
};

namespace carrow {

// Points the record's public text and body fields at the private storage.
void record_sync(CommServMsg* msg);

// Makes a constructed record as CommServConstructMsg leaves it, keeping its storage for reuse.
void record_reset(CommServMsg* msg);

// Fills a constructed record from a received envelope: class, code, send id, priority, body and
// reply error, with the given sender ("" for none), second address (null for none) and delivery
// address ("" for none). Reuses the record's storage. False when no memory is left.
bool record_fill(CommServMsg* msg, const Envelope& e, std::string_view sender, const char* second,
                 std::string_view to);

// The envelope fields of a record to send (subject and reply left to the caller; the body is
// borrowed from the record).
Envelope record_envelope(const CommServMsg* msg);

// A received notification record (class 0x7F) with the code and a body of "c" texts.
bool record_notice(CommServMsg* msg, uint16_t code, const std::vector<std::string>& texts);

}  // namespace carrow
