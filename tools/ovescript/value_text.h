// How the script tool prints a value it receives (a result, an event argument): texts quoted with
// the script's own escapes, so that a printed text can be pasted back into a script.
//
//   "text"          VT_BSTR (\" \\ \n \t, other control characters as \xNN; UTF-8 otherwise)
//   123  -4  1.5    integers and reals;  True  False;  Empty  Null;  Nothing (a null object)
//   object          an object reference;  [a, b]  an array;  Error 0x80020004  VT_ERROR
//   anything else   its text form (VariantChangeType to VT_BSTR), unquoted
#pragma once

#include <string>

#include "platform/com/variant.h"

std::string value_text(const VARIANT& value);
