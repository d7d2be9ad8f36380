// The C API of the process's one Carrow endpoint (carrow.h).
#include <cstdlib>
#include <string>

#include "platform/carrow/carrow.h"
#include "platform/carrow/endpoint.h"
#include "platform/carrow/last_error.h"
#include "platform/os/cmdline.h"

namespace {

// Forwards the C calls to one carrow::Endpoint, built on first use and shared by the whole
// process. The wrappers hold no messaging logic: they pass their arguments on and mostly turn a
// bool into 1 or 0. CommServReplyMsg differs, as it takes the endpoint from the request's own
// route. The last-error calls do not touch the endpoint but read what carrow::last_error and
// carrow::login_unreachable give.
carrow::Endpoint& process_endpoint() {
    static carrow::Endpoint endpoint;
    // A fatal stop (quick_exit) destroys nothing, the endpoint included: what was posted before it
    // still leaves.
    static const bool flushed_at_quick_exit =
        std::at_quick_exit([] { process_endpoint().flush_posted(); }) == 0;
    (void)flushed_at_quick_exit;
    return endpoint;
}

}  // namespace

int CommServOpenPath(const char* iniPath) {
    return process_endpoint().open(iniPath != nullptr ? iniPath : "") ? 1 : 0;
}

int CommServOpenArgs(int argc, char** argv) {
    return process_endpoint().open(os_ini_path_from_args(argc, argv)) ? 1 : 0;
}

const char* CommServGetIniPath() {
    // The copy belongs to the calling thread, so the returned pointer stays good until that thread
    // calls again or ends, even if another thread reopens the library meanwhile.
    static thread_local std::string path;
    path = process_endpoint().ini_path();
    return path.c_str();
}

int CommServIdentify(const char* name, const char* password, const char* extraPassword) {
    return process_endpoint().identify(name, password, extraPassword) ? 1 : 0;
}

const char* CommServGetLastError() {
    return carrow::last_error().c_str();
}

int CommServLoginUnreachable() {
    return carrow::login_unreachable() ? 1 : 0;
}

int CommServSetPing(unsigned ms) {
    return process_endpoint().set_ping(ms) ? 1 : 0;
}

int CommServRegisterCallback(const char* service, CommServCallback callback) {
    return process_endpoint().register_callback(service, callback) ? 1 : 0;
}

int CommServAddressHeld(const char* address) {
    // Passed on unconverted because there are three results: the usual "? 1 : 0" would turn -1,
    // cannot be told, into 1, held.
    return process_endpoint().address_held(address);
}

int CommServSetServicePassword(const char* password, const char* extra, const char* third) {
    return process_endpoint().set_service_password(password, extra, third) ? 1 : 0;
}

int CommServClose() {
    process_endpoint().close();
    return 1;
}

int CommServPostMsg(CommServMsg* msg) {
    return process_endpoint().post(msg) ? 1 : 0;
}

int CommServSendPosted() {
    process_endpoint().send_posted();
    return 1;
}

int CommServSendMsg(CommServMsg* msg, CommServMsg* reply) {
    return process_endpoint().send(msg, reply);
}

int CommServAsynchSendMsg(CommServMsg* msg, CommServReplyHandler handler, void* context) {
    return process_endpoint().asynch_send(msg, handler, context) ? 1 : 0;
}

int CommServReplyMsg(CommServMsg* request, CommServMsg* reply) {
    // The order matters: each test makes the next dereference valid. A record without a route has
    // nowhere to send an answer, so it is refused here with a reason and no endpoint is involved.
    if (request == nullptr || request->priv == nullptr || request->priv->route == nullptr) {
        carrow::set_last_error("the record waits for no answer");
        return 0;
    }
    return request->priv->route->endpoint->reply(request, reply) ? 1 : 0;
}

int CommServPrepareLogEventMsg(CommServMsg* msg, int level, const char* category, const char* name,
                               const char* text, int number) {
    return process_endpoint().prepare_log_event(msg, level, category, name, text, number) ? 1 : 0;
}

int CommServExecCommand(const char* text) {
    return process_endpoint().exec_command(text) ? 1 : 0;
}

int CommServGroupContainsUser(const char* group, const char* name) {
    return process_endpoint().group_contains(group, name) ? 1 : 0;
}
