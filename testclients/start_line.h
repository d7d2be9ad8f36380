// The first line of a console test client: the usage when the INI file is missing, else the line
// that names it.
#pragma once

// Prints "Usage: test <inifile>" and returns false without an argument; else prints "test started
// with '<INI file>'" and returns true.
bool client_start_line(int argc, char** argv);
