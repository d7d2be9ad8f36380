// Reading the text files that processes under test write (logs, records), and counting a text in
// them.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace carrow_testing {

// The whole file ("" when it cannot be read). A read that fails midway, as one of /proc/<pid>/ does
// when the process ends meanwhile, gives "" too instead of the stream's exception.
inline std::string read_file(const std::string& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return "";
    }
}

// How often needle occurs in text (overlaps counted).
inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The lines of text that hold needle, each with its line end.
inline std::string lines_with(const std::string& text, const std::string& needle) {
    std::string found;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        if (line.find(needle) != std::string_view::npos) (found += line) += '\n';
        at = end + 1;
    }
    return found;
}

// Where the value of the first line "key=..." of an INI text begins and ends; at is npos when no
// line holds the key.
struct ValueSpan {
    size_t at = std::string::npos, end = std::string::npos;
};
inline ValueSpan ini_value_span(const std::string& text, const std::string& key) {
    const std::string line = key + "=";
    size_t at = 0;
    if (text.rfind(line, 0) != 0) {
        at = text.find("\n" + line);
        if (at == std::string::npos) return {};
        ++at;
    }
    at += line.size();
    return {at, std::min(text.find('\n', at), text.size())};
}

// The value of the first line "key=..." of an INI text; empty when no line holds the key.
inline std::string ini_value(const std::string& text, const std::string& key) {
    const ValueSpan value = ini_value_span(text, key);
    return value.at == std::string::npos ? "" : text.substr(value.at, value.end - value.at);
}

// The section of an INI text, from its header line "[name]" to the next section or the end, with
// a line end; "" when the text has no such header after a line end.
inline std::string ini_section(const std::string& text, const std::string& name) {
    const size_t at = text.find("\n[" + name + "]\n");
    if (at == std::string::npos) return "";
    const size_t end = text.find("\n[", at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at) + "\n";
}

}  // namespace carrow_testing
