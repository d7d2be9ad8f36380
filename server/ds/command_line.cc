/*
 * Decides which command line arguments the data server accepts. ds_cli hands the usage text and
 * ds_arg_is_switch to the general reader cli_read, and ds_read_command_line then adds its own
 * pass, which refuses mistyped '/' words that would otherwise pass as INI paths.
 */
#include "server/ds/command_line.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "schema/tables.h"

namespace {

// The batch switches (server/ds/batch.h).
constexpr const char* kSwitches[] = {"createdb",   "importfile",   "importtables", "importflags",
                                     "exportfile", "exporttables", "life"};

// A '/' argument that is meant as a path: an absolute path with a folder, or an existing file.
bool looks_like_path(const char* arg) {
    // The search starts after the leading '/', so "/etc/a.ini" counts as a path by its second
    // slash, while "/a.ini" does so only if that file exists.
    return strchr(arg + 1, '/') != nullptr || access(arg, F_OK) == 0;
}

}  // namespace

bool ds_arg_is_switch(const char* arg) {
    if (arg[0] != '/' && arg[0] != '-') return false;
    for (const char* name : kSwitches) {
        const size_t length = strlen(name);
        // The comparison comes first: only when the whole name matched is arg known to be long
        // enough to read the character at 1 + length.
        if (strncmp(arg + 1, name, length) == 0 &&
            (arg[1 + length] == '\0' || arg[1 + length] == '='))
            return true;
    }
    return false;
}

cli_action ds_read_command_line(int argc, char** argv, std::string* error) {
    const cli_action action = cli_read(argc, argv, ds_cli(), error);
    // Requests that only print are answered even when another argument is an unknown switch.
    if (action == cli_action::help || action == cli_action::version) return action;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Only '/' words are examined here; an unknown word after '-' is left to what cli_read
        // decided.
        if (arg[0] == '/' && !ds_arg_is_switch(arg) && !looks_like_path(arg)) {
            *error = std::string("unknown switch '") + arg + "'";
            return cli_action::refused;
        }
    }
    return action;
}

namespace {

const char* usage() {
    return "usage: meridel [INIFILE]                 run the data server (default coremain.ini)\n"
           "       meridel /createdb INIFILE         make the tables (a database's are dropped "
           "first)\n"
           "       meridel /importfile=FILE [/importtables=LIST] [/importflags=u] INIFILE\n"
           "       meridel /exportfile=FILE [/exporttables=LIST] INIFILE\n"
           "       meridel /life=N INIFILE           store the database's life number\n"
           "       meridel --help | -h | --version\n"
           "Switches begin with '/' or '-'; /createdb, /importfile and /life combine, /exportfile "
           "goes alone.\n"
           "Relative paths on the command line and in the INI file are taken from the current "
           "folder\n(except [Carrow] directory and tls_ca: from the INI file's folder).\n";
}

}  // namespace

const cli_program& ds_cli() {
    // program keeps a pointer into note, so note is static as well and is built first.
    static const std::string note = "(tables schema " + std::to_string(SCHEMA_VERSION) + ")";
    static const cli_program program{.name = "meridel",
                                     .usage = usage(),
                                     .knows = ds_arg_is_switch,
                                     .version_note = note.c_str(),
                                     .max_words = 1};
    return program;
}
