// The module's one server object: its class table, class factories and lock count, made when the
// module is loaded and ended when it is unloaded.
#pragma once

#include "platform/com/server.h"

ComServer& ovelink_server();
