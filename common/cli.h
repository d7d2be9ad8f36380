// The command line every installed program shares: "--help" (or "-h") prints the usage on
// standard output, exit code 0; "--version" prints the program's name and version, exit code 0;
// an argument beginning with '-' that is no switch of the program is refused on standard error
// with the usage, exit code 2, and so is a command line with fewer or more words (arguments that
// are no switches) than the program takes. "--" ends the switches: what follows is taken as it is
// (an alert text, a file name beginning with '-'). Plain functions, no state.
#pragma once

#include <optional>
#include <string>

// Exit code of a refused command line.
inline constexpr int kUsageExitCode = 2;

// cli_program::max_words of a program that takes any number of words.
inline constexpr int kCliAnyWords = -1;

struct cli_program {
    const char* name;   // as it prints itself ("gavrel")
    const char* usage;  // ends with a line feed
    // True for an argument beginning with '-' that the program takes as one of its own switches;
    // null: it has none.
    bool (*knows)(const char* arg) = nullptr;
    // Arguments from this position on (1 is the first) are the program's words, never switches
    // (a command's text, a subcommand's own options); 0: every argument is a possible switch.
    int words_from = 0;
    // Printed after the version ("(tables schema 7)"); null: nothing.
    const char* version_note = nullptr;
    // The fewest and the most words the program takes: its arguments that are no switches ("--"
    // is none); fewer is a missing argument, more an extra one.
    int min_words = 0;
    int max_words = kCliAnyWords;
};

// What the command line asks for.
enum class cli_action {
    run,      // the program's own work
    help,     // print the usage on standard output, exit code 0
    version,  // print "NAME VERSION[ NOTE]" on standard output, exit code 0
    refused,  // an unknown switch, a missing or an extra argument: *error says which
};

// Reads argv[1..argc-1] as the file comment says; --help and --version win wherever they stand.
cli_action cli_read(int argc, char** argv, const cli_program& program, std::string* error);

// Does what a help, version or refused action asks (error: cli_read's) and returns the exit
// code; nothing for run.
std::optional<int> cli_answer(cli_action action, const cli_program& program,
                              const std::string& error);

// cli_read, then cli_answer: the exit code when the program is to end now.
std::optional<int> cli_standard(int argc, char** argv, const cli_program& program);

// True when the INI file at path can be read and holds each section once; otherwise says "NAME:
// cannot read the INI file PATH: REASON" on standard error (the system's reason, or the repeated
// section: os_profile_repeated_section). For the programs whose profile reading would take a
// missing file for an empty one and fail later on an empty login, and would read only the first
// of two sections of a name.
bool cli_ini_readable(const cli_program& program, const char* path);

// The second half of cli_ini_readable, for a program with its own answer to a file it cannot
// read: true unless the file holds a section twice, which it says as cli_ini_readable does.
bool cli_ini_sections_once(const cli_program& program, const char* path);
