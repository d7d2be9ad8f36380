/*
 * Turns the raw words of a subscription row into a variant array of texts, and splits the comma
 * lists that describe its columns. Word n is read by item n of the split format, so empty items
 * inside a list must keep their place. The items are views into the caller's text and must not
 * outlive it.
 */
#include "com/ovelink/row_array.h"

#include "platform/com/safearray.h"

std::vector<std::string_view> online_list_items(std::string_view list) {
    std::vector<std::string_view> items;
    auto trimmed = [](std::string_view item) {
        const size_t first = item.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::string_view();
        return item.substr(first, item.find_last_not_of(" \t") - first + 1);
    };
    size_t start = 0;
    // Also runs with start at the very end, the empty piece after a trailing comma: "u4, c7,"
    // gives "u4" and "c7", while "a,,b" keeps its empty middle item.
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const size_t end = comma == std::string_view::npos ? list.size() : comma;
        const std::string_view item = trimmed(list.substr(start, end - start));
        if (comma == std::string_view::npos) {
            if (!item.empty()) items.push_back(item);
            break;
        }
        items.push_back(item);
        start = comma + 1;
    }
    return items;
}

HRESULT online_row_array(const uintptr_t* values, size_t count, std::string_view format, VARIANT* out) {
    VariantInit(out);
    const std::vector<std::string_view> columns = online_list_items(format);
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(count));
    HRESULT h = array ? S_OK : E_OUTOFMEMORY;
    for (size_t n = 0; SUCCEEDED(h) && n < count; ++n) {
        Variant element;
        element.vt = VT_BSTR;
        const uintptr_t word = values[n];
        if (word == 0) {
            element.bstrVal = SysAllocString(u"");
        } else if (n < columns.size() && !columns[n].empty() && columns[n][0] == 'o') {
            element.bstrVal = SysAllocString(reinterpret_cast<const char16_t*>(word));
        } else {
            element.bstrVal = bstr_from_ansi(reinterpret_cast<const char*>(word));
        }
        if (!element.bstrVal) h = E_OUTOFMEMORY;
        const int32_t index = static_cast<int32_t>(n);
        // SafeArrayPutElement copies the text, so element keeps its own string and the array a
        // separate one.
        if (SUCCEEDED(h)) h = SafeArrayPutElement(array, &index, static_cast<VARIANT*>(&element));
    }
    if (FAILED(h)) {
        if (array) SafeArrayDestroy(array);
        out->vt = VT_ERROR;
        out->scode = h;
        return h;
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return S_OK;
}
