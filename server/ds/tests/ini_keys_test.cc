// The reference of the data server's INI keys (server/ds/ini_keys.md) and the sources agree:
// every key read with a literal section and key is listed, every listed literal key is read, and
// a number the reference gives as a key's default is a default the sources read it with.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Key = std::pair<std::string, std::string>;  // section, key; lower case

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Calls fn with the path and text of every source file of the data server's layers (no tests, no
// fuzz targets).
void for_each_source(const fs::path& root,
                     const std::function<void(const std::string&, const std::string&)>& fn) {
    for (const char* folder : {"server", "store", "common", "platform/carrow"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string path = entry.path().string();
            const fs::path ext = entry.path().extension();
            if ((ext != ".cc" && ext != ".h") || path.find("/tests/") != std::string::npos ||
                path.find("/fuzz/") != std::string::npos)
                continue;
            fn(path, read(entry.path()));
        }
    }
}

// The keys read in the sources of the data server's layers, by the readers they use.
std::set<Key> keys_in_sources(const fs::path& root) {
    const std::regex two(R"re((?:ini_get_\w+|required|read_int)\([^;]*?"([^"]+)",\s*"([^"]+)")re");
    const std::regex repl(R"re(read_required\([^;]*?"([^"]+)"\))re");
    const std::regex frame(
        R"re((?:os_profile_read_\w+\((?:GetSection\(\)|section),|GetFlag\(|ReadPassword\()\s*"([^"]+)")re");
    const std::regex carrow(R"re(read_(?:text|number)\(items,\s*"([^"]+)")re");
    std::set<Key> keys;
    for_each_source(root, [&](const std::string& path, const std::string& text) {
        for (std::sregex_iterator m(text.begin(), text.end(), two), end; m != end; ++m)
            keys.insert({lower((*m)[1]), lower((*m)[2])});
        for (std::sregex_iterator m(text.begin(), text.end(), repl), end; m != end; ++m)
            keys.insert({"repl", lower((*m)[1])});
        for (std::sregex_iterator m(text.begin(), text.end(), frame), end; m != end; ++m)
            keys.insert({"application", lower((*m)[1])});
        if (path.find("platform/carrow/settings.cc") != std::string::npos) {
            for (std::sregex_iterator m(text.begin(), text.end(), carrow), end; m != end; ++m)
                keys.insert({"carrow", lower((*m)[1])});
        }
    });
    return keys;
}

// The number defaults the sources read keys with (ini_get_int and read_int calls whose last
// argument is a number, or a named constant defined as a number); a key read in several places
// may have several.
std::map<Key, std::set<std::string>> defaults_in_sources(const fs::path& root) {
    const std::regex call(
        R"re((?:ini_get_int|read_int)\([^;]*?"([^"]+)",\s*"([^"]+)",\s*(-?[0-9]+|k\w+)\))re");
    const std::regex constant(R"re(constexpr\s+[\w:]+\s+(k\w+)\s*=\s*(-?[0-9]+);)re");
    std::map<Key, std::set<std::string>> defaults;
    std::map<std::string, std::string> constants;
    for_each_source(root, [&](const std::string&, const std::string& text) {
        for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m)
            defaults[{lower((*m)[1]), lower((*m)[2])}].insert((*m)[3]);
        for (std::sregex_iterator m(text.begin(), text.end(), constant), end; m != end; ++m)
            constants[(*m)[1]] = (*m)[2];
    });
    for (auto& [key, values] : defaults) {
        std::set<std::string> numbers;
        for (const std::string& value : values)
            if (value[0] != 'k' || constants.count(value))
                numbers.insert(value[0] == 'k' ? constants[value] : value);
        values = numbers;
    }
    std::erase_if(defaults, [](const auto& entry) { return entry.second.empty(); });
    return defaults;
}

// The rows of the reference whose section and key are literal names and whose default is a
// number, with that number.
std::map<Key, std::string> defaults_in_reference(const fs::path& file) {
    const std::regex row(R"re(^\| ([\w/]+) \| ([a-z_]\w*) \| (-?[0-9]+) \|)re", std::regex::icase);
    std::map<Key, std::string> defaults;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) defaults[{lower(m[1]), lower(m[2])}] = m[3];
    }
    return defaults;
}

// The rows of the reference whose section and key are literal names.
std::set<Key> keys_in_reference(const fs::path& file) {
    const std::regex row(R"re(^\| ([\w/]+) \| ([a-z_]\w*) \|)re", std::regex::icase);
    std::set<Key> keys;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row) && m[1] != "ENVIRONMENT" && m[2] != "TABLE" &&
            m[2] != "FORMAT" && m[2] != "FIELD" && m[1] != "section")
            keys.insert({lower(m[1]), lower(m[2])});
    }
    return keys;
}

TEST(IniKeys, ReferenceAndSourcesAgree) {
    const char* source = getenv("MERIDEL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const fs::path root(source);
    const std::set<Key> read_keys = keys_in_sources(root);
    const std::set<Key> listed = keys_in_reference(root / "server/ds/ini_keys.md");
    ASSERT_GT(read_keys.size(), 40u) << "the sources were not found";
    for (const Key& k : read_keys) {
        // The database templates' own sections are listed as a group.
        if (k.first == "db/fields" || k.first.rfind("sqlgen/", 0) == 0) {
            if (!listed.count(k)) continue;
        }
        if (k.first == "trace" || k.first == "field_subst" || k.first == "field_init") continue;
        EXPECT_TRUE(listed.count(k)) << "[" << k.first << "] " << k.second
                                     << " is read but missing from server/ds/ini_keys.md";
    }
    for (const Key& k : listed) {
        EXPECT_TRUE(read_keys.count(k))
            << "[" << k.first << "] " << k.second << " is listed but read nowhere";
    }

    // Defaults: a listed number must be one the sources use where they read the key with a
    // literal default.
    const auto code_defaults = defaults_in_sources(root);
    const auto listed_defaults = defaults_in_reference(root / "server/ds/ini_keys.md");
    ASSERT_GT(listed_defaults.size(), 20u);
    size_t compared = 0;
    for (const auto& [key, value] : listed_defaults) {
        const auto found = code_defaults.find(key);
        if (found == code_defaults.end()) continue;  // read with a default from a variable
        ++compared;
        EXPECT_TRUE(found->second.count(value))
            << "[" << key.first << "] " << key.second << ": server/ds/ini_keys.md says " << value
            << ", the sources read it with " << *found->second.begin();
    }
    EXPECT_GT(compared, 20u) << "the defaults were not found in the sources";
}

}  // namespace
