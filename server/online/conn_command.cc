/*
 * Answers the "conn" command by writing the connection count into the caller's buffer and, for
 * "list", appending one line per key while room remains.
 */
#include "server/online/conn_command.h"

#include <cstring>
#include <string>

#include "common/fmt.h"
#include "common/text.h"

namespace {

uint32_t bounded(size_t size) {
    // Stays below CORE_NO_LIMIT, so a huge buffer size is never passed on as that special value.
    return size < CORE_NO_LIMIT ? static_cast<uint32_t>(size) : CORE_NO_LIMIT - 1;
}

}  // namespace

void online_conn_command(const char* rest, std::span<const std::string> keys, char* reply,
                         size_t size) {
    if (size == 0) return;
    std::string copy = rest != nullptr ? rest : "";
    char* state = copy.data();
    const char* word = text_token(&state, ",;", " \t");
    const uint32_t n = bounded(size);
    if (word != nullptr && strcmp(word, "list") != 0) {
        core_snprintf(reply, n, "ds: conn - unknown parameter '%s'", word);
        return;
    }
    core_snprintf(reply, n, "ds: online connections: %d", static_cast<int>(keys.size()));
    if (word == nullptr) return;
    for (const std::string& key : keys) {
        const size_t used = strlen(reply);
        // Stops once only the terminator fits: 25 characters used in a buffer of 26 leave no room.
        if (used + 1 >= size) break;
        core_snprintf(reply + used, bounded(size - used), "\n  online connection: %s", key.c_str());
    }
}
