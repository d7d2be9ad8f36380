/*
 * Turns network notifications and the gate's records into a role decision for the caller. It keeps
 * only the gate address, which must be set before a query can reach the gate or an answer be
 * recognised.
 */
#include "server/ds/gate.h"

#include <string>

#include "platform/carrow/record_holder.h"

namespace {

// Notification 0xFF12, taken as a loss of the network like 0xFF14.
constexpr uint16_t kNetworkLostOther = 0xFF12;

std::string g_gate;

void ask_gate() {
    CarrowRecord query;
    query.msg.code = GATE_QUERY;
    if (CommServSetMsgToAddress(&query.msg, g_gate.c_str())) (void)CommServPostMsg(&query.msg);
}

}  // namespace

void gate_set_address(const char* address) {
    g_gate = address != nullptr ? address : "";
}

int gate_filter(const CommServMsg* msg) {
    if (msg->msgClass == COMMSERV_CLASS_SYSTEM) {
        switch (msg->code) {
            case kNetworkLostOther:
            case COMMSERV_NET_LOST:
                return -1;
            case COMMSERV_NET_REGAINED:
                ask_gate();
                return 0;
            default:
                return 0;
        }
    }
    // The empty sender is ruled out first, because with no gate configured g_gate is empty too and
    // would equal it.
    if (msg->address == nullptr || msg->address[0] == '\0' || g_gate != msg->address) return 0;
    if (msg->code == GATE_MASTER) return 1;
    if (msg->code == GATE_STANDBY) return -1;
    return 0;
}

void gate_cleanup() {
    g_gate.clear();
}
