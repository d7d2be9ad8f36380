/*
 * Splits addresses at their first '.' and joins them again; address_parse validates both halves,
 * while address_text and address_login take their input unchecked.
 */
#include "platform/carrow/names.h"

#include <cstring>

namespace carrow {

bool name_is_valid(std::string_view text) {
    if (text.empty() || text.size() > kMaxNameLength) return false;
    for (char ch : text) {
        // strchr also finds the zero that ends its set, so without the ch != 0 test a zero byte
        // inside text would pass.
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || (ch != 0 && std::strchr("@_-+=!#%&", ch) != nullptr);
        if (!ok) return false;
    }
    return true;
}

bool address_parse(std::string_view text, std::string_view own_login, Address* out,
                   std::string* error) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        *error = "address '" + std::string(text) + "' names no service (LOGIN.service)";
        return false;
    }
    std::string_view login = dot == 0 ? own_login : text.substr(0, dot);
    // A second '.' stays in service and fails the check below: "A.b.c" gives "A" and "b.c".
    std::string_view service = text.substr(dot + 1);
    if (!name_is_valid(login) || !name_is_valid(service)) {
        *error = "address '" + std::string(text) + "' is not two valid names";
        return false;
    }
    // Written only after both checks, so a failed parse leaves *out untouched.
    out->login.assign(login);
    out->service.assign(service);
    return true;
}

std::string address_text(std::string_view login, std::string_view service) {
    std::string text;
    text.reserve(login.size() + 1 + service.size());
    text.append(login).append(1, '.').append(service);
    return text;
}

// The result views text or own_login and must not outlive them. Without a '.', the whole text is
// returned; empty text stays empty.
std::string_view address_login(std::string_view text, std::string_view own_login) {
    std::string_view login = text.substr(0, text.find('.'));
    return login.empty() && !text.empty() && text[0] == '.' ? own_login : login;
}

}  // namespace carrow
