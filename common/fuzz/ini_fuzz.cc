// Fuzzes the INI reader with the input as the main file: a file that reads is enumerated and
// looked up; when it includes nothing, a setting is written (rewriting it) and it is read again.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/ini.h"
#include "common/log.h"

namespace {

std::string g_dir;
std::string g_main;

void remove_files() {
    unlink(g_main.c_str());
    rmdir(g_dir.c_str());
}

void write_main(const uint8_t* data, size_t size) {
    FILE* f = fopen(g_main.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

// Starts the log once, with no file and no console, so no input's [options] can point the log
// (and its rotation) at files outside the fuzzer's directory.
void start_quiet_log() {
    static const uint8_t kOptions[] = "[options]\nconsole=-1\n";
    write_main(kOptions, sizeof kOptions - 1);
    if (ini_startup(g_main.c_str(), INI_QUIET) != CORE_OK) abort();
    log_printf("fuzzing\n");
    ini_cleanup();
}

int count_item(const char*, const char* value, void* context) {
    *static_cast<size_t*>(context) += value[0] != '\0';
    return 1;
}

int visit_section(const char* name, void* context) {
    (void)ini_enum_section(name, count_item, context);
    char buf[16];
    int n = 0;
    (void)ini_get_string(buf, sizeof buf, name, "key", "");
    (void)ini_get_int(&n, name, "n", 0);
    return 1;
}

int first_section(const char* name, void* context) {
    *static_cast<std::string*>(context) = name;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!freopen("/dev/null", "w", stdout)) abort();
    // In memory where there is a tmpfs: every input writes and renames files.
    char shm[] = "/dev/shm/ini_fuzz-XXXXXX";
    char tmp[] = "/tmp/ini_fuzz-XXXXXX";
    const char* dir = mkdtemp(shm) ? shm : mkdtemp(tmp);
    if (!dir) abort();
    g_dir = dir;
    g_main = g_dir + "/main.ini";
    atexit(remove_files);
    start_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_main(data, size);
    if (ini_startup(g_main.c_str(), INI_QUIET) == CORE_OK) {
        size_t values = 0;
        (void)ini_enum_sections(visit_section, &values);
        // Writes only into a tree that is the main file alone: includes may name any file.
        const bool includes =
            std::string(reinterpret_cast<const char*>(data), size).find("$include") !=
            std::string::npos;
        std::string section;
        (void)ini_enum_sections(first_section, &section);
        if (!includes && !section.empty() &&
            ini_write_string(section.c_str(), "fuzz key", "fuzz value") == CORE_OK) {
            (void)ini_refresh();
        }
    }
    ini_cleanup();
    return 0;
}
