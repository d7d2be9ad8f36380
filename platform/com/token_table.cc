/*
 * Maps 32-bit tokens to addresses in one process-wide table: a scope adds its entry when built and
 * erases it when destroyed, and lookups share the same lock.
 */
#include "platform/com/token_table.h"

#include <map>
#include <mutex>

namespace {

std::mutex table_lock;
std::map<int32_t, const void*> table;  // live tokens
int32_t last_token = 0;

}  // namespace

ComTokenScope::ComTokenScope(const void* value) {
    std::lock_guard guard(table_lock);
    do {
        // Wraps from INT32_MAX to 1, so tokens stay positive; the loop skips numbers still live.
        last_token = last_token == INT32_MAX ? 1 : last_token + 1;
    } while (table.count(last_token) != 0);
    token_ = last_token;
    table.emplace(token_, value);
}

ComTokenScope::~ComTokenScope() {
    std::lock_guard guard(table_lock);
    table.erase(token_);
}

const void* com_token_value(int32_t token) {
    std::lock_guard guard(table_lock);
    auto it = table.find(token);
    return it != table.end() ? it->second : nullptr;
}
