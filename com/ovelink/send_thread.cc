/*
 * Hands a blocking send to a worker and turns its outcome into a result and an error text. The
 * worker uses the caller's records directly, without copies.
 */
#include "com/ovelink/send_thread.h"

#include <system_error>

#include "platform/com/apartment.h"

namespace {

// The worker's body: the send's result is the thread's exit code.
uint32_t SendThreadProc(CommServMsg* request, CommServMsg* reply) {
    return static_cast<uint32_t>(CommServSendMsg(request, reply));
}

}  // namespace

int SendPumped(CommServMsg* request, CommServMsg* reply, std::string* error) {
    uint32_t result = 0;
    try {
        result = com_pumped_worker_call([&] { return SendThreadProc(request, reply); });
    } catch (const std::system_error& e) {
        *error = std::string("cannot start the send thread: ") + e.what();
        return 0;
    }
    if (result == 0) {
        // Checked for null because a std::string cannot be assigned from a null pointer.
        const char* text = CommServGetReplyError(reply);
        *error = text != nullptr ? text : "";
    }
    return static_cast<int>(result);
}
