// The close of the messaging library on a thread of its own (veskCloseAsynch) and the wait for it
// that the set-up and open exports make first. Safe from any thread.
#pragma once

// Starts a thread that closes the messaging library and then forgets itself. Returns an opaque
// non-null value naming the thread, or null while an earlier close thread still runs.
void* vesk_start_close_thread();
// Waits up to 10000 ms for a running close thread, printing a line when it does not end in time,
// and forgets it. Returns 1 when a thread was waited for, 0 when none ran.
int vesk_wait_close_thread();
