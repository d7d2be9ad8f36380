/*
 * Reports facts about the machine from what Linux exposes: memory sizes, processor count and type,
 * an id text and a 32-bit serial of the root filesystem. The calls are independent and keep no
 * state between them. The id and the serial each have a second source for when the first gives
 * nothing.
 */
#include "platform/os/machine.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A "Name: value kB" line of /proc/meminfo, in bytes.
bool meminfo_value(const char* content, const char* name, uint64_t* bytes) {
    // The name is passed with its colon, so the number comes right after it: "SwapTotal: 2048 kB"
    // gives 2097152 bytes.
    const char* at = strstr(content, name);
    if (at == nullptr) return false;
    unsigned long long kb = 0;
    if (sscanf(at + strlen(name), " %llu", &kb) != 1) return false;
    *bytes = kb * 1024;
    return true;
}

// The first 8 hexadecimal digits of a UUID text ("1b4e28ba-2fa1-..." or "ABCD-1234").
bool uuid_serial(const char* uuid, uint32_t* serial) {
    // Each digit shifts in four bits and dashes are skipped: "ABCD-1234" gives 0xABCD1234. Fewer
    // than eight digits, or another character before the eighth, fails and leaves *serial alone.
    uint32_t value = 0;
    int digits = 0;
    for (const char* p = uuid; *p != '\0' && digits < 8; ++p) {
        if (*p == '-') continue;
        unsigned d;
        if (*p >= '0' && *p <= '9') {
            d = static_cast<unsigned>(*p - '0');
        } else if (*p >= 'a' && *p <= 'f') {
            d = static_cast<unsigned>(*p - 'a' + 10);
        } else if (*p >= 'A' && *p <= 'F') {
            d = static_cast<unsigned>(*p - 'A' + 10);
        } else {
            return false;
        }
        value = value << 4 | d;
        ++digits;
    }
    if (digits != 8) return false;
    *serial = value;
    return true;
}

// The UUID of the filesystem on device `dev` from the links of /dev/disk/by-uuid.
bool by_uuid_serial(dev_t dev, uint32_t* serial) {
    DIR* dir = opendir("/dev/disk/by-uuid");
    if (dir == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* e = readdir(dir);
        if (e == nullptr) break;
        if (e->d_name[0] == '.') continue;
        const std::string link = std::string("/dev/disk/by-uuid/") + e->d_name;
        struct stat st;
        // stat follows the link to the block device; st_rdev is the number of that device itself,
        // which is what st_dev holds for files stored on it.
        if (stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
            found = uuid_serial(e->d_name, serial);
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

bool os_memory_status(os_memory_info* info) {
    FILE* f = fopen("/proc/meminfo", "re");
    if (f == nullptr) return false;
    char content[8192];
    const size_t n = fread(content, 1, sizeof content - 1, f);
    fclose(f);
    content[n] = '\0';
    uint64_t swap_total = 0;
    uint64_t swap_free = 0;
    // The zero check also protects the division by total_physical below.
    if (!meminfo_value(content, "MemTotal:", &info->total_physical) ||
        !meminfo_value(content, "MemAvailable:", &info->available_physical) ||
        info->total_physical == 0) {
        errno = ENODATA;
        return false;
    }
    // The swap lines are optional: when one is absent its value stays 0 and only physical memory
    // counts.
    meminfo_value(content, "SwapTotal:", &swap_total);
    meminfo_value(content, "SwapFree:", &swap_free);
    info->total_page_file = info->total_physical + swap_total;
    info->available_page_file = info->available_physical + swap_free;
    // The min keeps the unsigned subtraction from wrapping. With 16 GiB in total and 4 GiB
    // available, 12 GiB are used and the load is 75 percent; fractions are cut off.
    const uint64_t used =
        info->total_physical - std::min(info->available_physical, info->total_physical);
    info->load_percent = static_cast<uint32_t>(used * 100 / info->total_physical);
    return true;
}

// Counts configured processors, also those that are offline; a failing sysconf gives 1.
uint32_t os_processor_count() {
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t os_processor_type() {
#if defined(__x86_64__)
    return 8664;
#elif defined(__i386__)
    return 586;
#else
    return 0;
#endif
}

bool os_machine_id(char* buf, size_t size) {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        FILE* f = fopen(path, "re");
        if (f == nullptr) continue;
        char line[256];
        const bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        if (!got) continue;
        line[strcspn(line, "\r\n")] = '\0';
        // The text must fit with its terminator, so 32 characters need a size of at least 33;
        // otherwise the next path is tried.
        if (line[0] == '\0' || strlen(line) >= size) continue;
        memcpy(buf, line, strlen(line) + 1);
        return true;
    }
    return false;
}

bool os_root_volume_serial(uint32_t* serial) {
    struct stat root;
    if (stat("/", &root) == 0 && by_uuid_serial(root.st_dev, serial)) return true;
    struct statfs fs;
    if (statfs("/", &fs) != 0) return false;
    int halves[2];
    static_assert(sizeof halves == sizeof fs.f_fsid);
    // Copied as bytes because fsid_t's members are not portably accessible. The XOR then folds
    // both halves into 32 bits: 0x12345678 and 0x0000FFFF give 0x1234A987.
    memcpy(halves, &fs.f_fsid, sizeof halves);
    *serial = static_cast<uint32_t>(halves[0]) ^ static_cast<uint32_t>(halves[1]);
    return true;
}
