/*
 * Runs one export or import call from its arguments to a closed file. Both directions settle two
 * things, the stream and the list of tables, and then hand them to impex_export or impex_import,
 * which do the reading and writing. An import reads under an exclusive lock that lasts as long as
 * its stream; an export writes to a replacement file that takes the old one's place only at
 * commit. The table pointers are borrowed from the cache, and no transaction is begun or ended
 * here.
 */
#include "server/cache/impex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/ini.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/os/file_replace.h"
#include "server/cache/impex_detail.h"
#include "server/cache/impex_format.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens path with an exclusive lock held until it is closed; null with errno set on failure.
File open_locked(const char* path, int flags, const char* mode) {
    const int fd = open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    // LOCK_NB makes a lock held elsewhere an immediate failure instead of a wait. The lock belongs
    // to the open file, so closing the stream releases it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may overwrite errno, which the caller turns into its result code.
        const int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    // fdopen takes over the descriptor only when it succeeds; after a failure it must still be
    // closed by hand.
    File f(fdopen(fd, mode));
    if (!f) close(fd);
    return f;
}

void set_buffer(FILE* f) {
    // setvbuf must come before the first read or write, so both callers do this right after
    // opening. A failure is only logged, as the stream still works with its default buffer.
    if (setvbuf(f, nullptr, _IOFBF, IMPEX_FILE_BUFFER) != 0)
        log_printf("Error: can't set read/write buffer size");
}

// The tables of the list text (see _impex). ERR_NO_MEMORY when the list cannot be copied.
core_result select_tables(const char* list, bool import, std::vector<CTBL*>* tables) {
    const char* what = import ? "Import" : "Export";
    if (!list || !list[0]) {
        for (int32_t i = 0; CTBL* t = ctbl_table_at(i); ++i)
            tables->push_back(t);
        return CORE_OK;
    }
    if (strcmp(list, "ini") == 0) {
        const char* section = import ? "import" : "export";
        // The section's default is the fallback for each table's own key: with default=0 and
        // Firm=1, only Firm is selected.
        int def = 1;
        (void)ini_get_int(&def, section, "default", 1);
        for (int32_t i = 0; CTBL* t = ctbl_table_at(i); ++i) {
            int include = def;
            (void)ini_get_int(&include, section, ctbl_get_desc(t)->name, def);
            if (include) tables->push_back(t);
        }
        log_printf("%s: reading tableNames from ini file (%d tables included)\n", what,
                   static_cast<int>(tables->size()));
        return CORE_OK;
    }
    // The tokenizer gets a writable pointer that it moves along, so it works on a copy, and copy
    // keeps the start for free.
    std::unique_ptr<char, decltype(&free)> copy(text_dup(list), &free);
    if (!copy) return ERR_NO_MEMORY;
    char* state = copy.get();
    while (const char* name = text_token(&state, ",;", " \t")) {
        CTBL* found = nullptr;
        // An unknown name does not fail the call, so a list of nothing but unknown names gives an
        // empty selection and success. A name given twice selects its table twice.
        for (int32_t i = 0; CTBL* t = ctbl_table_at(i); ++i)
            if (strcmp(ctbl_get_desc(t)->name, name) == 0) found = t;
        if (found)
            tables->push_back(found);
        else
            log_printf("%s: table '%s' not found\n", what, name);
    }
    return CORE_OK;
}

// Writes the export as a whole new file (OsFileReplacement): a failure leaves the old file.
core_result export_file(const char* path, const std::vector<CTBL*>& tables) {
    OsFileReplacement file(path);
    if (!file.stream()) return err_from_errno();
    set_buffer(file.stream());
    core_result rc = impex_export(file.stream(), tables);
    // Commit is reached only after a complete export, and errno is read straight after it fails.
    if (rc == CORE_OK && !file.commit()) rc = log_error(err_from_errno(), "EXPORT");
    return rc;
}

}  // namespace

core_result _impex(const char* path, const char* tables, int direction, const char* flags) {
    const bool import = direction != 0;
    log_printf("%s _impex: from/to %s\n", import ? "Import" : "Export", path ? path : "");
    if (!path || !path[0]) return ERR_INVALID_PARAM;
    try {
        std::vector<CTBL*> selection;
        if (import) {
            File f = open_locked(path, O_RDONLY, "rb");
            if (!f) return err_from_errno();
            set_buffer(f.get());
            core_result rc = select_tables(tables, import, &selection);
            return rc != CORE_OK ? rc : impex_import(f.get(), selection, flags);
        }
        // The list is settled before the replacement file is created, so a failure here touches no
        // file.
        core_result rc = select_tables(tables, import, &selection);
        return rc != CORE_OK ? rc : export_file(path, selection);
    } catch (const std::bad_alloc&) {
        // Vectors here and in the steps below throw when memory runs out; unwinding closes the
        // stream, and the caller sees only a result code.
        return ERR_NO_MEMORY;
    }
}
