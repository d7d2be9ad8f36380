// INI file format as read and written here:
//   file    := line*                 lines end with LF (a CR before it belongs to the line end)
//   header  := "[" name "]"          after trailing blanks, tabs and LFs are cut; 3 chars or more
//   comment := blanks (";" | "=") text       kept whole, from the ";" or "="
//   item    := blanks key ["=" [value]]      key up to the first "=", blanks kept on both sides
// Lines before the first header and empty lines are dropped. A rewrite writes each section of
// the file as "[name]\n", its items as "key=value\n" and comments as "text\n", then "\n".
#include "common/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fmt.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/os/file_replace.h"

namespace {

constexpr const char* kModule = "ini";
constexpr std::string_view kInclude = "$include";

struct Item {
    std::optional<std::string> key;  // none: a comment line, its text in value
    std::optional<std::string> value;
};

struct Section {
    std::string name;
    size_t file;
    std::vector<Item> items;
};

struct File {
    std::string path;
    std::optional<size_t> first_section;
};

struct State {
    bool started = false;
    uint32_t flags = 0;
    char main_path[INI_PATH_SIZE] = {};
    std::vector<File> files;
    std::vector<Section> sections;
    std::string failure;  // why the last reading failed
};

State g;

void clear_tree() {
    g.files.clear();
    g.sections.clear();
}

Section* find_section(const char* name) {
    for (Section& s : g.sections) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

Item* find_item(Section& section, const char* key) {
    for (Item& item : section.items) {
        if (item.key && *item.key == key) return &item;
    }
    return nullptr;
}

// Finds the section, or prints the warning and gives null.
Section* lookup_section(const char* name) {
    Section* s = find_section(name);
    if (!s && !(g.flags & INI_QUIET)) core_printf("ini: warning - section '%s' not found\n", name);
    return s;
}

// Finds the item of a section, or prints the warning and gives null.
const Item* lookup_item(const char* section, const char* key) {
    Section* s = lookup_section(section);
    if (!s) return nullptr;
    const Item* item = find_item(*s, key);
    if (!item && !(g.flags & INI_QUIET)) {
        core_printf("ini: warning - item '%s' in section '%s' not found\n", key, section);
    }
    return item;
}

// Logs a reading failure as "ini: TEXT\n" and keeps TEXT as its reason; returns rc.
core_result reading_failure(core_result rc, const std::string& text) {
    log_printf("ini: %s\n", text.c_str());
    g.failure = text;
    return rc;
}

// Logs a failed file call with its errno (log_error) and keeps "TEXT: errno's text" as the
// reason; returns the code.
core_result file_failure(const std::string& text) {
    const int code = errno;
    const core_result rc = log_error(err_from_errno(), "ini: %s", text.c_str());
    g.failure = text + ": " + strerror(code);
    return rc;
}

bool is_line_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// Appends a section for file index file; it becomes the file's first one when it has none.
void add_section(std::string_view name, size_t file) {
    g.sections.push_back(Section{std::string(name), file, {}});
    if (!g.files[file].first_section) g.files[file].first_section = g.sections.size() - 1;
}

// One item line of a section (trailing blanks already cut, not empty).
Item parse_item(std::string_view line) {
    while (!line.empty() && is_line_blank(line.front()))
        line.remove_prefix(1);
    Item item;
    if (line.front() == ';' || line.front() == '=') {
        item.value = std::string(line);
        return item;
    }
    const size_t eq = line.find('=');
    item.key = std::string(line.substr(0, eq));
    if (eq != std::string_view::npos && eq + 1 < line.size()) {
        item.value = std::string(line.substr(eq + 1));
    }
    return item;
}

// A section header line of file index file: checks the name and appends the section.
core_result read_header(std::string_view name, size_t file) {
    const char* path = g.files[file].path.c_str();
    for (const Section& s : g.sections) {
        if (s.name != name) continue;
        if (name != kInclude) {
            return reading_failure(ERR_INVALID_PARAM, "section '" + s.name + "' in file '" + path +
                                                          "' is already present in file '" +
                                                          g.files[s.file].path + "'");
        }
        if (s.file == file) {
            return reading_failure(ERR_INVALID_PARAM,
                                   "duplicated section " + s.name + " in file '" + path + "'");
        }
    }
    if (g.sections.size() >= INI_MAX_SECTIONS) {
        return reading_failure(ERR_TOO_MANY, "too many sections");
    }
    try {
        add_section(name, file);
    } catch (const std::bad_alloc&) {
        log_critical("Out of memory in _alloc_section(%s, %d)\n", kModule, __LINE__);
        return ERR_NO_MEMORY;
    }
    return CORE_OK;
}

// One line of file index file, its line end removed. *current is the index of the section the
// following lines belong to, if any.
core_result read_line(std::string_view line, size_t file, std::optional<size_t>* current) {
    while (!line.empty() && is_line_blank(line.back()))
        line.remove_suffix(1);
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
        const core_result rc = read_header(line.substr(1, line.size() - 2), file);
        if (rc == CORE_OK) *current = g.sections.size() - 1;
        return rc;
    }
    if (line.empty() || !*current) return CORE_OK;
    Section& section = g.sections[**current];
    if (section.items.size() >= INI_MAX_ITEMS) {
        return reading_failure(ERR_TOO_MANY, "too many items in section '" + section.name +
                                                 "' in file '" + g.files[file].path + "'");
    }
    try {
        section.items.push_back(parse_item(line));
    } catch (const std::bad_alloc&) {
        log_critical("Out of memory in _alloc_item(%s, %d)\n", kModule, __LINE__);
        return ERR_NO_MEMORY;
    }
    return CORE_OK;
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

core_result read_file(const char* path);

// The "file" items of the [$include] section of file index file, read in order.
core_result read_includes(size_t file) {
    std::vector<std::string> includes;
    try {
        for (const Section& s : g.sections) {
            if (s.file != file || s.name != kInclude) continue;
            for (const Item& item : s.items) {
                if (item.key && *item.key == "file") includes.push_back(item.value.value_or(""));
            }
        }
    } catch (const std::bad_alloc&) {
        log_critical("Out of memory in _alloc_file(%s, %d)\n", kModule, __LINE__);
        return ERR_NO_MEMORY;
    }
    for (const std::string& include : includes) {
        const core_result rc = read_file(include.c_str());
        if (rc != CORE_OK) return rc;
    }
    return CORE_OK;
}

// Reads one file of the tree, then the files it includes. Whole physical lines are read, however
// long, so a long value never spills into bogus items.
core_result read_file(const char* path) {
    if (g.files.size() >= INI_MAX_FILES)
        return reading_failure(ERR_TOO_MANY, "too many files included");
    FilePtr f(fopen(path, "re"));
    if (!f) return file_failure(std::string("cannot open file '") + path + "'");
    try {
        g.files.push_back(File{path, std::nullopt});
    } catch (const std::bad_alloc&) {
        log_critical("Out of memory in _alloc_file(%s, %d)\n", kModule, __LINE__);
        return ERR_NO_MEMORY;
    }
    const size_t file = g.files.size() - 1;
    if (g.flags & INI_LOG_READS) log_printf("ini: reading file '%s'...\n", path);

    std::optional<size_t> current;
    char* buf = nullptr;
    size_t cap = 0;
    core_result rc = CORE_OK;
    errno = 0;
    for (ssize_t n; rc == CORE_OK && (n = getline(&buf, &cap, f.get())) >= 0; errno = 0) {
        std::string_view line(buf, static_cast<size_t>(n));
        line = line.substr(0, line.find('\0'));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        rc = read_line(line, file, &current);
    }
    if (rc == CORE_OK && (ferror(f.get()) || errno == ENOMEM)) {
        rc = file_failure(std::string("cannot read file '") + path + "'");
    }
    free(buf);
    f.reset();
    if (rc != CORE_OK) return rc;
    return read_includes(file);
}

core_result load(const char* path) {
    clear_tree();
    g.started = false;
    g.failure.clear();
    const core_result rc = read_file(path);
    if (rc == CORE_OK) {
        g.started = true;
    } else {
        clear_tree();
    }
    return rc;
}

// Writes the sections of file index file to stream. false once a write failed.
bool write_sections(FILE* stream, size_t file) {
    bool ok = true;
    for (size_t i = *g.files[file].first_section; ok && i < g.sections.size(); ++i) {
        const Section& s = g.sections[i];
        if (s.file != file) continue;
        ok = core_fprintf(stream, "[%s]\n", s.name.c_str()) >= 0;
        for (const Item& item : s.items) {
            if (!ok) break;
            const char* value = item.value ? item.value->c_str() : "";
            ok = item.key ? core_fprintf(stream, "%s=%s\n", item.key->c_str(), value) >= 0
                          : core_fprintf(stream, "%s\n", value) >= 0;
        }
        ok = ok && core_fprintf(stream, "\n") >= 0;
    }
    return ok;
}

// Rewrites the whole file index file from the tree, as a whole (OsFileReplacement): a failed
// write leaves the old file.
core_result rewrite_file(size_t file) {
    const char* path = g.files[file].path.c_str();
    OsFileReplacement replacement(path);
    if (!replacement.stream()) {
        return log_error(err_from_errno(), "ini: cannot create file '%s'", path);
    }
    if (g.flags & INI_LOG_WRITES) log_printf("ini: writing to file '%s'...\n", path);
    errno = 0;
    if (!write_sections(replacement.stream(), file) || !replacement.commit()) {
        return log_error(err_from_errno(), "ini: cannot write file '%s'", path);
    }
    return CORE_OK;
}

core_result write_value(const char* section, const char* key, const char* value) {
    if (!section || !key || !value) return ERR_INVALID_PARAM;
    if (!g.started) return ERR_NOT_STARTED;
    Section* s = find_section(section);
    if (!s) {
        if (g.sections.size() >= INI_MAX_SECTIONS) {
            log_printf("ini: too many sections\n");
            return ERR_TOO_MANY;
        }
        try {
            add_section(section, 0);
        } catch (const std::bad_alloc&) {
            log_critical("Out of memory in _alloc_section(%s, %d)\n", kModule, __LINE__);
            return ERR_NO_MEMORY;
        }
        s = &g.sections.back();
    }
    Item* item = find_item(*s, key);
    if (!item) {
        if (s->items.size() >= INI_MAX_ITEMS) {
            log_printf("ini: too many items in section '%s'\n", s->name.c_str());
            return ERR_TOO_MANY;
        }
        try {
            s->items.push_back(Item{std::string(key), std::nullopt});
        } catch (const std::bad_alloc&) {
            log_critical("Out of memory in _alloc_empty_item(%s, %d)\n", kModule, __LINE__);
            return ERR_NO_MEMORY;
        }
        item = &s->items.back();
    }
    try {
        item->value = std::string(value);
    } catch (const std::bad_alloc&) {
        log_critical("Out of memory in ini_write_string(%s, %d)\n", kModule, __LINE__);
        return ERR_NO_MEMORY;
    }
    return rewrite_file(s->file);
}

}  // namespace

core_result ini_startup(const char* path, uint32_t flags) {
    if (!path) return ERR_INVALID_PARAM;
    g.flags = flags;
    text_ncopy(g.main_path, path, sizeof g.main_path);
    const core_result rc = load(g.main_path);
    if (rc != CORE_OK) {
        log_printf("ini_startup(%s) FAILED.\n", path);
    } else if (flags & INI_LOG_START) {
        log_printf("ini_startup(%s) Ok.\n", path);
    }
    return rc;
}

const char* ini_failure() {
    return g.failure.c_str();
}

int ini_is_started() {
    return g.started ? 1 : 0;
}

core_result ini_refresh() {
    log_printf("ini_refresh\n");
    return load(g.main_path);
}

core_result ini_get_int(int* result, const char* section, const char* key, int def) {
    if (!result || !section || !key) return ERR_INVALID_PARAM;
    *result = def;
    const Item* item = lookup_item(section, key);
    if (!item) return ERR_NOT_FOUND;
    if (!item->value) {
        *result = 0;
        return CORE_OK;
    }
    const char* p = item->value->c_str();
    while (is_line_blank(*p))
        ++p;
    // Numbers wrap to 32 bits, as a register would hold them.
    const bool hex = *p == 'x' || *p == 'X';
    const long long n =
        hex ? static_cast<long long>(strtoull(p + 1, nullptr, 16)) : strtoll(p, nullptr, 10);
    *result = static_cast<int>(static_cast<uint32_t>(n));
    return CORE_OK;
}

core_result ini_get_string(char* buf, size_t size, const char* section, const char* key,
                           const char* def) {
    if (!buf || !section || !key || !def) return ERR_INVALID_PARAM;
    text_ncopy(buf, def, size);
    const Item* item = lookup_item(section, key);
    if (!item) return ERR_NOT_FOUND;
    text_ncopy(buf, item->value ? item->value->c_str() : "", size);
    return CORE_OK;
}

core_result ini_get_required(char* buf, size_t size, const char* section, const char* key) {
    const core_result rc = ini_get_string(buf, size, section, key, "");
    if (rc != ERR_NOT_FOUND) return rc;
    const Section* s = find_section(section);
    const char* file = s ? g.files[s->file].path.c_str() : g.main_path;
    // The log may be a file nobody watches: the missing key is said on standard error too.
    log_printf("ini: the INI file %s lacks the required key '%s' of section [%s]\n", file, key,
               section);
    fprintf(stderr, "%s: the INI file %s lacks the required key '%s' of section [%s]\n",
            program_invocation_short_name, file, key, section);
    return rc;
}

core_result ini_write_int(const char* section, const char* key, int value) {
    char text[16];
    core_snprintf(text, sizeof text, "%d", value);
    return write_value(section, key, text);
}

core_result ini_write_string(const char* section, const char* key, const char* value) {
    return write_value(section, key, value);
}

core_result ini_enum_sections(ini_section_fn fn, void* context) {
    if (!fn) return ERR_INVALID_PARAM;
    for (const Section& s : g.sections) {
        if (fn(s.name.c_str(), context) == 0) break;
    }
    return CORE_OK;
}

core_result ini_enum_section(const char* section, ini_item_fn fn, void* context) {
    if (!section || !fn) return ERR_INVALID_PARAM;
    const Section* s = lookup_section(section);
    if (!s) return ERR_NOT_FOUND;
    for (const Item& item : s->items) {
        if (!item.key) continue;
        if (fn(item.key->c_str(), item.value ? item.value->c_str() : "", context) == 0) break;
    }
    return CORE_OK;
}

void ini_cleanup() {
    if (g.flags & INI_LOG_START) log_printf("ini_cleanup\n");
    clear_tree();
    g.started = false;
}
