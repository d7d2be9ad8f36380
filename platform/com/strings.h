// A module's string table: texts by 32-bit id, generated from its interface description (the
// texts a module's objects show, such as error descriptions). Constant tables, safe from any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct StringDesc {
    uint32_t id;
    const char16_t* text;
};

// The text of id from table into *out; false (and *out untouched) when the table has no such id.
bool com_load_string(std::span<const StringDesc> table, uint32_t id, std::u16string* out);
