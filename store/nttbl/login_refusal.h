// What the message of a failed connection says of a database that answers and refuses the login:
// an operator's fault that every new try meets again (a wrong password, a database or a role that
// does not exist), unlike a database that cannot be reached yet. Read from the PostgreSQL
// server's messages as its client library passes them on: the driver gives each failed
// connection the same state (08001), whatever the server said.
#pragma once

#include <string>

// "authentication refused", "no such database", "no such role", or null when the message says
// none of them (a message in another language than the server's English is not recognised: such
// a failure is taken for a database that cannot be reached).
const char* nttbl_login_refusal(const std::string& message);
