// The row array of a subscription's row events and the column format text it is read by. The
// format text holds one type text per subscribed column ("u4,c7,d12.2"), items separated by ','
// (a trailing ',' ends the last item). Plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"

// The items of a comma list, each without the blanks around it; a trailing empty item is left
// out.
std::vector<std::string_view> online_list_items(std::string_view list);

// Builds the row array of a row event into *out: a VT_ARRAY | VT_VARIANT of count VT_BSTR
// elements, lower bound 0, read from values[0 .. count - 1]: the row is walked by the column
// count that the library announced with the format, never up to a null word (a column without a
// value, such as a binary one, arrives as a null word and gives an empty text). The value of a
// column whose type letter in format is 'o' is UTF-16 text, every other one 8-bit text in the
// process's ANSI code page. On failure *out is VT_ERROR with the HRESULT, which is returned.
HRESULT online_row_array(const uintptr_t* values, size_t count, std::string_view format, VARIANT* out);
