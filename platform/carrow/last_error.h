// The reason of the last failed Carrow call, kept per thread (CommServGetLastError).
#pragma once

#include <string>

namespace carrow {

void set_last_error(std::string text);
const std::string& last_error();

}  // namespace carrow
