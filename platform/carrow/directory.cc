/*
 * Reads the site file into a Directory, writes one back as text, and answers whether a group lists
 * a login. Loading works on a local Directory: users and groups first, then load_cluster for
 * nodes, route hash and limits, with the first bad line ending the load and leaving its reason in
 * *error. Saving builds the whole text in memory before it touches the file. Absent optional parts
 * are an empty map, an empty hash or a zero limit, and both directions rely on that.
 */
#include "platform/carrow/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/carrow/inifile.h"
#include "platform/carrow/names.h"
#include "platform/os/file_replace.h"

namespace carrow {

namespace {

// text as a whole decimal number from low to high, or -1.
long long number_in(const std::string& text, long long low, long long high) {
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // The empty text is tested by itself because strtoll gives 0 for it with *end == 0. "12x"
    // fails on *end, and 70000 for a port fails on high; both give -1, which is distinct from
    // valid results as the callers' low is 1.
    bool ok = !text.empty() && *end == 0 && errno == 0 && n >= low && n <= high;
    return ok ? n : -1;
}

// Why the site file at path could not be read, with the reason of the failed call before.
std::string unreadable(const std::string& path) {
    // Uses errno as it stands, so call this straight after the failed read.
    return "cannot read the site file '" + path + "': " + strerror(errno);
}

// The [nodes], [cluster] and [limits] sections of the file at path into *d; false with the
// reason in *error.
bool load_cluster(const std::string& path, Directory* d, std::string* error) {
    IniItems nodes, cluster, limits;
    if (!ini_read_section(path, "nodes", &nodes) || !ini_read_section(path, "cluster", &cluster) ||
        !ini_read_section(path, "limits", &limits)) {
        *error = unreadable(path);
        return false;
    }
    for (auto& [name, line] : nodes) {
        std::vector<std::string> parts = ini_list(line);
        SiteNode node;
        // With any other number of parts the ports keep their default 0, and the check below
        // refuses the line.
        if (parts.size() == 3) {
            node.host = parts[0];
            node.client_port = static_cast<int>(number_in(parts[1], 1, 65535));
            node.route_port = static_cast<int>(number_in(parts[2], 1, 65535));
        }
        if (!name_is_valid(name) || node.client_port <= 0 || node.route_port <= 0) {
            *error = "site file '" + path + "': bad node line for '" + name + "'";
            return false;
        }
        d->nodes[name] = node;
    }
    // The route line is optional: without it route_hash stays empty, and directory_save then
    // writes no [cluster] section.
    if (const std::string* hash = ini_find(cluster, "route"); hash != nullptr) {
        if (!bcrypt_hash_is_valid(*hash)) {
            *error = "site file '" + path + "': bad route line";
            return false;
        }
        d->route_hash = *hash;
    }
    // The pairs hold pointers into d->limits, so one loop fills all three fields. A missing key
    // leaves its 0, the default; a written 0 is refused, as the range starts at 1.
    for (auto [key, limit] : {std::pair{"subscriptions", &d->limits.subscriptions},
                              std::pair{"connections", &d->limits.connections},
                              std::pair{"pending", &d->limits.pending_mb}}) {
        const std::string* text = ini_find(limits, key);
        if (text == nullptr) continue;
        *limit = number_in(*text, 1, 2147483647);
        if (*limit < 0) {
            *error = "site file '" + path + "': " + key + " = '" + *text +
                     "' is not a number from 1 to 2147483647";
            return false;
        }
    }
    return true;
}

}  // namespace

bool bcrypt_hash_is_valid(std::string_view hash) {
    // $2a$, $2b$ or $2y$, a two-digit cost from 04 to 31, '$', then 22 salt and 31 hash characters.
    if (hash.size() != 60 || hash.substr(0, 2) != "$2" || hash.find_first_of("aby", 2) != 2 ||
        hash[3] != '$' || hash[6] != '$') {
        return false;
    }
    // Both characters must be digits before the arithmetic means anything. This still lets through
    // 00 to 39; the range test then drops 00 to 03 and 32 to 39, so "31" gives 3 * 10 + 1 = 31 and
    // passes.
    if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    // Position 7 follows the third '$', leaving 60 - 7 = 53 characters to check; a further '$'
    // fails too.
    return hash.find_first_not_of(
               "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7) ==
           std::string_view::npos;
}

bool directory_load(const std::string& path, Directory* out, std::string* error) {
    // Filled here and moved to *out only at the end, so a failed load leaves the caller's
    // Directory as it was.
    Directory d;
    IniItems users, groups;
    struct stat st {};
    // Only a folder is caught here. A failing stat is no error yet: the section reads below decide
    // whether the file can be read.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "'" + path + "' is a folder: give the site file itself";
        return false;
    }
    if (!ini_read_section(path, "users", &users) || !ini_read_section(path, "groups", &groups)) {
        *error = unreadable(path);
        return false;
    }
    for (auto& [login, hash] : users) {
        if (!name_is_valid(login) || !bcrypt_hash_is_valid(hash)) {
            *error = "site file '" + path + "': bad user line for '" + login + "'";
            return false;
        }
        d.users[login] = hash;
    }
    for (auto& [group, list] : groups) {
        std::vector<std::string> members = ini_list(list);
        // Members need only be valid names; they are not looked up among the users. all_of is true
        // for an empty list, so a group without members is accepted.
        bool valid = name_is_valid(group) && std::all_of(members.begin(), members.end(),
                                                         [](auto& m) { return name_is_valid(m); });
        if (!valid) {
            *error = "site file '" + path + "': bad group line for '" + group + "'";
            return false;
        }
        d.groups[group] = std::move(members);
    }
    if (!load_cluster(path, &d, error)) return false;
    *out = std::move(d);
    return true;
}

bool directory_save(const std::string& path, const Directory& directory, std::string* error) {
    // The text is built from the Directory alone: entries come out in the maps' sorted order, and
    // comments in an older file are not carried over.
    std::string text = "[users]\n";
    for (const auto& [login, hash] : directory.users)
        text += login + " = " + hash + "\n";
    text += "\n[groups]\n";
    for (const auto& [group, members] : directory.groups) {
        text += group + " =";
        for (size_t i = 0; i < members.size(); ++i)
            text += (i == 0 ? " " : ", ") + members[i];
        text += "\n";
    }
    if (!directory.nodes.empty()) text += "\n[nodes]\n";
    for (const auto& [name, node] : directory.nodes) {
        text += name + " = " + node.host + ", " + std::to_string(node.client_port) + ", " +
                std::to_string(node.route_port) + "\n";
    }
    if (!directory.route_hash.empty())
        text += "\n[cluster]\nroute = " + directory.route_hash + "\n";
    const SiteLimits& limits = directory.limits;
    // A limit of 0 must be left out, not written, since load_cluster refuses "0" and would then
    // reject the whole file.
    if (limits.subscriptions > 0 || limits.connections > 0 || limits.pending_mb > 0)
        text += "\n[limits]\n";
    if (limits.subscriptions > 0)
        text += "subscriptions = " + std::to_string(limits.subscriptions) + "\n";
    if (limits.connections > 0)
        text += "connections = " + std::to_string(limits.connections) + "\n";
    if (limits.pending_mb > 0) text += "pending = " + std::to_string(limits.pending_mb) + "\n";
    // The site file holds password hashes: it is readable by its owner only, also when an older
    // file had wider rights (the replacement keeps the rights of the file it replaces).
    if ((chmod(path.c_str(), 0600) != 0 && errno != ENOENT) ||
        !os_file_replace(path.c_str(), text, 0600)) {
        *error = "cannot write the site file '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

bool directory_contains(const Directory& directory, std::string_view group,
                        std::string_view login) {
    // The map has no lookup by string_view, hence the std::string. An unknown group gives false,
    // and names must match exactly, including case.
    auto it = directory.groups.find(std::string(group));
    return it != directory.groups.end() &&
           std::find(it->second.begin(), it->second.end(), login) != it->second.end();
}

}  // namespace carrow
