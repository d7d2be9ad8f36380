// Carrow's own files (its [Carrow] settings and the site directory), read through the profile
// functions (platform/os/profile.h): sections in brackets, "key = value" lines, ';' or '#'
// comment lines. Plain functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace carrow {

using IniItems = std::vector<std::pair<std::string, std::string>>;

// The items of section (matched without regard to case) in file order, keys and values trimmed
// of blanks. False when the file cannot be read (errno says why); a missing section gives no
// items.
bool ini_read_section(const std::string& path, const char* section, IniItems* items);

// The value of key (matched without regard to case), or null.
const std::string* ini_find(const IniItems& items, const char* key);

// The items of a list value: texts separated by ',' and blanks (empty items left out).
std::vector<std::string> ini_list(const std::string& value);

}  // namespace carrow
