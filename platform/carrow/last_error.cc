/*
 * Keeps the error text and the login flag in thread-local variables, so no lock is needed and each
 * stays until its own thread sets it again.
 */
#include "platform/carrow/last_error.h"

namespace carrow {

namespace {
thread_local std::string current;
thread_local bool unreachable_login = false;
}  // namespace

void set_last_error(std::string text) {
    current = std::move(text);
}

const std::string& last_error() {
    return current;
}

void set_login_unreachable(bool unreachable) {
    unreachable_login = unreachable;
}

bool login_unreachable() {
    return unreachable_login;
}

}  // namespace carrow
