// libvesk.so's own part: the process-wide state exists from the moment the library is loaded,
// before any export is called.
#include "client/vesk/library.h"
#include "client/vesk/registry.h"

namespace {

[[maybe_unused]] const bool loaded = (vesk_library(), vesk_registry(), true);

}  // namespace
