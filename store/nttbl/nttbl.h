// The table layer over ODBC (log prefix "nttbl:"): the backend of store/tbl.h that keeps the data
// server's tables in a relational database through one process-wide XDB connection. Every SQL
// text is built from the record descriptors at run time (names quoted with the configured
// brackets, every value a bound parameter), each statement made on first use and then executed
// again and again. One thread, one database transaction for the whole process. Each connection
// keeps a temporary table of one row, "nttbl_trans", whose number marks the open transaction, so
// that a failed statement is known to have ended it or not. A group (tbl_group_begin) keeps one
// database transaction open over the transactions inside it, and the rows they add wait there to
// go to the database many to an INSERT (before any other statement, or at the group's commit).
// A failure that lost the connection (XDBSQLEx::ConnectionLost) is noted for the fatal stop with
// the driver's reason (fatal_note_database_lost, common/fatal.h), and the note is cleared once a
// transaction's first statement runs: a process that cannot go on for the loss ends with 75. A
// connection that the database refuses (a wrong password, no such database or role:
// store/nttbl/login_refusal.h) is no loss but the operator's fault, which a new start would meet
// again: at the start, in a batch job and after a loss alike it ends the process with 13
// (fatal_stop: "the database refuses the login: <refusal> (<the driver's message>)").
//
// Settings, read by tbl_startup:
//   [sqlgen/options] apply_to_db (1), script (""), cleardb (0; written back as 0 after clearing)
//   [database] connect (required: a fatal stop without it), connect_options ("": "opt:value"
//             pairs separated by "," or ";"), connect_sql ("": SQL statements separated by ";"
//             run on every new connection, the database's own settings such as SQLite's
//             pragmas), cursorlib (1: the driver manager's cursor library)
//   [db/driver] left_bracket, right_bracket, select_cursor (required; forward_only, static,
//             keyset or dynamic), prepare_stmt (1), group_insert ("insert into": the words an
//             INSERT of a group's many rows begins with, up to 62 characters)
//   [db/fields] the mapper of each field type (store/nttbl/tfld.h)
//   [sqlgen/...] the SQL generator's templates (store/nttbl/tgen.h)
#pragma once

#include <string>

#include "store/tbl.h"

// The backend's calls, for tbl_install.
const tbl_services* nttbl_services();

// Whether the database of [database] connect cannot be reached now: a connection to it fails
// with a lost connection (a connection exception, SQLSTATE class 08), *reason the driver's
// message. False when it connects (the connection is closed again), when none is configured, and
// when it fails otherwise: the start then fails with its own reason. A refused login ends the
// process (above). For a start that waits for its database before tbl_startup.
bool nttbl_database_unreachable(std::string* reason);
