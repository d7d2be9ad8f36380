// The process environment with the Windows put rule. Not safe against threads that read the
// environment at the same moment (as with setenv); call it while the process is starting.
#pragma once

// Puts "NAME=value" into the process environment; "NAME=" (nothing after '=') removes NAME.
// False (errno EINVAL) for a text without '=' or with an empty name.
bool os_env_put(const char* entry);
