/*
 * Splits the entry at its first '=', so a value may itself contain '=': "A=b=c" sets A to "b=c".
 */
#include "platform/os/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

bool os_env_put(const char* entry) {
    const char* eq = entry != nullptr ? strchr(entry, '=') : nullptr;
    if (eq == nullptr || eq == entry) {
        errno = EINVAL;
        return false;
    }
    const std::string name(entry, static_cast<size_t>(eq - entry));
    return eq[1] == '\0' ? unsetenv(name.c_str()) == 0 : setenv(name.c_str(), eq + 1, 1) == 0;
}
