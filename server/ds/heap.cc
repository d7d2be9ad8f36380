#include "server/ds/heap.h"

#include <malloc.h>

void ds_tune_heap() {
    // Received messages are freed in batches on the messaging library's own thread. With the
    // allocator's default trim threshold each batch gave the receiving thread's heap back to the
    // kernel (madvise, then a TLB flush on every CPU) and the next messages faulted it in again:
    // the heap top is kept up to this size instead.
    (void)mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Setting the trim threshold fixes the mapping threshold at its 128 KiB default, where the
    // allocator would otherwise raise it to the largest block freed. A composite replication
    // answer is larger than that: each one came in a fresh mapping at every copy, faulted in page
    // by page and unmapped again, which halved the rate of a replication with composite answers.
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
}
