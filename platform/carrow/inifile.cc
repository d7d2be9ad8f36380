/*
 * Reads one section of an ini file into an ordered list of key and value pairs and looks things up
 * in it. ini_read_section gets the raw lines from the profile reader and splits them; ini_find and
 * ini_list then work in memory, without going back to the file.
 */
#include "platform/carrow/inifile.h"

#include <strings.h>
#include <unistd.h>

#include <string_view>

#include "platform/os/profile.h"

namespace carrow {

namespace {

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool ini_read_section(const std::string& path, const char* section, IniItems* items) {
    items->clear();
    if (access(path.c_str(), R_OK) != 0) return false;
    // The profile reader says "did not fit" with size - 2; grow until the section fits.
    std::string buf(4096, '\0');
    uint32_t n;
    while ((n = os_profile_read_section(section, buf.data(), static_cast<uint32_t>(buf.size()),
                                        path.c_str())) == buf.size() - 2) {
        buf.resize(buf.size() * 2);
    }
    // The buffer holds lines that each end in a zero byte, where the string_view stops: for "a=1"
    // and "b=2", at goes 0, 4, 8.
    for (size_t at = 0; at < n;) {
        const std::string_view line(buf.data() + at);
        at += line.size() + 1;
        const size_t eq = line.find('=');
        // The test for '=' comes first, so line[0] is never read on an empty line.
        if (eq == std::string_view::npos || line[0] == '#') continue;
        items->emplace_back(trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
    }
    return true;
}

const std::string* ini_find(const IniItems& items, const char* key) {
    // With duplicate keys the first wins. The result points into items.
    for (const auto& [k, v] : items) {
        if (strcasecmp(k.c_str(), key) == 0) return &v;
    }
    return nullptr;
}

std::vector<std::string> ini_list(const std::string& value) {
    std::vector<std::string> items;
    std::string current;
    // The added comma closes the last item: "a, b" gives "a" and "b".
    for (char ch : value + ",") {
        if (ch == ',' || ch == ' ' || ch == '\t') {
            if (!current.empty()) items.push_back(current);
            current.clear();
        } else {
            current.push_back(ch);
        }
    }
    return items;
}

}  // namespace carrow
