#include "testclients/ds_wait.h"

#include <cstdio>

#include "platform/com/apartment.h"
#include "platform/os/wait.h"

bool client_wait_for_ds(os_handle connected) {
    // A plain wait outside a single-threaded apartment.
    const uint32_t waited =
        com_pumped_worker_call([connected] { return os_wait_one(connected, kDsWaitMs); });
    if (waited == OS_WAIT_OBJECT_0) return true;
    printf(waited == OS_WAIT_TIMEOUT ? "Can't connect to DS: timeout expired\n"
                                     : "Error in WaitForSingleObject\n");
    fflush(stdout);
    return false;
}
