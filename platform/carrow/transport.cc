/*
 * Selects the implementation by whether the url starts with "inproc:".
 */
#include "platform/carrow/transport.h"

namespace carrow {

std::unique_ptr<Transport> transport_create(const std::string& url) {
    return url.rfind("inproc:", 0) == 0 ? inproc_transport_create() : nats_transport_create();
}

}  // namespace carrow
