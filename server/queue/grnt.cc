/*
 * Collects outgoing messages in one reused vector while a transaction is open and replays them at
 * the commit, to the transport or to local lists that reads drain first. All state sits in
 * g_queue: the open flag decides whether a put or a forward is held or passed straight on, and
 * count marks how much of the vector is in use. The sending side and the local lists start and
 * stop separately, and nothing here locks.
 */
#include "server/queue/grnt.h"

#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "server/queue/queue.h"

namespace {

// A list of owned messages; elements are released when taken out or when the list is freed.
using MsgList = std::deque<COREMSG>;

struct OutQueue {
    std::vector<COREMSG> buffer;  // its size is the capacity; entries [0, count) are collected
    uint32_t count = 0;
    bool open = false;
    std::optional<std::string> forward;
    MsgList feedback, catalyst, local3, local4;
};

OutQueue g_queue;

// Swapping with an empty temporary also gives back the deque's own storage and leaves the list
// usable, so this may run on a list that is already empty, as at start-up.
void free_list(MsgList* list) {
    for (COREMSG& m : *list)
        msg_free(&m);
    MsgList().swap(*list);
}

// Releases the collected messages and the kept forward address.
void drop_collected() {
    // Only the entries in use are reset; the vector keeps its size, so the next transaction reuses
    // the grown buffer.
    for (uint32_t i = 0; i < g_queue.count; ++i)
        msg_reset(&g_queue.buffer[i]);
    g_queue.count = 0;
    g_queue.forward.reset();
}

// Moves msg to the end of list: 0 or ERR_NO_MEMORY (msg untouched).
core_result append(MsgList* list, COREMSG* msg) {
    try {
        // The entry is made before msg is touched, so when the list cannot grow the caller's
        // message still has its content.
        COREMSG& entry = list->emplace_back();
        msg_init(&entry);
        msg_move(&entry, msg);
        return CORE_OK;
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

// An exact, case-sensitive match: "FEEDBACK.x" or a message without address counts as an ordinary
// one.
bool is_local(const COREMSG& m, const char* name) {
    return m.address && strcmp(m.address, name) == 0;
}

}  // namespace

core_result grnt_startup() {
    try {
        g_queue.buffer.resize(GRNT_INITIAL_CAPACITY);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    for (COREMSG& m : g_queue.buffer)
        msg_init(&m);
    g_queue.count = 0;
    g_queue.open = false;
    // When the transport refuses to start, the buffer stays allocated until grnt_cleanup.
    return queue_put_startup();
}

core_result grnt_lists_init() {
    free_list(&g_queue.feedback);
    free_list(&g_queue.catalyst);
    free_list(&g_queue.local3);
    free_list(&g_queue.local4);
    return queue_get_startup();
}

void grnt_lists_cleanup() {
    free_list(&g_queue.feedback);
    free_list(&g_queue.catalyst);
    free_list(&g_queue.local3);
    free_list(&g_queue.local4);
    queue_get_cleanup();
}

void grnt_cleanup() {
    drop_collected();
    // The swap releases the memory, which clear() would keep; capacity is then 0 and grnt_put can
    // grow from there.
    std::vector<COREMSG>().swap(g_queue.buffer);
    g_queue.open = false;
    queue_put_cleanup();
}

core_result grnt_begintrans() {
    if (g_queue.open) return ERR_TRANS_IN_PROGRESS;
    g_queue.open = true;
    g_queue.count = 0;
    return CORE_OK;
}

core_result grnt_put(COREMSG* msg) {
    if (!g_queue.open) return queue_put(msg);
    const size_t capacity = g_queue.buffer.size();
    // Growth comes one entry early: with 256 entries the 256th put finds 255 + 1 >= 256 and
    // doubles to 512. A capacity of 0 becomes GRNT_INITIAL_CAPACITY.
    if (g_queue.count + 1 >= capacity) {
        try {
            g_queue.buffer.resize(capacity ? capacity * 2 : GRNT_INITIAL_CAPACITY);
        } catch (const std::bad_alloc&) {
            return ERR_NO_MEMORY;
        }
        // Only the new tail is initialised, since the entries before it hold collected messages.
        for (size_t i = capacity; i < g_queue.buffer.size(); ++i)
            msg_init(&g_queue.buffer[i]);
    }
    COREMSG& entry = g_queue.buffer[g_queue.count++];
    msg_init(&entry);
    msg_move(&entry, msg);
    return CORE_OK;
}

core_result grnt_forward(const char* address) {
    if (!g_queue.open) return queue_forward(address);
    try {
        g_queue.forward.emplace(address ? address : "");
    } catch (const std::bad_alloc&) {
        // emplace destroys the earlier address before it builds the new one, so after a failure
        // neither is kept.
        g_queue.forward.reset();
        return ERR_NO_MEMORY;
    }
    return CORE_OK;
}

core_result grnt_commit() {
    if (!g_queue.open) return ERR_TRANS_NOT_STARTED;
    core_result first_failure = CORE_OK;
    // A refused forward counts as the first failure, so no ordinary message is sent after it,
    // while the local ones still reach their lists.
    if (g_queue.forward) first_failure = queue_forward(g_queue.forward->c_str());
    g_queue.forward.reset();
    for (uint32_t i = 0; i < g_queue.count; ++i) {
        COREMSG* m = &g_queue.buffer[i];
        core_result rc = CORE_OK;
        if (is_local(*m, "FEEDBACK")) {
            rc = append(&g_queue.feedback, m);
        } else if (is_local(*m, "CATALYST")) {
            rc = append(&g_queue.catalyst, m);
        } else if (first_failure == CORE_OK) {
            rc = queue_put(m);
        }
        if (first_failure == CORE_OK) first_failure = rc;
        // Runs for sent, moved and dropped messages alike: queue_put leaves the message with its
        // caller, which here is the buffer.
        msg_reset(m);
    }
    g_queue.count = 0;
    g_queue.open = false;
    return first_failure;
}

core_result grnt_rollback() {
    if (!g_queue.open) return ERR_TRANS_NOT_STARTED;
    drop_collected();
    g_queue.open = false;
    return CORE_OK;
}

core_result grnt_get(COREMSG* msg) {
    for (MsgList* list : {&g_queue.feedback, &g_queue.catalyst, &g_queue.local3, &g_queue.local4}) {
        if (list->empty()) continue;
        // The old content of msg is released only once a list has something to give; otherwise msg
        // reaches queue_get unchanged.
        msg_free(msg);
        msg_init(msg);
        msg_move(msg, &list->front());
        list->pop_front();
        return CORE_OK;
    }
    return queue_get(msg);
}

core_result grnt_put_local3(COREMSG* msg) {
    return append(&g_queue.local3, msg);
}

core_result grnt_put_local4(COREMSG* msg) {
    return append(&g_queue.local4, msg);
}

int grnt_in_trans() {
    return g_queue.open ? 1 : 0;
}

uint32_t grnt_count() {
    return g_queue.count;
}

uint32_t grnt_capacity() {
    return static_cast<uint32_t>(g_queue.buffer.size());
}
