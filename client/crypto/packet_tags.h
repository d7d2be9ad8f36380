// The attribute table of signed packets and its character classes (packet.h gives the format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The sets of bytes a tag's value may be made of, tested a byte at a time by tag_class_has. none
// goes with the three flag lines of the table, whose maximum is 0.
enum class TagClass { base64, capitals, digits, datetime, address, subject, none };

// max counts bytes of the encoded value: SIGN's 132 is the base64 of a 98-byte signature, 98 / 3
// rounded up to 33 groups of 4 characters.
struct TagInfo {
    std::string_view name;
    size_t max;
    bool fixed;      // the value must fill its maximum exactly
    bool flag_line;  // written without a value
    TagClass cls;
};

// On the wire: do not change. Index is the PacketTag.
inline constexpr TagInfo kPacketTags[] = {
    {"UID", 32, false, false, TagClass::base64},
    {"RUID", 32, false, false, TagClass::base64},
    {"TYPE", 11, false, false, TagClass::capitals},
    {"PTYPE", 5, false, false, TagClass::digits},
    {"CID", 6, false, false, TagClass::digits},
    {"ACID", 6, false, false, TagClass::digits},
    {"SIGN", 132, true, false, TagClass::base64},
    {"SIGNX", 4096, false, false, TagClass::base64},
    {"TIME", 19, true, false, TagClass::datetime},
    {"TO", 32, false, false, TagClass::address},
    {"FROM", 32, false, false, TagClass::address},
    {"ANCHOR", 0, false, true, TagClass::none},
    {"ORPHAN", 0, false, true, TagClass::none},
    {"SUBJ", 128, false, false, TagClass::subject},
    {"PSTART", 0, false, true, TagClass::none},
};
// Place of SUBJ in kPacketTags counted from 0, ORPHAN being 12; a row put in before it would make
// this number wrong.
inline constexpr size_t kSubjTag = 13;

inline bool tag_class_has(TagClass cls, uint8_t c) {
    switch (cls) {
    case TagClass::base64:
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '/' || c == '=';
    case TagClass::capitals: return c >= 'A' && c <= 'Z';
    case TagClass::digits: return c >= '0' && c <= '9';
    // Enough for 2026/12/15 10:00:00, the 19 bytes that TIME must fill; the order of digits and
    // separators is not looked at.
    case TagClass::datetime: return c == ' ' || c == '/' || c == ':' || (c >= '0' && c <= '9');
    case TagClass::address:
        return c == '.' || c == '@' || c == '_' || (c >= '0' && c <= '9') ||
               (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    case TagClass::subject: return c >= ' ' && c <= '}' && c != '<' && c != '>' && c != '~';
    case TagClass::none: return false;
    }
    // Reached only by a number that is no enumerator; such a class admits no byte.
    return false;
}

// Layer kind names, index = PacketKind - 1.
inline constexpr std::string_view kKindNames[] = {"PSIGNED", "PENCRYPTEDX", "PENCRYPTED",
                                                  "PASSURED", "PSIMPLE"};
