// Blocks that a callee allocates and its caller frees (lists of columns, class ids and the like).
// Safe from any thread.
#pragma once

#include <cstddef>

// A block of size bytes (null when memory runs out); free it with CoTaskMemFree.
void* CoTaskMemAlloc(size_t size);
// Frees a block from CoTaskMemAlloc; null is allowed.
void CoTaskMemFree(void* block);
