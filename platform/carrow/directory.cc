#include "platform/carrow/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/carrow/inifile.h"
#include "platform/carrow/names.h"
#include "platform/os/file_replace.h"

namespace carrow {

namespace {

std::vector<std::string> split_members(const std::string& text) {
    std::vector<std::string> members;
    std::string current;
    for (char ch : text + ",") {
        if (ch == ',' || ch == ' ' || ch == '\t') {
            if (!current.empty()) members.push_back(current);
            current.clear();
        } else {
            current.push_back(ch);
        }
    }
    return members;
}

}  // namespace

bool bcrypt_hash_is_valid(std::string_view hash) {
    // $2a$, $2b$ or $2y$, a two-digit cost from 04 to 31, '$', then 22 salt and 31 hash characters.
    if (hash.size() != 60 || hash.substr(0, 2) != "$2" || hash.find_first_of("aby", 2) != 2 ||
        hash[3] != '$' || hash[6] != '$') {
        return false;
    }
    if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    return hash.find_first_not_of(
               "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7) ==
           std::string_view::npos;
}

bool directory_load(const std::string& path, Directory* out, std::string* error) {
    Directory d;
    IniItems users, groups;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "'" + path + "' is a folder: give the site file itself";
        return false;
    }
    if (!ini_read_section(path, "users", &users) || !ini_read_section(path, "groups", &groups)) {
        *error = "cannot read the site file '" + path + "'";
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
        std::vector<std::string> members = split_members(list);
        bool valid = name_is_valid(group) && std::all_of(members.begin(), members.end(),
                                                         [](auto& m) { return name_is_valid(m); });
        if (!valid) {
            *error = "site file '" + path + "': bad group line for '" + group + "'";
            return false;
        }
        d.groups[group] = std::move(members);
    }
    *out = std::move(d);
    return true;
}

bool directory_save(const std::string& path, const Directory& directory, std::string* error) {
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
    auto it = directory.groups.find(std::string(group));
    return it != directory.groups.end() &&
           std::find(it->second.begin(), it->second.end(), login) != it->second.end();
}

}  // namespace carrow
