/*
 * Builds a folder with a filtered driver file and a link to the data source file, then points
 * unixODBC at it through the environment. quiet_copy filters the text line by line, and
 * xdb_quiet_driver_logs finds the source paths, writes the result and switches over. The
 * environment changes last, after each step that can fail with an error.
 */
#include "store/xdb/driver_logs.h"

#include <stdlib.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace {

namespace fs = std::filesystem;

constexpr const char* kQuietSettings = "CommLog=0\nDebug=0\n";

// The key of an INI line "key = value", blanks around it removed; empty for other lines.
std::string_view key_of(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    return key;
}

// The length is compared first, so a longer key such as DebugLevel does not match. Case does not
// matter.
bool is_log_setting(std::string_view line) {
    const std::string_view key = key_of(line);
    return (key.size() == 7 && strncasecmp(key.data(), "CommLog", 7) == 0) ||
           (key.size() == 5 && strncasecmp(key.data(), "Debug", 5) == 0);
}

// The system's odbcinst.ini with every section's log settings replaced by kQuietSettings.
std::string quiet_copy(std::istream& in) {
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        // Old settings are dropped wherever they stand and the quiet ones follow each header, so a
        // section that had none gets them too: "[A]", "Debug=1" becomes "[A]", "CommLog=0",
        // "Debug=0".
        if (is_log_setting(line)) continue;
        out << line << '\n';
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '[') out << kQuietSettings;
    }
    return out.str();
}

}  // namespace

bool xdb_quiet_driver_logs(const std::string& folder, std::string* error) {
    // Where unixODBC reads the system's files: ODBCSYSINI or its built-in /etc, and the driver
    // file's name ODBCINSTINI or odbcinst.ini.
    const char* sys = getenv("ODBCSYSINI");
    const char* inst = getenv("ODBCINSTINI");
    const fs::path system_dir = sys != nullptr && *sys != 0 ? sys : "/etc";
    const fs::path drivers = system_dir / (inst != nullptr && *inst != 0 ? inst : "odbcinst.ini");
    const fs::path sources = system_dir / "odbc.ini";
    // Made absolute so that ODBCSYSINI stays right if the working directory changes later.
    const fs::path own = fs::absolute(fs::path(folder) / "odbc");

    std::error_code ec;
    fs::create_directories(own, ec);
    if (ec) {
        *error = "cannot make the folder '" + own.string() + "': " + ec.message();
        return false;
    }
    std::ifstream in(drivers);
    // A driver file that cannot be opened counts as empty, not as a failure.
    const std::string text = in ? quiet_copy(in) : std::string();
    const fs::path file = own / "odbcinst.ini";
    // Written beside the target so that the rename replaces it in one step and no half-written
    // file bears the final name.
    const fs::path part = own / "odbcinst.ini.new";
    {
        std::ofstream out(part, std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a late write error, such as a full disk, shows in the
        // test below.
        out.close();
        if (!out) {
            *error = "cannot write '" + part.string() + "'";
            fs::remove(part, ec);
            return false;
        }
    }
    fs::rename(part, file, ec);
    if (ec) {
        *error = "cannot replace '" + file.string() + "': " + ec.message();
        std::error_code ignored;
        fs::remove(part, ignored);
        return false;
    }
    const fs::path link = own / "odbc.ini";
    // create_symlink fails on an existing name, so an old link goes first; removing a missing one
    // is no error.
    fs::remove(link, ec);
    if (!ec && fs::exists(sources)) fs::create_symlink(fs::absolute(sources), link, ec);
    if (ec) {
        *error = "cannot set up '" + own.string() + "': " + ec.message();
        return false;
    }
    setenv("ODBCSYSINI", own.c_str(), 1);
    // The copy has the default name, so a leftover ODBCINSTINI would lead unixODBC to another one.
    unsetenv("ODBCINSTINI");
    return true;
}
