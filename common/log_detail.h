// The log's internals for the test library (testing/log_reset.h); nothing in the system calls
// them.
#pragma once

namespace log_detail {
// Closes the log file and forgets the settings and the last stamp, so the next call starts the
// log again as a new process would.
void reset_state();
}  // namespace log_detail
