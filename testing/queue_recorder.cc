/*
 * Replaces the queue transport with a table of functions that write each call into one global
 * record and send nothing. Starting swaps the table in and keeps the one it displaced, which
 * stopping reinstates; the take functions empty what they return. Nothing here locks, so puts and
 * takes must not run concurrently.
 */
#include "testing/queue_recorder.h"

#include <utility>

#include "common/msg.h"
#include "server/queue/queue.h"

namespace {

struct Recorder {
    const queue_transport* before = nullptr;
    std::vector<SentMsg> sent;
    std::vector<std::string> calls;
    int fail_nth = 0;
    core_result fail_code = CORE_OK;
};

Recorder g_rec;

core_result put(COREMSG* msg) {
    // The countdown stays at zero once it gets there, so one arming fails one put: with 2, the
    // first put lowers it to 1 and goes on, the second returns the code.
    if (g_rec.fail_nth > 0 && --g_rec.fail_nth == 0) return g_rec.fail_code;
    if (!msg->address || !*msg->address) return ERR_INVALID_PARAM;
    SentMsg m{msg->code, msg->priority, msg->sendId, msg->address,
              std::vector<uint8_t>(msg->body, msg->body + msg->length)};
    g_rec.sent.push_back(std::move(m));
    return CORE_OK;
}

core_result forward(const char* address) {
    g_rec.calls.push_back(std::string("forward ") + (address ? address : ""));
    return CORE_OK;
}

core_result get(COREMSG*) {
    g_rec.calls.push_back("get");
    return ERR_INVALID_PARAM;
}

core_result put_startup() {
    g_rec.calls.push_back("put_startup");
    return CORE_OK;
}

core_result get_startup() {
    g_rec.calls.push_back("get_startup");
    return CORE_OK;
}

void put_cleanup() {
    g_rec.calls.push_back("put_cleanup");
}

void get_cleanup() {
    g_rec.calls.push_back("get_cleanup");
}

void send_now() {
    g_rec.calls.push_back("send_now after " + std::to_string(g_rec.sent.size()));
}

constexpr queue_transport kRecorder = {put,         forward,     get,         put_startup,
                                       get_startup, put_cleanup, get_cleanup, send_now};

}  // namespace

void queue_recorder_start() {
    const queue_transport* before = queue_install(&kRecorder);
    g_rec = Recorder{};
    // On a second start without a stop the displaced table is the recorder itself; null is kept
    // instead, so that stopping does not reinstall it.
    g_rec.before = before == &kRecorder ? nullptr : before;
}

void queue_recorder_stop() {
    queue_install(g_rec.before);
    g_rec = Recorder{};
}

std::vector<SentMsg> queue_recorder_take() {
    return std::exchange(g_rec.sent, {});
}

std::vector<std::string> queue_recorder_calls() {
    return std::exchange(g_rec.calls, {});
}

void queue_recorder_fail_put(int nth, core_result code) {
    g_rec.fail_nth = nth;
    g_rec.fail_code = code;
}
