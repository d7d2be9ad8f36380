#include "store/nttbl/db_file.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/log.h"

namespace {

// The value of key (without regard to case) in a connection string of KEY=VALUE pairs
// separated by ';', its blanks around it trimmed.
std::string connect_value(const std::string& connect, const char* key) {
    size_t start = 0;
    while (start <= connect.size()) {
        size_t end = connect.find(';', start);
        if (end == std::string::npos) end = connect.size();
        const std::string pair = connect.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            std::string name = pair.substr(0, equals);
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t") + 1);
            if (strcasecmp(name.c_str(), key) == 0) {
                std::string value = pair.substr(equals + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                value.erase(value.find_last_not_of(" \t") + 1);
                return value;
            }
        }
        start = end + 1;
    }
    return "";
}

}  // namespace

std::string nttbl_sqlite_file(const std::string& connect) {
    std::string driver = connect_value(connect, "DRIVER");
    for (char& c : driver)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (driver.find("sqlite") == std::string::npos) return "";
    return connect_value(connect, "Database");
}

void nttbl_report_open_failure(const std::string& connect, const std::string& reason) {
    const std::string file = nttbl_sqlite_file(connect);
    if (file.empty()) return;
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(file, error);
    if (error) path = file;
    const std::string folder = path.parent_path().string();
    std::string text = "cannot open the SQLite database " + path.string() + ": ";
    if (access(folder.c_str(), W_OK) != 0) {
        text += "its folder " + folder + " must be writable (" + strerror(errno) +
                "): the database's -wal and -shm files live beside it";
    } else {
        text += reason;
    }
    log_printf("nttbl: %s\n", text.c_str());
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
}
