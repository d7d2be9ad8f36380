// The site file: the logins of one site with their hashed network passwords (password.h), the
// groups of logins, the nodes of its server cluster and the limits every server applies. Plain
// values and functions; a Directory is read and written whole.
//
// File form (INI):
//   [users]
//   LOGIN = $2b$...            one line per login: the bcrypt hash of its network password
//                              (bcrypt_hash_is_valid)
//   [groups]
//   InfoSrc = ROOT, GATE       one line per group: login names separated by ',' and blanks
//   [nodes]                    none: the site has one server
//   N1 = HOST, 4222, 6222      one line per node: its host, client port and route port
//   [cluster]
//   route = $2b$...            the bcrypt hash of the network password of the nodes' route login
//   [limits]                   a missing line: the default (site_config.h)
//   subscriptions = 5000       per connection
//   connections = 10000        per server
//   pending = 1280             megabytes a server holds for one connection that reads slowly
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace carrow {

// One server of a cluster: where clients and the other nodes reach it.
struct SiteNode {
    std::string host;
    int client_port = 0;
    int route_port = 0;
    bool operator==(const SiteNode&) const = default;
};

// What every server of the site allows; 0 for the default.
struct SiteLimits {
    long long subscriptions = 0;  // per connection
    long long connections = 0;    // per server
    long long pending_mb = 0;     // megabytes a server holds for one connection
};

struct Directory {
    std::map<std::string, std::string> users;                // login -> password hash
    std::map<std::string, std::vector<std::string>> groups;  // group -> logins
    std::map<std::string, SiteNode> nodes;                   // node -> addresses
    std::string route_hash;                                  // the route login's password hash
    SiteLimits limits;
};

// Reads the file. False with the reason in *error when it cannot be read, or a login, group,
// member or node is not a valid name, a hash is not a bcrypt hash, a port is not from 1 to
// 65535 or a limit not a positive number.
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
