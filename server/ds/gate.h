// Master detection: with [queue] detectmaster set, the data server is active only while a gate
// process (an outside program under the Carrow address [queue] gate) says it is master. The gate
// is asked whenever the network comes back; its answers, and a loss of the network, decide the
// transport's active state (server/ds/transport.h). Runs on the messaging callback thread; the
// gate address is process-wide.
//
// Messages between the data server and the gate (Carrow records without body, class as
// constructed; on the wire: do not change):
//   0x601 GATE_QUERY    data server -> gate  which role do I have?
//   0x602 GATE_MASTER   gate -> data server  you are master
//   0x603 GATE_STANDBY  gate -> data server  you are standby
#pragma once

#include <cstdint>

#include "platform/carrow/carrow.h"

inline constexpr uint16_t GATE_QUERY = 0x601;
inline constexpr uint16_t GATE_MASTER = 0x602;
inline constexpr uint16_t GATE_STANDBY = 0x603;

// Keeps a copy of the gate's address (null is the empty text).
void gate_set_address(const char* address);

// The role a record decides: -1 standby (GATE_STANDBY from the gate, or notification 0xFF12 or
// 0xFF14: the network is lost), 1 master (GATE_MASTER from the gate), 0 no decision. Notification
// 0xFF13 (the network is back) posts GATE_QUERY to the gate and decides nothing. A record counts
// as the gate's only when its sender equals the gate address exactly.
int gate_filter(const CommServMsg* msg);

// Forgets the gate address.
void gate_cleanup();
