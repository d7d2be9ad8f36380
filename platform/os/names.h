// Internal to platform/os: names (environment variables, INI sections and keys) compare without
// regard to ASCII letter case, as Windows compares them. Plain function, no state.
#pragma once

#include <strings.h>

#include <string_view>

namespace os_detail {

inline bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace os_detail
