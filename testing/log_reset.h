// Starting the process's log afresh between tests.
#pragma once

#include "common/log_detail.h"

// Closes the log file and forgets its settings and last stamp: the next log call starts the log
// again as a new process would.
inline void log_reset_for_test() {
    log_detail::reset_state();
}
