/*
 * Chooses the printed form of a VARIANT by its type tag. value_text first resolves a reference and
 * calls itself on the copy; array elements come back through it too, so nested values print by the
 * same rules. Failures are not reported to the caller but show in the text, as "?" where a value
 * could not be read or converted.
 */
#include "tools/ovescript/value_text.h"

#include <charconv>
#include <cstdio>

#include "platform/com/safearray.h"

namespace {

// The bytes are taken as unsigned char: with a signed char, those from 0x80 up would be negative,
// fall below 0x20 and turn UTF-8 letters into hex escapes.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[8];
                    snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string real_text(double value) {
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // so 0.1 prints as 0.1 in any locale. It writes no terminating zero, hence the string built up
    // to end.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : "?";
}

// Reads the first dimension only. The elements must be VARIANTs, because SafeArrayGetElement
// writes one element of the array's own type into the Variant; value_text calls this for no other
// array type.
std::string array_text(SAFEARRAY* array) {
    int32_t low = 0, high = -1;
    if (!array || FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high)))
        return "[]";
    std::string out = "[";
    // Both bounds are inclusive and low need not be 0, so the separator is decided against low. An
    // empty array has high below low and gives "[]".
    for (int32_t i = low; i <= high; ++i) {
        Variant element;
        if (FAILED(SafeArrayGetElement(array, &i, static_cast<VARIANT*>(&element)))) return out + "?]";
        out += (i == low ? "" : ", ") + value_text(element);
    }
    return out + "]";
}

}  // namespace

std::string value_text(const VARIANT& value) {
    // Must come before the switch: VT_BYREF is a bit added to the type, and no case label below
    // includes it.
    if (value.vt & VT_BYREF) {
        Variant direct;
        if (FAILED(VariantCopyInd(&direct, &value))) return "?";
        return value_text(direct);
    }
    switch (value.vt) {
        case VT_EMPTY: return "Empty";
        case VT_NULL: return "Null";
        // Any nonzero boolVal is True; VARIANT_TRUE itself is -1, not 1.
        case VT_BOOL: return value.boolVal ? "True" : "False";
        case VT_I1: return std::to_string(value.cVal);
        case VT_UI1: return std::to_string(value.bVal);
        case VT_I2: return std::to_string(value.iVal);
        case VT_UI2: return std::to_string(value.uiVal);
        case VT_I4:
        case VT_INT: return std::to_string(value.lVal);
        case VT_UI4:
        case VT_UINT: return std::to_string(value.ulVal);
        case VT_I8: return std::to_string(value.llVal);
        case VT_UI8: return std::to_string(value.ullVal);
        case VT_R4: return real_text(value.fltVal);
        case VT_R8: return real_text(value.dblVal);
        case VT_BSTR: return quoted(bstr_to_utf8(value.bstrVal));
        case VT_DISPATCH:
        case VT_UNKNOWN: return value.punkVal ? "object" : "Nothing";
        case VT_ERROR: {
            char text[32];
            snprintf(text, sizeof text, "Error 0x%08X", static_cast<unsigned>(value.scode));
            return text;
        }
        case VT_ARRAY | VT_VARIANT: return array_text(value.parray);
        default: {
            Variant text;
            if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return "?";
            return bstr_to_utf8(text.bstrVal);
        }
    }
}
