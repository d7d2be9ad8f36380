// Tokens for values that cross into an apartment as 32-bit numbers: a call that must hand an
// address to an automation member whose argument is an int registers the address for the time
// of the call and passes the token instead; the member looks the token up and gets the address,
// or null for a token no call holds, so that a number made up by any other caller reaches
// nothing. Safe from any thread.
#pragma once

#include <cstdint>

// Registers value (not null) for as long as the scope lives.
class ComTokenScope {
  public:
    explicit ComTokenScope(const void* value);
    ~ComTokenScope();
    ComTokenScope(const ComTokenScope&) = delete;
    ComTokenScope& operator=(const ComTokenScope&) = delete;

    // A positive number, unique among the live scopes.
    int32_t token() const { return token_; }

  private:
    int32_t token_;
};

// The value a live scope registered under token; null for any other number.
const void* com_token_value(int32_t token);
