/*
 * Turns result codes into readable text and errno into a result code. Text lookup narrows step by
 * step: field range, fixed table, bit 31, and what is left goes to the system text. Errno codes
 * sit just below 0x80000000, so they pass the first three steps and reach strerror_r. The only
 * data kept here is a constant table.
 */
#include "common/result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/text.h"

namespace {

struct ErrorText {
    core_result code;
    const char* text;
};

// Looked up in this order: the first row with a code wins.
constexpr ErrorText kErrorTexts[] = {
    {CORE_OK, "No error"},
    {ERR_UNKNOWN_OS, "Unknown OS error"},
    {ERR_NOT_IMPLEMENTED, "Not implemented"},
    {ERR_INVALID_PARAM, "Invalid parameter"},
    {ERR_NOT_FOUND, "Object not found"},
    {ERR_QUEUE_NOT_FOUND, "Queue not found"},
    {ERR_OVERFLOW, "Overflow"},
    {ERR_NOT_STARTED, "Module not started"},
    {ERR_TRANS_IN_PROGRESS, "Transaction already in progress"},
    {ERR_TRANS_NOT_STARTED, "Transaction not started"},
    {ERR_TIMEOUT, "Timeout"},
    {ERR_NO_MEMORY, "Out of memory"},
    {ERR_UNKNOWN_ERRNO, "Unknown errno"},
    {ERR_NO_ERROR, "Erroneous error: nothing is wrong"},
    {ERR_BUFFER_SHORT, "Buffer too short"},
    {ERR_SECURITY, "Security violation attempt"},
    {ERR_DATA_FORMAT, "Invalid data format"},
    {ERR_MSG_FORMAT, "MSG: Invalid format"},
    {ERR_QUEUE, "QUEUE: general error"},
    {ERR_TCP_BAD_BLOCK, "TCP: Bad block received"},
    {ERR_TCP_CLOSED, "TCP: Receive on closed connection"},
    {ERR_TBL_DB, "tbl: general database error"},
    {ERR_TBL_NOT_FOUND, "tbl: record not found"},
    {ERR_REPLC_DB_STATE, "replc: incorrect db state"},
    {ERR_REPLS_DB_STATE, "repls: incorrect db state"},
    {ERR_REPL_DB_VERSION, "repl: incorrect database version"},
    {ERR_GRNT_RECURRENT, "grnt: recurrent message"},
};
static_assert(std::size(kErrorTexts) == 27);

}  // namespace

void err_text(char* buf, size_t size, core_result code) {
    // Covers 0x80000700 to 0x800007FE. These codes also have bit 31 set, so this test must come
    // before the generic hex branch.
    if (code >= ERR_INVALID_FIELD_BASE && code < ERR_INVALID_FIELD_BASE + 0xFF) {
        snprintf(buf, size, "Invalid parameter #%d",
                 static_cast<int>(code - ERR_INVALID_FIELD_BASE));
        return;
    }
    // CORE_OK is matched here; otherwise 0 would fall through to the system text and read as an
    // unknown error.
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == code) {
            text_ncopy(buf, e.text, size);
            return;
        }
    }
    if (code & 0x80000000u) {
        snprintf(buf, size, "Error 0x%X", code);
        return;
    }
    err_sys_text(buf, size, code);
}

core_result err_from_errno() {
    const int e = errno;
    if (e == 0) return ERR_NO_ERROR;
    // The limit of 255 keeps the sum at or below 0x7FFFFFFF, clear of bit 31: errno 2 becomes
    // 0x7FFFFF02, which err_sys_text turns back into 2.
    if (e >= 1 && e <= 255) return ERR_ERRNO_BASE + static_cast<core_result>(e);
    return ERR_UNKNOWN_ERRNO;
}

void err_sys_text(char* buf, size_t size, core_result code) {
    if (code >= ERR_ERRNO_BASE) {
        char tmp[256];
        // The GNU strerror_r returns the text, possibly not in tmp.
        const char* text = strerror_r(static_cast<int>(code - ERR_ERRNO_BASE), tmp, sizeof tmp);
        text_ncopy(buf, text, size);
    } else {
        // No system message table here: every other system code gets the fallback text.
        snprintf(buf, size, "WIN32 unknown error %u = 0x%X :-((", code, code);
    }
    // Relies on a terminator in buf, hence size >= 1. Replacement is one for one, so "\r\n"
    // becomes two blanks and the length stays the same.
    for (char* p = buf; *p; ++p) {
        if (*p == '\r' || *p == '\n') *p = ' ';
    }
}
