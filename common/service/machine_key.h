// The machine key of the stored credentials: a 32-bit value built at run time from facts of this
// machine each time a stored password is read; never stored. Plain function, safe from any thread.
#pragma once

#include <cstdint>

// The key of this machine. The same machine gives the same key until one of its facts changes
// (see machine_key.cc); a fact that cannot be read leaves its contribution out.
uint32_t GetMachineKey();
