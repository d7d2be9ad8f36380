/*
 * Passes each call on to the one installed table of function pointers and hands its result back
 * unchanged. The pointer is the only state here and is tested on every call, so a transport can be
 * swapped or removed between calls; its entries are not tested, so a table must fill them all.
 */
#include "server/queue/queue.h"

namespace {

const queue_transport* g_transport = nullptr;

}  // namespace

const queue_transport* queue_install(const queue_transport* transport) {
    const queue_transport* before = g_transport;
    g_transport = transport;
    return before;
}

core_result queue_put(COREMSG* msg) {
    return g_transport ? g_transport->put(msg) : ERR_NOT_STARTED;
}

void queue_send_now() {
    if (g_transport) g_transport->send_now();
}

core_result queue_forward(const char* address) {
    return g_transport ? g_transport->forward(address) : ERR_NOT_STARTED;
}

core_result queue_get(COREMSG* msg) {
    return g_transport ? g_transport->get(msg) : ERR_NOT_STARTED;
}

core_result queue_put_startup() {
    return g_transport ? g_transport->put_startup() : ERR_NOT_STARTED;
}

core_result queue_get_startup() {
    return g_transport ? g_transport->get_startup() : ERR_NOT_STARTED;
}

void queue_put_cleanup() {
    if (g_transport) g_transport->put_cleanup();
}

void queue_get_cleanup() {
    if (g_transport) g_transport->get_cleanup();
}
