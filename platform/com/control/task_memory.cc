// Blocks that one side allocates and the other frees (lists of class ids, for one).
#include <cstdlib>

#include "platform/com/control/control_interfaces.h"

void* CoTaskMemAlloc(size_t size) { return malloc(size); }
void CoTaskMemFree(void* block) { free(block); }
