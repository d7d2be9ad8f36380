// Carrow's messages on the network (on the wire: do not change; an addition keeps every earlier
// peer working). Every integer is little-endian.
// Identity is never in the payload: the sender is read from the subject, whose from-part the
// server lets each login fill only with its own name.
//
//   Subjects
//   record    = "cw." to-login "." to-service "." from-login "." from-service
//   answer    = "cwa." requester-login "." answerer-login "." instance "." token
//   presence  = "cwp." login "." service
//   query     = "cwq." login                       (empty payload)
//   from-service is a service name, or "~" for a process without a registered service; a
//   record that waits for an answer carries the answer subject as its reply subject, with
//   requester-login its own from-login and answerer-login its to-login; instance (16 lower-case
//   hexadecimal digits) names the requesting process, token (32) the request, from a random
//   source.
//
//   Payload of a presence message (text, on the subject of the address it speaks for)
//   heartbeat = "H " holder " " interval           holder holds the address and sends this every
//                                                  interval milliseconds (1 to 600000), not while
//                                                  its connection is lost
//   reads     = "R " holder " bundles"             holder reads bundles (below); sent right after
//                                                  each of its heartbeats, and in force while they
//                                                  come (no older than 1.5 intervals)
//   goodbye   = "B " holder                        holder gives the address up (also sent after a
//                                                  reconnection, ahead of every record posted
//                                                  while the connection was lost)
//   holder    = 1 to 32 lower-case letters and digits: one opening of the library in one process
//   Other bodies are ignored. A query makes every process of the login with a registered service
//   answer with its heartbeat (and reads), at once but at most once a tenth of a second.
//
//   Payload of a record or an answer
//   payload   = version flags class priority code send-id [origin] [error] body
//   version   = u8 1
//   flags     = u8: bit 0 origin present, bit 1 error present; the other bits 0
//   class     = u8                             the record's class (0x7F never travels)
//   priority  = u8
//   code      = u16
//   send-id   = u32                            non-zero exactly when a reply subject is given
//                                              (records), the request's send id (answers)
//   origin    = u16 length, then that many bytes: the second address "LOGIN.service"
//   error     = u16 length, then that many bytes: the reply error (answers only)
//   body      = every byte left
//
//   Payload of a bundle: consecutive records of one sender to one address without answer subject,
//   sent as one message. A bundle goes only to an address whose heartbeats have been heard and
//   whose every holder has announced that it reads bundles (reads, above); any other address gets
//   each record as a message of its own, as version 1 carries it.
//   bundle    = marker count 1*(length record)
//   marker    = u8 0x80
//   count     = u16                            the records that follow, at least 1
//   length    = u16                            the record's payload length, at least 1
//   record    = a record's payload (as above), that many bytes; nothing follows the last
//
// An answer the server makes itself ("no responders") is a status message without payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/carrow/transport.h"

namespace carrow {

inline constexpr uint8_t WIRE_VERSION = 1;
inline constexpr uint8_t WIRE_FLAG_ORIGIN = 0x01;
inline constexpr uint8_t WIRE_FLAG_ERROR = 0x02;
inline constexpr size_t WIRE_FIXED_SIZE = 10;       // version to send-id
inline constexpr size_t WIRE_MAX_ORIGIN = 257;      // longest origin: two names and '.'
inline constexpr size_t WIRE_MAX_ERROR = 65535;     // longest reply error (longer ones are cut)
inline constexpr size_t WIRE_TOKEN_LENGTH = 32;     // hexadecimal digits of an answer token
inline constexpr size_t WIRE_INSTANCE_LENGTH = 16;  // hexadecimal digits of a process instance
inline constexpr size_t WIRE_MAX_PREFIX =
    WIRE_FIXED_SIZE + 2 + WIRE_MAX_ORIGIN + 2 + WIRE_MAX_ERROR;
inline constexpr std::string_view WIRE_RECORD_SUBJECT = "cw.";  // how a record's subject starts
inline constexpr uint8_t WIRE_BUNDLE = 0x80;
inline constexpr size_t WIRE_BUNDLE_HEAD = 3;       // marker and count
inline constexpr size_t WIRE_MAX_BUNDLED = 0xFFFF;  // the largest record, and the most records

// Appends the prefix of e (class to error; not the body) to out.
void wire_encode_prefix(const Envelope& e, std::string* out);

// Reads the prefix of payload into e: its fields, and body and body_length as the rest. Returns
// null, or what is wrong with the payload (e is then unspecified).
const char* wire_decode(const uint8_t* payload, size_t length, Envelope* e);

// Whether payload is a bundle, and then its count of records (read from the head, unchecked).
bool wire_is_bundle(const uint8_t* payload, size_t length, uint16_t* count);

// Appends a record payload (at most WIRE_MAX_BUNDLED bytes) to *bundle: a bundle of fewer than
// WIRE_MAX_BUNDLED records, or a single record's payload, which becomes a bundle of two.
void wire_bundle_add(std::string* bundle, const char* record, size_t length);

// One record of a bundle: its payload, within the bundle's.
struct WireRecord {
    const uint8_t* payload;
    size_t length;
};
// Splits a bundle into its records (into *records, cleared first). Returns null, or what is
// wrong with the bundle (then *records is unspecified).
const char* wire_bundle_split(const uint8_t* payload, size_t length,
                              std::vector<WireRecord>* records);

}  // namespace carrow
