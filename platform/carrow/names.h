// Names and addresses of Carrow: login and service names, the address forms programs use, and the
// network subjects built from them. Plain functions without state, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace carrow {

// Longest login or service name.
inline constexpr size_t kMaxNameLength = 128;
// The service token of a process that has registered no service: its records can be answered
// by reply, never by post. Not a valid service name.
inline constexpr std::string_view kNoService = "~";

// True when text is a valid login or service name: 1 to kMaxNameLength characters, each an ASCII
// letter, a digit or one of "@_-+=!#%&". Such a name is one subject token of the network.
bool name_is_valid(std::string_view text);

// A parsed destination: login and service, both valid names.
struct Address {
    std::string login;
    std::string service;
};

// Parses "LOGIN.service", or ".service" (own_login's service). False with the reason in *error
// for anything else (a bare login, a second '.', an invalid name).
bool address_parse(std::string_view text, std::string_view own_login, Address* out,
                   std::string* error);

// "LOGIN.service".
std::string address_text(std::string_view login, std::string_view service);

// The part of a name or address before its first '.', with "" (".service") meaning own_login.
std::string_view address_login(std::string_view text, std::string_view own_login);

}  // namespace carrow
