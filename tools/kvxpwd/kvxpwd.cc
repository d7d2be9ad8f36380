// kvxpwd: the password tool. Stores a password of a service in the service's INI file in the
// form bound to this machine ("@" and hexadecimal digits), which only this machine reads back.
//
//   kvxpwd INIFILE KEY [SECTION]
//
// The password is read from the console without echo, with the same reader as a "*" value
// (a line feed or the end of the input ends it); it never appears on the command line. KEY is
// usually PASSWORD or EXTRAPASSWORD; SECTION defaults to APPLICATION. The file is rewritten
// through a temporary file. Exit code 0 when written, 2 for a usage error, 1 for a failure
// (reason on standard error).
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/service/console.h"
#include "common/service/credentials.h"
#include "common/service/machine_key.h"
#include "platform/os/profile.h"

namespace {

int fail(const char* text) {
    fprintf(stderr, "kvxpwd: %s\n", text);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || argv[2][0] == 0) {
        fprintf(stderr, "usage: kvxpwd INIFILE KEY [SECTION]\n");
        return 2;
    }
    const char* path = argv[1];
    const char* key = argv[2];
    const char* section = argc > 3 ? argv[3] : "APPLICATION";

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
