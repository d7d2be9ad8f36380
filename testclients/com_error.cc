/*
 * Turns failing HRESULTs into thrown ComErrors, and ComErrors into printed reports. com_check has
 * to run on the thread of the failing call and straight after it, because GetErrorInfo takes that
 * thread's current error object and clears it.
 */
#include "testclients/com_error.h"

#include <cstdio>

#include "platform/com/errorinfo.h"

HRESULT com_check(HRESULT h) {
    if (SUCCEEDED(h)) return h;
    ComError error{h, {}, {}};
    ComPtr<IErrorInfo> info;
    // GetErrorInfo answers S_FALSE, itself a success code, when no error object is set, hence the
    // comparison with S_OK.
    if (GetErrorInfo(0, info.out()) == S_OK && info) {
        Bstr source, description;
        info->GetSource(source.out());
        info->GetDescription(description.out());
        error.source = bstr_to_ansi(source.get());
        error.description = bstr_to_ansi(description.get());
    }
    throw error;
}

std::string com_error_message(HRESULT h) {
    if (const char* text = com_result_text(h)) return text;
    const uint32_t value = static_cast<uint32_t>(h);
    char text[64];
    // The lower bound is exclusive: 0x80040201 gives "IDispatch error #1", while 0x80040200 itself
    // gets the unknown form.
    if (value > 0x80040200u && value <= 0x8004FFFFu) {
        snprintf(text, sizeof text, "IDispatch error #%u", value - 0x80040200u);
    } else {
        snprintf(text, sizeof text, "Unknown error 0x%0X", value);
    }
    return text;
}

void print_com_error(const ComError& error, const char* program) {
    printf("COM error occured\n");
    printf("\tError:        %08x\n", static_cast<uint32_t>(error.result));
    printf("\tErrorMessage: %s\n", com_error_message(error.result).c_str());
    printf("\tSource:       %s\n", error.source.c_str());
    printf("\tDescription:  %s\n", error.description.c_str());
    fflush(stdout);
    const std::string cause =
        error.description.empty() ? com_error_message(error.result) : error.description;
    fprintf(stderr, "%s: %s\n", program, cause.c_str());
}
