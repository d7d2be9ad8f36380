#include "store/nttbl/db_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "store/xdb/xdb.h"

std::string nttbl_sqlite_file(const std::string& connect) {
    std::string driver = XDBConnectValue(connect, "DRIVER");
    for (char& c : driver)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (driver.find("sqlite") == std::string::npos) return "";
    return XDBConnectValue(connect, "Database");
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
