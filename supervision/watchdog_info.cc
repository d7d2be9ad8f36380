// The watchdog's INFO reports: the system, its memory and the files of the current folder.
#include <dirent.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/os/machine.h"
#include "supervision/watchdog_service.h"

namespace {

std::string info_system() {
    std::string report;
    // The effective user is looked up, so the line names the account whose rights the process runs
    // with; an account without a passwd entry leaves the line out.
    if (const passwd* user = getpwuid(geteuid()); user != nullptr) {
        report += std::string("User: ") + user->pw_name + "\n";
    }
    char host[256];
    if (gethostname(host, sizeof host) == 0) {
        // A host name cut to fit the buffer may come back without its terminator, so the last byte
        // is set before the text is used.
        host[sizeof host - 1] = '\0';
        report += std::string("Computer: ") + host + "\n";
    }
    // Neither of the two Windows families: no family word, then the kernel's version.
    utsname u{};
    unsigned major = 0, minor = 0, build = 0;
    // sscanf stops at the first part that does not match: "5.15.0-91-generic" gives 5, 15 and 0.
    // Parts not read stay 0, as all three do when uname fails.
    if (uname(&u) == 0) sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
    char version[96];
    snprintf(version, sizeof version, "Version %u.%u (Build %u) \n", major, minor, build);
    report += version;
    const uint32_t count = os_processor_count();
    const uint32_t type = os_processor_type();
    report += "Processor(s): ";
    // The count stands only before several processors, as in "4 * "; a type not listed below
    // leaves the name empty.
    if (count > 1) report += std::to_string(count) + " * ";
    report += type == 386 ? "i386" : type == 486 ? "i486" : type == 586 ? "Pentium" : "";
    report += "\n";
    return report;
}

std::string info_memory() {
    os_memory_info m{};
    if (!os_memory_status(&m)) return "Memory usage: unknown\n";
    char text[256];
    snprintf(text, sizeof text,
             "Memory usage: %u%%\nPhysical: %llu/%llu KBytes\nPageFile: %llu/%llu KBytes\n",
             m.load_percent, static_cast<unsigned long long>(m.available_physical / 1024),
             static_cast<unsigned long long>(m.total_physical / 1024),
             static_cast<unsigned long long>(m.available_page_file / 1024),
             static_cast<unsigned long long>(m.total_page_file / 1024));
    return text;
}

// Plain files of the current folder: no folders, no hidden ('.') or read-only files, and no names
// holding '~'; sorted by name ignoring case.
std::string info_version() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("."); dir != nullptr) {
        while (const dirent* d = readdir(dir)) {
            const std::string name = d->d_name;
            struct stat st;
            // The name tests come first, so stat runs only for names that pass them. stat follows
            // links, so a link to a plain file is listed. S_IWUSR is the owner's write bit, not a
            // test of whether this process may write.
            if (name[0] == '.' || name.find('~') != std::string::npos ||
                stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                (st.st_mode & S_IWUSR) == 0) {
                continue;
            }
            names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    std::string report;
    for (const std::string& name : names) {
        struct stat st;
        // The file may have gone since the folder was read; it is then left out of the report.
        if (stat(name.c_str(), &st) != 0) continue;
        std::string line = name;
        // Names are padded to 16 columns: "user.ini" gets 8 blanks. A longer name gets a single
        // blank instead, so that even a size of ten digits stays apart from it.
        if (line.size() < 16) line.append(16 - line.size(), ' ');
        if (name.size() > 16) line += ' ';
        char size[32];
        snprintf(size, sizeof size, "%10lld ", static_cast<long long>(st.st_size));
        line += size;
        tm local{};
        if (localtime_r(&st.st_mtime, &local) != nullptr) {
            char when[64];
            // tm_mon counts from 0 and tm_year from 1900: month 2 and year 124 on day 5 print as
            // 05/03/2024.
            snprintf(when, sizeof when, "%02d:%02d %02d/%02d/%04d", local.tm_hour, local.tm_min,
                     local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
            line += when;
        }
        report += line + "\n";
    }
    return report;
}

}  // namespace

bool wd_info(const char* item, std::string* report) {
    if (strcasecmp(item, "SYSTEM") == 0) {
        *report = info_system();
    } else if (strcasecmp(item, "MEMORY") == 0) {
        *report = info_memory();
    } else if (strcasecmp(item, "VERSION") == 0) {
        *report = info_version();
    } else {
        return false;
    }
    return true;
}
