// Internals of the replication server shared by its files (repls.cc: requests and posting;
// repls_output.cc: the output engine). Same thread rule as the engine.
#pragma once

#include <cstdint>
#include <memory>

#include "common/msg_holder.h"
#include "server/repl/repl.h"
#include "server/repl/repls.h"

// The server's process-wide state: settings, the flags of the request being answered, and the
// composite and packed messages with the packing buffer, reused by every request.
struct repls_state {
    int32_t max_records_to_post = kReplsBudget;
    int32_t msg_mode = kReplsMsgMode;
    int32_t msg_min_size_to_compress = 0;
    uint32_t composite_bytes = kReplsCompositeBytes;  // the byte bound of a composite
    char server[64] = {};
    bool found_output = false;
    bool missing_output = false;
    CoreMsg composite;
    bool collecting = false;
    CoreMsg packed;
    std::unique_ptr<uint8_t[]> packing;
    uint32_t packing_capacity = 0;
};
extern repls_state g_repls;

// The request being answered, with its sender (origin, else address) and subaddress for the log
// lines ("" when none).
struct repls_request {
    COREMSG* msg;
    const char* sender;
    const char* sub;
};

// Logs "repls(%s/%s): error processing %s: %s\n" with what and the code; returns code.
core_result repls_fail(const repls_request& req, core_result code, const char* what);

// Sends msg as the answer code (address: the requester; priority 4), or adds it to the composite
// while one is collected. msg's texts and body may have moved into the out-queue afterwards.
[[nodiscard]] core_result repls_post(const repls_request& req, uint16_t code, COREMSG* msg);

// Collecting the answers of one output into the composite (msg_mode 1): the scope starts an empty
// composite and collects; leaving it stops collecting and drops whatever was not posted, so a
// failed output leaves nothing behind for the next request.
class repls_composite_scope {
  public:
    explicit repls_composite_scope(bool active);
    ~repls_composite_scope();
    repls_composite_scope(const repls_composite_scope&) = delete;
    repls_composite_scope& operator=(const repls_composite_scope&) = delete;
    bool active() const { return active_; }

  private:
    bool active_;
};
// True while a composite is collected whose body has reached its byte bound.
bool repls_composite_full();
// Stops collecting and posts the composite: as REPLC_COMPRESSED_MSG when msg_min_size_to_compress
// is above 0 and the body is at least that long, else as REPLC_COMPOSITE_MSG.
[[nodiscard]] core_result repls_post_composite(const repls_request& req);

// The packing buffer's size for a composite body of length bytes: length + (length + 9) / 10 + 12,
// computed without overflow.
uint64_t repls_packing_capacity(uint32_t length);
// Grows the packing buffer to repls_packing_capacity(length) when it is smaller: ERR_OVERFLOW when
// that exceeds 32 bits (nothing changed), ERR_NO_MEMORY with capacity 0.
[[nodiscard]] core_result repls_grow_packing(uint32_t length);

// The output engine (repls_output.cc). budget is the request's remaining record budget, reduced
// by every item handled.
[[nodiscard]] core_result ReplicateOutput(const repls_request& req, REPLTBL* t, REPLOUTPUT* output,
                                          uint32_t next_rev, const char* group_deps,
                                          int32_t* budget);
[[nodiscard]] core_result SendHead(const repls_request& req, REPLTBL* t, REPLOUTPUT* output,
                                   int full, const char* group_deps);
[[nodiscard]] core_result SendRegions(const repls_request& req, REPLTBL* t, REPLOUTPUT* output,
                                      uint32_t lower, uint32_t upper, int32_t* budget,
                                      int* complete);
[[nodiscard]] core_result SendTail(const repls_request& req, REPLTBL* t, REPLOUTPUT* output,
                                   int has_data, int complete);
[[nodiscard]] core_result SendRow(const repls_request& req, REPLTBL* t, REPLOUTPUT* output,
                                  const void* rec);
[[nodiscard]] core_result SendDeleted(const repls_request& req, REPLOUTPUT* output, uint32_t id,
                                      uint32_t rev);
[[nodiscard]] core_result SendDeletedSeq(const repls_request& req, REPLOUTPUT* output, uint32_t id,
                                         uint32_t rev, uint32_t count);
[[nodiscard]] core_result SendSkipped(const repls_request& req, REPLOUTPUT* output, uint32_t low,
                                      uint32_t upper);
