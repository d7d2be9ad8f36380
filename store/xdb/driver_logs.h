// The ODBC drivers' own log files. The PostgreSQL driver writes a communication log
// (/tmp/psqlodbc_<program>_<user><pid>.log) when the CommLog setting of its section in the
// system's odbcinst.ini is on, as the packaged file has it, and a connection's own CommLog=0 does
// not stop it: the driver takes the system-wide setting again when the process's last
// connection closes, and logs that close. xdb_quiet_driver_logs gives unixODBC a driver
// configuration of the process's own, in FOLDER/odbc: the system's odbcinst.ini with CommLog and
// Debug off in every driver's section, and the system's odbc.ini (its data sources) linked as
// it is; ODBCSYSINI then names that folder. Call it once, at the start, before any ODBC call and
// while no other thread reads the environment. False, with *error set and the environment
// unchanged, when the folder cannot be written; a part written then is removed again.
#pragma once

#include <string>

bool xdb_quiet_driver_logs(const std::string& folder, std::string* error);
