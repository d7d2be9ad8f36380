#include "platform/com/task_memory.h"

#include <cstdlib>

// malloc(0) may return null, which would look like exhausted memory.
void* CoTaskMemAlloc(size_t size) {
    return std::malloc(size ? size : 1);
}

void CoTaskMemFree(void* block) {
    std::free(block);
}
