// kvxpwd: the password tool. Stores a password of a service in the service's INI file in the
// form bound to this machine ("@" and hexadecimal digits), which only this machine reads back.
//
//   kvxpwd INIFILE KEY [SECTION]
//
// The password is read from the console without echo, with the same reader as a "*" value
// (a line feed or the end of the input ends it); it never appears on the command line. KEY is
// PASSWORD or EXTRAPASSWORD (the keys a service reads its passwords from, in any letter case);
// SECTION defaults to APPLICATION. INIFILE must exist: a mistyped name would otherwise make a new
// file that no service reads; one that holds a section twice is refused as every program refuses
// it. The file is made readable by its owner only (it holds the password
// in a form this machine reads back) and rewritten through a temporary file. Exit code 0 when
// written, 2 for a usage error, 1 for a failure (reason on standard error). --help prints the
// usage on standard output.
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/service/console.h"
#include "common/cli.h"
#include "common/service/credentials.h"
#include "common/service/machine_key.h"
#include "platform/os/profile.h"

namespace {

constexpr const char* kUsage =
    "usage: kvxpwd INIFILE KEY [SECTION]\n"
    "       kvxpwd --help | -h | --version\n"
    "Reads a password without echo and stores it in INIFILE (which must exist) as KEY of\n"
    "[SECTION] (default APPLICATION), in the form only this machine reads back. KEY is PASSWORD\n"
    "or EXTRAPASSWORD.\n";

constexpr const char* kKeys[] = {"PASSWORD", "EXTRAPASSWORD"};

int fail(const char* text) {
    fprintf(stderr, "kvxpwd: %s\n", text);
    return 1;
}

bool known_key(const char* key) {
    for (const char* k : kKeys) {
        if (strcasecmp(key, k) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const cli_program program{.name = "kvxpwd", .usage = kUsage, .min_words = 2, .max_words = 3};
    if (const auto code = cli_standard(argc, argv, program)) return *code;
    const char* path = argv[1];
    const char* key = argv[2];
    const char* section = argc > 3 ? argv[3] : "APPLICATION";
    if (!known_key(key)) {
        fprintf(stderr,
                "kvxpwd: unknown key '%s': a service reads its passwords from PASSWORD and "
                "EXTRAPASSWORD\n",
                key);
        return 2;
    }
    // A section given twice would take the password where the service does not read it.
    const bool exists = access(path, F_OK) == 0;
    if (exists && !cli_ini_sections_once(program, path)) return 1;
    if (!exists || chmod(path, 0600) != 0) {
        fprintf(stderr, "kvxpwd: cannot use %s: %s\n", path, strerror(errno));
        return 1;
    }

    uint32_t word = 0;
    if (getrandom(&word, sizeof word, 0) != sizeof word) return fail("no random numbers");

    if (isatty(STDIN_FILENO)) fprintf(stderr, "%s: ", key);
    char password[CONSOLE_LINE_SIZE];
    ReadConsolePassword(password);
    if (isatty(STDIN_FILENO)) fprintf(stderr, "\n");

    char stored[STORED_FORM_SIZE];
    bool encoded = EncodeStoredPassword(stored, password, word, GetMachineKey());
    explicit_bzero(password, sizeof password);
    if (!encoded) return fail("the password is longer than 121 characters");
    if (!os_profile_write_string(section, key, stored, path)) {
        fprintf(stderr, "kvxpwd: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    printf("%s of [%s] written to %s\n", key, section, path);
    return 0;
}
