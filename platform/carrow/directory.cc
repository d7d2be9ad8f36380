#include "platform/carrow/directory.h"

#include <fcntl.h>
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

bool directory_load(const std::string& path, Directory* out, std::string* error) {
    Directory d;
    IniItems users, groups;
    if (!ini_read_section(path, "users", &users) || !ini_read_section(path, "groups", &groups)) {
        *error = "cannot read the site directory '" + path + "'";
        return false;
    }
    for (auto& [login, hash] : users) {
        if (!name_is_valid(login) || hash.rfind("$2", 0) != 0) {
            *error = "site directory '" + path + "': bad user line for '" + login + "'";
            return false;
        }
        d.users[login] = hash;
    }
    for (auto& [group, list] : groups) {
        std::vector<std::string> members = split_members(list);
        bool valid = name_is_valid(group) && std::all_of(members.begin(), members.end(),
                                                         [](auto& m) { return name_is_valid(m); });
        if (!valid) {
            *error = "site directory '" + path + "': bad group line for '" + group + "'";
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
    // The directory holds password hashes: a new file is readable by its owner only.
    if (!os_file_replace(path.c_str(), text, 0600)) {
        *error = "cannot write the site directory '" + path + "': " + std::strerror(errno);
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
