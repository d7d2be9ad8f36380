// An encoder of export files written for the tests from the file layout alone, so that the
// module's files can be compared byte for byte and damaged or unusual files made at will.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using FileBytes = std::vector<uint8_t>;

inline constexpr char IMPEX_TEST_SIGNATURE[] = "KVXexport";

inline void put32(FileBytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_text(FileBytes& b, const std::string& text) {
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
}
inline void put_bytes(FileBytes& b, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    b.insert(b.end(), p, p + n);
}
// A message: its length, then its body.
inline FileBytes message(const FileBytes& body) {
    FileBytes m;
    m.reserve(4 + body.size());
    put32(m, static_cast<uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), std::back_inserter(m));
    return m;
}
inline uint32_t checksum(const uint8_t* p, size_t n) {
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i)
        h = ((h << 3) | (h >> 29)) ^ p[i];
    return h;
}

struct FileColumn {
    std::string name;
    char type;
    uint32_t len;
    uint32_t scale;
};

// A section: the header message, the record messages and the end mark.
inline FileBytes section(const std::string& table, const std::vector<FileColumn>& columns,
                         const std::vector<FileBytes>& records) {
    FileBytes header;
    put_text(header, table);
    put32(header, static_cast<uint32_t>(columns.size()));
    for (const FileColumn& c : columns) {
        put_text(header, c.name);
        header.push_back(static_cast<uint8_t>(c.type));
        put32(header, c.len);
        put32(header, c.scale);
    }
    FileBytes s = message(header);
    for (const FileBytes& r : records) {
        const FileBytes m = message(r);
        s.insert(s.end(), m.begin(), m.end());
    }
    put32(s, 0);
    return s;
}

// A whole file of named sections: header words and checksums, sections, directory.
inline FileBytes export_file(const std::vector<std::pair<std::string, FileBytes>>& sections) {
    FileBytes body;
    std::vector<uint32_t> offsets;
    for (const auto& [name, bytes] : sections) {
        offsets.push_back(static_cast<uint32_t>(29 + body.size()));
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    const auto directory = static_cast<uint32_t>(29 + body.size());
    put32(body, static_cast<uint32_t>(sections.size()));
    FileBytes entries;
    for (size_t k = 0; k < sections.size(); ++k) {
        put32(entries, offsets[k]);
        put_text(entries, sections[k].first);
        const FileBytes m = message(entries);
        body.insert(body.end(), m.begin(), m.end());
    }
    FileBytes file(IMPEX_TEST_SIGNATURE, IMPEX_TEST_SIGNATURE + 9);
    FileBytes words;
    put32(words, static_cast<uint32_t>(body.size()));
    put32(words, checksum(body.data(), body.size()));
    put32(words, directory);
    put32(words, 0);
    put32(words, checksum(words.data(), 16));
    file.insert(file.end(), words.begin(), words.end());
    file.insert(file.end(), body.begin(), body.end());
    return file;
}
