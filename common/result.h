// Result codes: every procedural module reports success (0) or an error code with a fixed text.
// Plain functions without state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

using core_result = uint32_t;

// Codes with fixed texts (on the wire and in logs: do not change the values).
inline constexpr core_result CORE_OK = 0;
inline constexpr core_result ERR_UNKNOWN_OS = 0x80000001;
inline constexpr core_result ERR_NOT_IMPLEMENTED = 0x80000002;
inline constexpr core_result ERR_INVALID_PARAM = 0x80000003;
inline constexpr core_result ERR_NOT_FOUND = 0x80000004;
inline constexpr core_result ERR_OVERFLOW = 0x80000005;
inline constexpr core_result ERR_NOT_STARTED = 0x80000006;
// A table of fixed size is full. It has no text of its own: err_text gives "Error 0x80000007".
inline constexpr core_result ERR_TOO_MANY = 0x80000007;
inline constexpr core_result ERR_TRANS_IN_PROGRESS = 0x80000008;
inline constexpr core_result ERR_TRANS_NOT_STARTED = 0x80000009;
inline constexpr core_result ERR_TIMEOUT = 0x8000000A;
inline constexpr core_result ERR_NO_MEMORY = 0x8000000B;
inline constexpr core_result ERR_UNKNOWN_ERRNO = 0x8000000C;
inline constexpr core_result ERR_NO_ERROR = 0x8000000D;
inline constexpr core_result ERR_BUFFER_SHORT = 0x8000000E;
inline constexpr core_result ERR_SECURITY = 0x8000000F;
inline constexpr core_result ERR_DATA_FORMAT = 0x80000010;
inline constexpr core_result ERR_QUEUE_NOT_FOUND = 0x80000011;
inline constexpr core_result ERR_MSG_FORMAT = 0x80000203;
inline constexpr core_result ERR_QUEUE = 0x80000302;
inline constexpr core_result ERR_TBL_DB = 0x80000401;
inline constexpr core_result ERR_TBL_NOT_FOUND = 0x80000402;
inline constexpr core_result ERR_TCP_BAD_BLOCK = 0x80000501;
inline constexpr core_result ERR_TCP_CLOSED = 0x80000502;
inline constexpr core_result ERR_REPLC_DB_STATE = 0x80000601;
inline constexpr core_result ERR_REPLS_DB_STATE = 0x80000602;
inline constexpr core_result ERR_REPL_DB_VERSION = 0x80000603;
inline constexpr core_result ERR_GRNT_RECURRENT = 0x80000801;

// Field n (0 to 254) of a record or message is invalid: "Invalid parameter #n".
inline constexpr core_result ERR_INVALID_FIELD_BASE = 0x80000700;
constexpr core_result err_invalid_field(unsigned n) {
    return ERR_INVALID_FIELD_BASE + n;
}

// The C library's error number e (1 to 255) as a code.
inline constexpr core_result ERR_ERRNO_BASE = 0x7FFFFF00;

// Writes the code's text into buf: at most size - 1 characters and a terminator (size >= 1).
// Field codes give "Invalid parameter #N", table codes their text, other codes with bit 31 set
// "Error 0x%X", anything else the system's text (err_sys_text).
void err_text(char* buf, size_t size, core_result code);

// The current errno as a code: 0 gives ERR_NO_ERROR, 1..255 ERR_ERRNO_BASE + e, else
// ERR_UNKNOWN_ERRNO.
[[nodiscard]] core_result err_from_errno();

// The system's text for a code below 0x80000000: strerror for errno codes, otherwise
// "WIN32 unknown error %u = 0x%X :-((". Line ends become blanks. Bounded like err_text.
void err_sys_text(char* buf, size_t size, core_result code);
