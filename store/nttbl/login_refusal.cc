#include "store/nttbl/login_refusal.h"

namespace {

// Whether message holds "<what> "<name>" does not exist" ("FATAL:  database "x" does not exist").
bool names_missing(const std::string& message, const std::string& what) {
    const size_t at = message.find(what + " \"");
    return at != std::string::npos && message.find("\" does not exist", at) != std::string::npos;
}

}  // namespace

const char* nttbl_login_refusal(const std::string& message) {
    // Every method's failure ("password authentication failed for user", "Ident ...", "PAM ..."),
    // no rule of the server's pg_hba.conf that lets the login in, and a password the server asks
    // for and the connection string does not give.
    for (const char* refused :
         {"authentication failed for user", "no pg_hba.conf entry for", "no password supplied"})
        if (message.find(refused) != std::string::npos) return "authentication refused";
    if (names_missing(message, "database")) return "no such database";
    if (names_missing(message, "role")) return "no such role";
    return nullptr;
}
