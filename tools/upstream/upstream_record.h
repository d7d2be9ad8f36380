// The upstream tool's record of what data servers tell the outside: the notifications sent to
// their [repl] notify address and the alerts sent to "ROOT.master". Each one becomes a line in
// the log and, when a record file is open, in that file (appended and flushed at once, so that
// tests and operators can read it while the tool runs):
//   notify 0xCODE SENDER TEXT            0x8700 NOTIFY_USER, 0x8701 NOTIFY_STATUS,
//                                        0x8702 NOTIFY_PROGRESS; body "c"
//   alert SENDER SOURCE LEVEL TEXT       0x8340 LIBMSG_ALERT; body "c1c"
// with '\' written as "\\" and a line feed as "\n" in the texts. Runs on the messaging callback
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/msg.h"
#include "common/result.h"

inline constexpr uint16_t UPSTREAM_NOTIFY_FIRST = 0x8700;
inline constexpr uint16_t UPSTREAM_NOTIFY_LAST = 0x8702;
inline constexpr uint16_t UPSTREAM_ALERT = 0x8340;

// Opens path for appending ("" records to the log only). 0, or the system error's code.
[[nodiscard]] core_result upstream_record_open(const std::string& path);
void upstream_record_close();
// Records msg when it is a notification or an alert: 1; a body that cannot be read as its layout
// is recorded as "unreadable 0xCODE SENDER". 0 for every other code (nothing recorded).
int upstream_record(COREMSG* msg);
// The line upstream_record writes for msg, without its line feed ("" for other codes).
std::string upstream_record_line(COREMSG* msg);
