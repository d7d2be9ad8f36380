/*
 * Finds the file behind a SQLite connection string and reports on its state. The path is extracted
 * first, and an empty one, as for other databases, ends the failure report and the identification
 * early. An identity is compared later with what its path names then, so it must be taken while
 * the path still names the opened file.
 */
#include "store/nttbl/db_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "store/xdb/xdb.h"

std::string nttbl_sqlite_file(const std::string& connect) {
    std::string driver = XDBConnectValue(connect, "DRIVER");
    // Lower-cased so that a driver named "SQLite3" matches "sqlite" below.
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

nttbl_file_identity nttbl_identify_file(const std::string& connect) {
    const std::string file = nttbl_sqlite_file(connect);
    struct stat st;
    if (file.empty() || stat(file.c_str(), &st) != 0) return {};
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(file, error);
    return {error ? file : path.string(), st.st_dev, st.st_ino};
}

const char* nttbl_file_fate(const nttbl_file_identity& file) {
    if (file.path.empty()) return nullptr;
    struct stat st;
    // Only ENOENT counts as removed; another error, such as a denied permission, does not prove
    // the file is gone.
    if (stat(file.path.c_str(), &st) != 0) return errno == ENOENT ? "removed" : nullptr;
    // A new file under the old path differs in device or inode.
    return st.st_dev == file.device && st.st_ino == file.inode ? nullptr : "replaced";
}
