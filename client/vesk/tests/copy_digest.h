// Test helper: a table copy as a host keeps it (record id -> its column texts joined by '|')
// and one comparable word for it, so that a subscriber process can say in one line what it holds
// and a test can compare that with the data server's rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using TableCopy = std::map<uint32_t, std::string>;

// "ROWS:HASH": the count and a 64-bit FNV-1a hash of the lines "id texts\n" in id order.
inline std::string copy_digest(const TableCopy& copy) {
    uint64_t hash = 14695981039346656037ULL;
    for (const auto& [id, texts] : copy) {
        for (char ch : std::to_string(id) + " " + texts + "\n") {
            hash ^= static_cast<uint8_t>(ch);
            hash *= 1099511628211ULL;
        }
    }
    char text[48];
    snprintf(text, sizeof text, "%zu:%016llx", copy.size(), static_cast<unsigned long long>(hash));
    return text;
}

// The copy of rows given as lines "id texts".
inline TableCopy copy_of(const std::vector<std::string>& rows) {
    TableCopy copy;
    for (const std::string& row : rows) {
        const size_t blank = row.find(' ');
        copy[static_cast<uint32_t>(std::strtoul(row.c_str(), nullptr, 10))] =
            blank == std::string::npos ? "" : row.substr(blank + 1);
    }
    return copy;
}
