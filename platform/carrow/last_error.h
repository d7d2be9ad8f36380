// The reason of the last failed Carrow call, kept per thread (CommServGetLastError).
#pragma once

#include <string>

namespace carrow {

void set_last_error(std::string text);
const std::string& last_error();
// Whether the last login of this thread failed for want of a server that answers.
void set_login_unreachable(bool unreachable);
bool login_unreachable();

}  // namespace carrow
