// What a failed connection says about a database that is a file (SQLite's): the file, by its
// full path, and its folder when the process cannot write there, since SQLite keeps the
// database's -wal and -shm files beside it and cannot open the database without them.
#pragma once

#include <string>

// The Database= value of a connection string whose DRIVER names SQLite ("" otherwise). Keys
// are matched without regard to case, as the driver manager does.
std::string nttbl_sqlite_file(const std::string& connect);

// For a SQLite connection string: logs and prints on standard error "cannot open the SQLite
// database PATH", then that its folder must be writable when the process cannot write it, else
// reason (the driver's message). Nothing for other databases.
void nttbl_report_open_failure(const std::string& connect, const std::string& reason);
