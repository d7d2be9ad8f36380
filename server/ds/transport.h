// The bridge between messaging records and core messages, on the messaging callback thread.
//
// Inbound (QService::OnMessage): PreFilter, then the frame's text commands, then
// qs_commserv_callback, which turns the record into a core message and hands it to the replication
// router and, when the router does not take it, to the service's OnCoreMsg. Core-only codes from
// the wire are refused ("Security violation attempt"); text answers (code 0xFFFE) are not commands
// and go no further; the connection and login notifications become COREMSG_CONNECTED, _DISCONNECTED
// and _LOGGEDIN. A core message made from a record whose sender waits carries sendId 0x1234.
// Under master detection (server/ds/gate.h) the gate's answers and the loss of the network set
// the active state instead, and the network notifications go no further.
//
// Outbound (the queue transport, installed with qs_transport_install): queue_put posts a core
// message as a record; one with a sendId answers the waiting sender: it becomes the pending
// reply, which fills the reply record at the end of the callback. A pending reply lives for one
// callback call only: one made in a call without a waiting sender is dropped, never handed to a
// later request. queue_forward re-addresses the record being handled at the end of its handling.
//
// A command whose first word is SERVICEPASSWORD, or that begins with RELOGIN (any case, after
// leading blanks; "RELOGIN,PWD=..." too, which the frame masks in its own log line), goes to the
// frame alone: it never reaches the core, its trace or the log.
#pragma once

#include <cstdint>

#include "common/msg.h"
#include "platform/carrow/carrow.h"

class QService;

// Core-only message codes.
inline constexpr uint16_t COREMSG_COMMAND = 0x8001;
inline constexpr uint16_t COREMSG_CONNECTED = 0x8010;
inline constexpr uint16_t COREMSG_DISCONNECTED = 0x8011;
inline constexpr uint16_t COREMSG_LOGGEDIN = 0x8020;
// sendId of a core message whose sender waits for the answer.
inline constexpr uint32_t QS_WAITING_SEND_ID = 0x1234;

// Installs the transport as the out-queue's; null uninstalls it.
void qs_transport_install(QService* service);

// The whole inbound path of one callback call (record or none for an idle call).
uint32_t qs_on_message(QService* service, CommServMsg* msg, CommServMsg* reply);
// One record to the core (the messaging library's CommServCallback name is its callback type);
// COMMSERV_HANDLED or COMMSERV_FORWARD.
uint32_t qs_commserv_callback(QService* service, CommServMsg* msg, bool waits);
// True when the active state changed to state; msg is then the notice.
bool qs_set_active(int state, COREMSG* msg);
// True when the text (after blanks) begins with RELOGIN or its first word is SERVICEPASSWORD, in
// any case.
bool qs_is_secret_command(const char* text, uint32_t length);
