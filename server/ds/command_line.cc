#include "server/ds/command_line.h"

#include <unistd.h>

#include <cstring>

namespace {

// The batch switches (server/ds/batch.h).
constexpr const char* kSwitches[] = {"createdb",   "importfile",   "importtables", "importflags",
                                     "exportfile", "exporttables", "life"};

// A '/' argument that is meant as a path: an absolute path with a folder, or an existing file.
bool looks_like_path(const char* arg) {
    return strchr(arg + 1, '/') != nullptr || access(arg, F_OK) == 0;
}

}  // namespace

bool ds_arg_is_switch(const char* arg) {
    if (arg[0] != '/' && arg[0] != '-') return false;
    for (const char* name : kSwitches) {
        const size_t length = strlen(name);
        if (strncmp(arg + 1, name, length) == 0 &&
            (arg[1 + length] == '\0' || arg[1 + length] == '='))
            return true;
    }
    return false;
}

ds_command_line ds_read_command_line(int argc, char** argv, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return ds_command_line::help;
        if (strcmp(arg, "--version") == 0) return ds_command_line::version;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (ds_arg_is_switch(arg)) continue;
        if (arg[0] == '-' || (arg[0] == '/' && !looks_like_path(arg))) {
            *error = std::string("unknown switch '") + arg + "'";
            return ds_command_line::refused;
        }
    }
    return ds_command_line::run;
}

const char* ds_usage() {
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
