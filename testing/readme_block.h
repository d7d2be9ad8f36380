// The README's text blocks that tests run as written: the indented lines between the marker lines
// "<!-- NAME: begin -->" and "<!-- NAME: end -->", without their four-space indent.
#pragma once

#include <fstream>
#include <string>

// The block's lines, each ended by "\n" ("" when the file or the markers are missing).
inline std::string readme_block(const std::string& readme, const std::string& name) {
    std::ifstream in(readme);
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "<!-- " + name + ": begin -->") inside = true;
        if (line == "<!-- " + name + ": end -->") inside = false;
        if (inside && line.rfind("    ", 0) == 0) block += line.substr(4) + "\n";
    }
    return block;
}
