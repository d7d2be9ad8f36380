#include "platform/carrow/last_error.h"

namespace carrow {

namespace {
thread_local std::string current;
}  // namespace

void set_last_error(std::string text) {
    current = std::move(text);
}

const std::string& last_error() {
    return current;
}

}  // namespace carrow
