// COM errors of the console test clients: a failing HRESULT of a call on the module's objects
// raises a ComError carrying the error object the call left, and the clients print it as their
// report. Plain functions; every program uses them on its main thread.
#pragma once

#include <string>

#include "platform/com/hresult.h"

struct ComError {
    HRESULT result;
    std::string source;       // of the error object; empty when there was none
    std::string description;  // likewise
};

// Throws a ComError for a failing h, with the thread's error object; returns h otherwise.
HRESULT com_check(HRESULT h);
// The message text of a result: the layer's text, else "IDispatch error #N" for the results above
// 0x80040200 up to 0x8004FFFF (N the result minus 0x80040200), else "Unknown error 0xX".
std::string com_error_message(HRESULT h);
// Prints the report of an error to standard output, and its cause on standard error as
// "PROGRAM: CAUSE": the error object's description (the Connection's reason for a failed Open:
// the INI or site file, the network, the login), else the result's message.
void print_com_error(const ComError& error, const char* program);
