// Batch mode of the data server: switches on the command line run one job over the tables
// instead of the service, before the messaging library is opened, on the main thread alone.
//
//   /createdb          make every table in the store (or delete the flat-file archive) first
//   /importfile=FILE   import the export file FILE          /importtables=LIST  /importflags=F
//   /exportfile=FILE   export into FILE                     /exporttables=LIST
//   /life=N            the database's life number, stored when the tables are initialised
//
// A switch is one argument, '/' or '-', the exact name, then '=' and its value or the end (the
// empty value). /exportfile is refused together with /createdb, /importfile or /life.
#pragma once

#include <optional>
#include <string>

// What batch_main did.
enum class batch_outcome {
    none,    // no job switch: the service runs
    done,    // the job ran and succeeded: exit code 0
    failed,  // the job's import or export failed, or the switches were refused: exit code 1
};

// Exit code of a batch job that failed or was refused.
inline constexpr int kBatchFailedExitCode = 1;

// The value of the switch name among argv[1..argc-1]: its text after '=', "" without '=', none
// when absent.
std::optional<std::string> batch_get_switch(int argc, char** argv, const char* name);

// Runs the job the switches ask for. Requires the INI reader started and the store installed
// (qs_install_store, whose answer is store_in_memory). A failed start of the engine,
// construction, opening or initialisation of the tables ends the process with exit code 13
// after its log line.
batch_outcome batch_main(int argc, char** argv, bool store_in_memory);
