// The site file: the logins of one site with their hashed network passwords (password.h),
// and the groups of logins. Plain values and functions; a Directory is read and written whole.
//
// File form (INI):
//   [users]
//   LOGIN = $2b$...            one line per login: the bcrypt hash of its network password
//                              (bcrypt_hash_is_valid)
//   [groups]
//   InfoSrc = ROOT, GATE       one line per group: login names separated by ',' and blanks
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace carrow {

struct Directory {
    std::map<std::string, std::string> users;                // login -> password hash
    std::map<std::string, std::vector<std::string>> groups;  // group -> logins
};

// Reads the file. False with the reason in *error when it cannot be read, or a login, group or
// member is not a valid name, or a hash is not a bcrypt hash.
bool directory_load(const std::string& path, Directory* out, std::string* error);

// Writes the directory to a temporary file beside path, flushes it and renames it over path.
// False with the reason in *error.
bool directory_save(const std::string& path, const Directory& directory, std::string* error);

// True when hash is a well-formed bcrypt hash: "$2a$", "$2b$" or "$2y$", a cost from 04 to 31, '$'
// and 53 characters of the bcrypt alphabet.
bool bcrypt_hash_is_valid(std::string_view hash);

// True when group lists login.
bool directory_contains(const Directory& directory, std::string_view group, std::string_view login);

}  // namespace carrow
