// An IEnumVARIANT over copies of values taken when it is made: it does not keep their source
// alive. Its position is its own; Clone copies the values and the position.
#pragma once

#include <vector>

#include "platform/com/dispatch.h"

// Copies values into a new enumerator (in *out); the first failing copy's HRESULT.
HRESULT com_make_variant_enumerator(const VARIANT* values, size_t count, IEnumVARIANT** out);
