// Splitting a Windows command line into an argument vector with the Windows quoting rules, so that
// configured command lines ("COMMANDLINE" keys) start programs without any shell. Plain function,
// no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a command line (leading blanks and tabs are skipped):
// - the first word (the program) ends at a blank or tab outside quotes; '"' begins or ends a quoted
//   part and is dropped; backslashes in it are plain characters;
// - every later word is separated by blanks and tabs; '"' begins or ends a quoted part in which
//   blanks and tabs belong to the word; 2n backslashes before '"' give n backslashes and the '"'
//   quotes, 2n+1 give n backslashes and a literal '"'; backslashes not before '"' are literal;
//   inside a quoted part "" gives a literal '"' and the part goes on; "" alone is an empty word.
// Returns the words in order (none for an empty or blank line).
std::vector<std::string> os_split_command_line(std::string_view line);

// Whether a command-line word is a switch rather than a file path. Switches begin with '-' or '/'
// (the Windows habit); since a Linux path begins with '/' too, a word beginning with '/' is a
// switch only when its name, up to the first '=' or ':', holds no further '/': "/createdb" and
// "/importfile=/tmp/x" are switches, "/etc/meridel.ini" is a path.
bool os_arg_is_switch(std::string_view word);

// The INI path a program's command line names: the first argument after the program that is no
// switch (os_arg_is_switch), else the program's path (argv[0]; "carrow" without one) with its
// extension, if any, replaced by ".ini".
std::string os_ini_path_from_args(int argc, char** argv);
