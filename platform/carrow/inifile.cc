#include "platform/carrow/inifile.h"

#include <strings.h>

#include <fstream>

namespace carrow {

namespace {

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool ini_read_section(const std::string& path, const char* section, IniItems* items) {
    items->clear();
    std::ifstream in(path);
    if (!in) return false;
    bool inside = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string text = trimmed(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text[0] == '[') {
            size_t end = text.find(']');
            std::string name = trimmed(text.substr(1, end == std::string::npos ? end : end - 1));
            inside = strcasecmp(name.c_str(), section) == 0;
            continue;
        }
        size_t eq = text.find('=');
        if (!inside || eq == std::string::npos) continue;
        items->emplace_back(trimmed(text.substr(0, eq)), trimmed(text.substr(eq + 1)));
    }
    return true;
}

const std::string* ini_find(const IniItems& items, const char* key) {
    for (const auto& [k, v] : items) {
        if (strcasecmp(k.c_str(), key) == 0) return &v;
    }
    return nullptr;
}

}  // namespace carrow
