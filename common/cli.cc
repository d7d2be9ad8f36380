/*
 * Sorts a command line into run, help, version or refused, and gives the answers that programs
 * share. cli_read only decides and words the error; cli_answer prints and chooses the exit code,
 * with an empty optional telling the caller to go on with its own work. The INI checks stand apart
 * and pass their reason through one printing helper, for which an empty reason means no fault.
 */
#include "common/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os/profile.h"

namespace {

// A lone "-" counts as a word, and so does an empty argument.
bool is_switch_word(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0';
}

}  // namespace

cli_action cli_read(int argc, char** argv, const cli_program& program, std::string* error) {
    // The first position that can no longer hold a switch; a words_from outside 1 to argc - 1
    // leaves the whole line open to switches.
    const int last =
        program.words_from > 0 && program.words_from < argc ? program.words_from : argc;
    int end = last;  // "--" ends the switches
    for (int i = 1; i < last; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            end = i;
            break;
        }
    }
    // This pass runs before anything is refused, so "--bad --help" still gives the help. Behind
    // "--" the two words have no special meaning.
    for (int i = 1; i < end; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return cli_action::help;
        if (strcmp(argv[i], "--version") == 0) return cli_action::version;
    }
    int words = 0;
    const char* extra = nullptr;  // the first word beyond max_words
    for (int i = 1; i < argc; ++i) {
        // For "prog -- -x", end is 1 and last is 3: the "--" is dropped and "-x" counts as a word.
        // Without a "--", end equals last and nothing is skipped.
        if (i == end && end < last) continue;  // the "--"
        const char* arg = argv[i];
        // The callback is asked about every argument before end, plain words included, and
        // whatever it accepts is not counted as a word.
        if (i < end && program.knows != nullptr && program.knows(arg)) continue;
        if (i < end && is_switch_word(arg)) {
            *error = std::string("unknown switch '") + arg + "'";
            return cli_action::refused;
        }
        ++words;
        // The loop goes on after a surplus word, so an unknown switch further right is reported in
        // preference to it.
        if (program.max_words != kCliAnyWords && words > program.max_words && extra == nullptr)
            extra = arg;
    }
    if (extra != nullptr) {
        *error = std::string("extra argument '") + extra + "'";
        return cli_action::refused;
    }
    if (words < program.min_words) {
        *error = "missing argument";
        return cli_action::refused;
    }
    return cli_action::run;
}

std::optional<int> cli_answer(cli_action action, const cli_program& program,
                              const std::string& error) {
    switch (action) {
        case cli_action::help:
            fputs(program.usage, stdout);
            return 0;
        case cli_action::version:
            // The blank belongs to the note, so a program without one prints no trailing space.
            printf("%s %s%s%s\n", program.name, MERIDEL_VERSION,
                   program.version_note != nullptr ? " " : "",
                   program.version_note != nullptr ? program.version_note : "");
            return 0;
        case cli_action::refused:
            fprintf(stderr, "%s: %s\n%s", program.name, error.c_str(), program.usage);
            return kUsageExitCode;
        case cli_action::run:
            break;
    }
    return std::nullopt;
}

std::optional<int> cli_standard(int argc, char** argv, const cli_program& program) {
    std::string error;
    return cli_answer(cli_read(argc, argv, program, &error), program, error);
}

namespace {

bool ini_refused(const cli_program& program, const char* path, const std::string& why) {
    if (why.empty()) return false;
    fprintf(stderr, "%s: cannot read the INI file %s: %s\n", program.name, path, why.c_str());
    return true;
}

}  // namespace

bool cli_ini_readable(const cli_program& program, const char* path) {
    // The reason is taken from errno directly after access, before another call can change it.
    if (access(path, R_OK) != 0) return !ini_refused(program, path, strerror(errno));
    return cli_ini_sections_once(program, path);
}

bool cli_ini_sections_once(const cli_program& program, const char* path) {
    return !ini_refused(program, path, os_profile_repeated_section(path));
}
