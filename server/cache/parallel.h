// Work shared out over threads for one call: parallel_for runs task(0) .. task(count - 1) on the
// calling thread and up to threads - 1 helper threads, each taking the next number as it frees
// up, and returns when every task has run and the helpers have ended. The tasks must not throw
// and must touch nothing another task of the call writes.
#pragma once

#include <cstddef>
#include <functional>

// Processors this process may run on (at least 1).
unsigned parallel_processors();

// Runs every task; with fewer helpers when threads cannot be started (the caller then runs
// the rest itself).
void parallel_for(size_t count, unsigned threads, const std::function<void(size_t)>& task);
