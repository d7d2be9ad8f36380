// What a failed connection says about a database that is a file (SQLite's): the file, by its
// full path, and its folder when the process cannot write there, since SQLite keeps the
// database's -wal and -shm files beside it and cannot open the database without them.
#pragma once

#include <sys/types.h>

#include <string>

// The Database= value of a connection string whose DRIVER names SQLite ("" otherwise). Keys
// are matched without regard to case, as the driver manager does.
std::string nttbl_sqlite_file(const std::string& connect);

// For a SQLite connection string: logs and prints on standard error "cannot open the SQLite
// database PATH", then that its folder must be writable when the process cannot write it, else
// reason (the driver's message). Nothing for other databases.
void nttbl_report_open_failure(const std::string& connect, const std::string& reason);

// The file of a SQLite database as its connection opened it: SQLite goes on writing into the open
// file when its path is removed (with or without the -wal and -shm files beside it) or names
// another file, and every commit after that is lost with the file.
struct nttbl_file_identity {
    std::string path;  // absolute; empty for another database or a file that could not be read
    dev_t device = 0;
    ino_t inode = 0;
};
// The identity of the SQLite file of connect as its path names it now.
nttbl_file_identity nttbl_identify_file(const std::string& connect);
// What became of the file since it was identified: null while its path still names it (or for an
// empty identity), else "removed" or "replaced".
const char* nttbl_file_fate(const nttbl_file_identity& file);
