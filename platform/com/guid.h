// 128-bit identifiers of interfaces, classes and type libraries, their registry text form
// ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case) and the identifiers of the layer's own
// standard interfaces. Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
};
using IID = GUID;
using CLSID = GUID;

namespace com_detail {
constexpr int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}
// Parses the 36 characters "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; false when malformed.
constexpr bool parse_guid(std::string_view s, GUID& g) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    uint8_t bytes[16] = {};
    int n = 0;
    for (size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        int d = hex_digit(s[i]);
        if (d < 0) return false;
        bytes[n / 2] = static_cast<uint8_t>(bytes[n / 2] << 4 | d);
        ++n;
    }
    g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return true;
}
}  // namespace com_detail

// A GUID from its 36-character text without braces, at compile time.
consteval GUID make_guid(std::string_view text) {
    GUID g{};
    if (!com_detail::parse_guid(text, g)) throw "malformed GUID";
    return g;
}

// "{...}" in upper case.
std::string guid_to_string(const GUID& g);
// Reads "{...}" (any case); false when text is not such a form (g is then unchanged).
bool guid_from_string(std::string_view text, GUID& g);

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr IID IID_IUnknown = make_guid("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = make_guid("00000001-0000-0000-C000-000000000046");
inline constexpr IID IID_IDispatch = make_guid("00020400-0000-0000-C000-000000000046");
inline constexpr IID IID_ITypeInfo = make_guid("00020401-0000-0000-C000-000000000046");
inline constexpr IID IID_ITypeLib = make_guid("00020402-0000-0000-C000-000000000046");
inline constexpr IID IID_IEnumVARIANT = make_guid("00020404-0000-0000-C000-000000000046");
inline constexpr IID IID_IErrorInfo = make_guid("1CF2B120-547D-101B-8E65-08002B2BD119");
inline constexpr IID IID_ISupportErrorInfo = make_guid("DF0B3D60-548F-101B-8E65-08002B2BD119");
inline constexpr IID IID_IConnectionPointContainer = make_guid("B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPoint = make_guid("B196B286-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IPropertyNotifySink = make_guid("9BFBBC02-EFF1-101A-84ED-00AA00341D07");
inline constexpr IID IID_IGlobalInterfaceTable = make_guid("00000146-0000-0000-C000-000000000046");
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = make_guid("00000323-0000-0000-C000-000000000046");
inline constexpr IID IID_ISequentialStream = make_guid("0C733A30-2A1C-11CE-ADE5-00AA0044773D");
inline constexpr IID IID_IStream = make_guid("0000000C-0000-0000-C000-000000000046");
