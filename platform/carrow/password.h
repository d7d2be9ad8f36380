// Login passwords: the network password that a login's two passwords give, and its one-way hash as
// the site directory keeps it. Plain functions, safe from any thread. Nothing here logs a password.
#pragma once

#include <string>

namespace carrow {

// The network password of a login: the lower-case hexadecimal SHA-256 of the password, a 0 byte
// and the extra password (null counts as ""). Identical on every machine.
std::string password_derive(const char* password, const char* extra);

// A bcrypt hash ("$2b$...") of a network password with a fresh random salt; cost 4 to 31 (each
// step doubles the work). "" when hashing failed.
std::string password_hash(const std::string& network_password, int cost);

// True when network_password matches a hash made by password_hash.
bool password_verify(const std::string& network_password, const std::string& hash);

}  // namespace carrow
