// Reading the text files that processes under test write (logs, records), and counting a text in
// them.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace carrow_testing
