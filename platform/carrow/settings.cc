/*
 * Turns one INI section into a filled Settings, starting from the defaults and overwriting only
 * what the section supplies. Repeated sections are refused first, then texts and bounded numbers
 * are read, and last the relative file paths are resolved. The first failure ends the load with
 * its reason in *error.
 */
#include "platform/carrow/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/carrow/inifile.h"
#include "platform/os/profile.h"

namespace carrow {

namespace {

// An absent key counts as success and leaves *value at its default; only a present but unusable
// value returns false.
bool read_number(const IniItems& items, const char* key, unsigned low, unsigned high,
                 unsigned* value, std::string* error) {
    const std::string* text = ini_find(items, key);
    if (text == nullptr) return true;
    // strtoul sets errno on overflow but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    unsigned long n = std::strtoul(text->c_str(), &end, 10);
    // *end catches trailing text such as "30s"; "-1" wraps to the largest unsigned long and fails
    // the upper bound.
    if (text->empty() || *end != 0 || errno != 0 || n < low || n > high) {
        *error = "setting [Carrow] " + std::string(key) + " = '" + *text +
                 "' is not a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    *value = static_cast<unsigned>(n);
    return true;
}

// An empty value keeps the default, whereas read_number rejects one.
void read_text(const IniItems& items, const char* key, std::string* value) {
    if (const std::string* text = ini_find(items, key); text != nullptr && !text->empty()) {
        *value = *text;
    }
}

}  // namespace

bool settings_load(const std::string& ini_path, Settings* out, std::string* error) {
    // The file's other sections are read by the same rules: one of them repeated would leave
    // its second part unread, in silence, wherever it is read.
    if (const std::string why = os_profile_repeated_section(ini_path.c_str()); !why.empty()) {
        *error = "cannot read the INI file " + ini_path + ": " + why;
        return false;
    }
    // Filled locally and moved out at the end, so a failed load leaves *out untouched.
    Settings s;
    IniItems items;
    if (ini_read_section(ini_path, "Carrow", &items)) {
        read_text(items, "url", &s.url);
        read_text(items, "directory", &s.directory);
        read_text(items, "trusted", &s.trusted_group);
        read_text(items, "logevents", &s.log_events);
        read_text(items, "tls_ca", &s.tls_ca);
        if (!read_number(items, "timeout", 1, 3600000, &s.send_timeout_ms, error) ||
            !read_number(items, "connect_timeout", 1, 600000, &s.connect_timeout_ms, error) ||
            !read_number(items, "reconnect_wait", 1, 600000, &s.reconnect_wait_ms, error) ||
            !read_number(items, "ping", 1, 3600000, &s.ping_ms, error) ||
            !read_number(items, "heartbeat", 1, 600000, &s.heartbeat_ms, error) ||
            !read_number(items, "presence_misses", 1, 100, &s.presence_misses, error)) {
            return false;
        }
    }
    // With "/etc/app/x.ini", "site.dir" becomes "/etc/app/site.dir"; an ini_path without a slash
    // leaves the name as it is.
    for (std::string* file : {&s.directory, &s.tls_ca}) {
        size_t slash = ini_path.rfind('/');
        if (!file->empty() && (*file)[0] != '/' && slash != std::string::npos) {
            *file = ini_path.substr(0, slash + 1) + *file;
        }
    }
    *out = std::move(s);
    return true;
}

// A heartbeat of 3000 gives 1500, one of 200 gives 500.
unsigned settings_ping_interval_ms(const Settings& s) {
    // Not below half a second: a busy machine must not lose its connection over a late answer.
    return std::max(s.heartbeat_ms / 2, 500u);
}

}  // namespace carrow
