/*
 * Waits for the event through com_pumped_worker_call and turns each result except a signalled
 * event into one message, written to both output streams.
 */
#include "testclients/ds_wait.h"

#include <cstdio>

#include "platform/com/apartment.h"
#include "platform/os/wait.h"

bool client_wait_for_ds(os_handle connected, const char* program) {
    // A plain wait outside a single-threaded apartment.
    const uint32_t waited =
        com_pumped_worker_call([connected] { return os_wait_one(connected, kDsWaitMs); });
    if (waited == OS_WAIT_OBJECT_0) return true;
    const char* cause = waited == OS_WAIT_TIMEOUT ? "Can't connect to DS: timeout expired"
                                                  : "Error in WaitForSingleObject";
    printf("%s\n", cause);
    // Flushed first, so the two lines keep their order when both streams share a destination.
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", program, cause);
    return false;
}
