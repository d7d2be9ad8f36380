// The allocator's settings for a process that runs the data server's service (the data server and
// the upstream tool). Main thread, first thing, before other threads start.
#pragma once

// Keeps up to 64 MiB of free heap top and serves blocks of up to 32 MiB from the heap.
void ds_tune_heap();
