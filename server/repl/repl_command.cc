/*
 * Runs one console command and leaves its answer as text in the caller's buffer. repl_command
 * makes a private copy of the text, execute takes the first word from it, and export_word goes on
 * reading from the same tokenizer position. Each word that changes something tests the sender
 * before it acts. The two dumps share one header writer; the long one then adds a line per table
 * to the reply and to the log.
 */
#include "server/repl/repl_command.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/fmt.h"
#include "common/log.h"
#include "common/text.h"
#include "server/repl/repl.h"
#include "server/repl/replc.h"

namespace {

constexpr const char* kSeparators = ",;";
constexpr const char* kBlanks = " \t";

constexpr const char* kHelp =
    "repl commands:\n"
    "  info - display replication information\n"
    "  shortinfo - display brief replication information\n"
    "  export filename [table1[,table2]] - exports DB or table(s) to a filename\n"
    "  *** client only ***\n"
    "  start - start replication of client\n";

constexpr const char* kCompleted = "repl configuration completed ------------------------------\n";

// Narrows a buffer size to 32 bits for core_snprintf. A plain cast would turn a size of 4 GiB + 10
// into 10; here anything from CORE_NO_LIMIT up becomes CORE_NO_LIMIT - 1, so that special value
// itself is never passed as a size.
uint32_t bounded(size_t size) {
    return size < CORE_NO_LIMIT ? static_cast<uint32_t>(size) : CORE_NO_LIMIT - 1;
}

// Appends text to the terminated reply in the room left.
void append(char* reply, size_t size, const char* text) {
    const size_t used = strlen(reply);
    // Writing starts on the old terminator. With size 100 and 98 characters used, one more
    // character fits; with 99 used, only the terminator has room and the reply stays as it is.
    if (used + 1 < size) core_snprintf(reply + used, bounded(size - used), "%s", text);
}

void write_header(char* reply, size_t size) {
    core_snprintf(reply, bounded(size),
                  "repl configuration:\n  mode: %s; master: %d; root: %d; server: %d; client: %d; "
                  "client_state: %s",
                  repl_mode(), repl_is_master(), repl_is_root(), repl_is_server(), repl_is_client(),
                  repl_client_state_text(repl_client_state()));
    log_printf("%s\n", reply);
}

// A name an export from the network may write inside the export folder: no folder part.
bool bare_file_name(std::string_view name) {
    // "db.1" passes, while "a/b" and "/a" fail on the slash. "." and ".." hold no slash but name
    // folders, so they need their own tests.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The export word; state points after the word "export".
int export_word(char* state, char* reply, size_t size, const repl_command_rights& rights) {
    const uint32_t n = bounded(size);
    if (rights.sender == repl_sender::other) {
        core_snprintf(reply, n, "'export' command is not allowed");
        return 0;
    }
    if (replc_in_long_trans()) {
        core_snprintf(reply, n, "'export' during 'long' transaction is not allowed");
        return 0;
    }
    const char* file = text_token(&state, kSeparators, kBlanks);
    if (file == nullptr || file[0] == '\0') {
        core_snprintf(reply, n, "syntax error in 'export' command");
        return 0;
    }
    // The empty separator set keeps commas inside the token, so a list such as "a,b" reaches
    // repl_export as one string.
    const char* tables = text_token(&state, "", kBlanks);
    std::string path = file;
    if (rights.sender == repl_sender::admin) {
        const char* folder = rights.export_folder != nullptr ? rights.export_folder : "";
        if (folder[0] == '\0') {
            core_snprintf(reply, n, "'export' from the network needs an export folder");
            return 0;
        }
        if (!bare_file_name(file)) {
            core_snprintf(reply, n, "'export' from the network takes a file name without folders");
            return 0;
        }
        // Folder "out" and file "db" give "out/db". The replies further down use file and not
        // path, so a network sender is not told the folder.
        path = std::string(folder) + "/" + file;
    }
    log_printf("repl: exporting to file '%s'...\n", path.c_str());
    // A table transaction that is already open belongs to the caller: the export runs inside it
    // and leaves its end to the caller. Only a transaction begun here is committed or rolled back
    // here.
    const bool own = !repl_in_tbl_trans();
    if (own) repl_begintrans(REPL_TBL);
    const core_result rc = repl_export(path.c_str(), tables);
    if (rc != CORE_OK) {
        if (own) repl_rollback(REPL_TBL);
        core_snprintf(reply, n, "'export' command failed");
        return 0;
    }
    if (own) repl_commit(REPL_TBL);
    core_snprintf(reply, n, "DB exported to file '%s'", file);
    return 1;
}

int execute(char* copy, char* reply, size_t size, const repl_command_rights& rights) {
    const uint32_t n = bounded(size);
    char* state = copy;
    const char* word = text_token(&state, kSeparators, kBlanks);
    if (word == nullptr) word = "";
    // Written ahead of the comparisons: a known word overwrites it, and an unknown one falls
    // through to the last return with this reply in place. Empty text also ends here, unlike null
    // text, which repl_command turns into "help".
    core_snprintf(reply, n, "unknown parameter '%s'", word);
    if (strcmp(word, "help") == 0) {
        core_snprintf(reply, n, "%s", kHelp);
        return 1;
    }
    if (strcmp(word, "info") == 0) {
        repl_info(reply, size);
        return 1;
    }
    if (strcmp(word, "shortinfo") == 0) {
        repl_shortinfo(reply, size);
        return 1;
    }
    if (strcmp(word, "start") == 0) {
        if (rights.sender == repl_sender::other) {
            core_snprintf(reply, n, "'start' command is not allowed");
            return 0;
        }
        replc_start_replication();
        core_snprintf(reply, n, "replication started");
        return 1;
    }
    if (strcmp(word, "export") == 0) return export_word(state, reply, size, rights);
    return 0;
}

}  // namespace

int repl_command(const char* text, char* reply, size_t size, const repl_command_rights& rights) {
    // Without room for even a terminator the command is not run at all.
    if (size == 0) return 0;
    reply[0] = '\0';
    if (text == nullptr) text = "help";
    try {
        // The tokenizer needs a writable char pointer, and the caller's text is const.
        std::string copy = text;
        return execute(copy.data(), reply, size, rights);
    } catch (const std::bad_alloc&) {
        core_snprintf(reply, bounded(size), "Out of memory repl_command(%s, %d)", __FILE_NAME__,
                      __LINE__);
        return 0;
    }
}

void repl_info(char* reply, size_t size) {
    if (size == 0) return;
    write_header(reply, size);
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        const REPLTBL* t = repl_table_at(i);
        char line[256];
        core_snprintf(line, sizeof line, "\n  table:%s; record_size:%d; nextID=%d; nextRev=%d",
                      repl_table_desc(t)->name, repl_rec_size(t), repl_next_id(t),
                      repl_next_rev(t));
        if (t->input) {
            const size_t used = strlen(line);
            // The input part continues the same line from its terminator. At most 255 of the 256
            // bytes are used by then, so the subtraction leaves at least 1.
            core_snprintf(line + used, static_cast<uint32_t>(sizeof line - used),
                          "\n  - input:%s; crc:0x%08X; state:%d", t->input->name.c_str(),
                          t->input->crc, t->input->state);
        }
        log_printf("%s", line);
        // Once the reply is full this adds nothing, but the loop goes on so that the remaining
        // tables still reach the log.
        append(reply, size, line);
    }
    log_printf("\n%s", kCompleted);
}

void repl_shortinfo(char* reply, size_t size) {
    if (size == 0) return;
    write_header(reply, size);
    log_printf("%s", kCompleted);
}
