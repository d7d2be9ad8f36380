/*
 * Turns one command text into a reply, a log line and the decision whether to stop. The first word
 * selects the branch, and the rest of the text goes on to the repl or conn handler. Only an
 * accepted "exit" returns true; stopping is left to the caller.
 */
#include "server/ds/ds_command.h"

#include <cstring>
#include <string>

#include "common/fmt.h"
#include "common/log.h"
#include "common/text.h"
#include "server/online/conn_command.h"

namespace {

constexpr const char* kHelp =
    "ds command:\nexit - stop DS\nrepl group - use 'repl help' for more\n"
    "conn [list] - list online connections";

// Capping one below CORE_NO_LIMIT keeps a huge size from wrapping in the cast or turning into the
// no-limit value.
uint32_t bounded(size_t size) {
    return size < CORE_NO_LIMIT ? static_cast<uint32_t>(size) : CORE_NO_LIMIT - 1;
}

}  // namespace

bool ds_exec_command(const char* text, const repl_command_rights& rights,
                     std::span<const std::string> keys, char* reply, size_t size) {
    if (size == 0) return false;
    const uint32_t n = bounded(size);
    // The tokenizer gets a writable copy, so text stays whole for the unknown command reply.
    std::string copy = text;
    char* rest = copy.data();
    const char* word = text_token(&rest, ",;", " \t");
    if (word == nullptr) word = "";
    bool exit = false;
    if (strcmp(word, "help") == 0) {
        core_snprintf(reply, n, "%s", kHelp);
    } else if (strcmp(word, "exit") == 0) {
        if (rights.sender == repl_sender::other) {
            core_snprintf(reply, n, "ds: 'exit' command is not allowed");
        } else {
            core_snprintf(reply, n, "ds: 'exit' command accepted.");
            exit = true;
        }
    } else if (strcmp(word, "repl") == 0) {
        if (repl_command(rest, reply, size, rights) != 0) {
            log_printf("ds: repl: %s\n", reply);
        } else {
            log_printf("ds: error executing repl command: %s\n", reply);
        }
        // This branch has logged its reply with its own prefix, so it skips the shared log line
        // below.
        return false;
    } else if (strcmp(word, "conn") == 0) {
        online_conn_command(rest, keys, reply, size);
    } else {
        core_snprintf(reply, n, "ds: unknown command '%s'", text);
    }
    log_printf("%s\n", reply);
    return exit;
}
