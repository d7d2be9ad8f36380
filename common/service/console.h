// Console input of the service programs: typed lines for the console thread and a password typed
// without echo at start-up. Both read the process's standard input (descriptor 0) directly.
// ReadConsoleLine keeps a process-wide carry-over and serves one reading thread.
#pragma once

#include <cstddef>

// Size of the caller's buffer of ReadConsoleLine and of ReadConsolePassword.
inline constexpr size_t CONSOLE_LINE_SIZE = 256;

// Reads the next line of standard input into buffer (CONSOLE_LINE_SIZE bytes), without its line
// end. A carriage return and a line feed each end a line, so "\r\n" yields the line and then an
// empty line. False at the end of the input, on a read error, and when 255 bytes arrive without
// a line end; the bytes held stay unread then.
bool ReadConsoleLine(char* buffer);

// Reads a password typed at the console into buffer (CONSOLE_LINE_SIZE bytes), without echo and
// without a prompt: code 0 drops the next code (an extended key), backspace (8, or 127 from a
// terminal) removes the last character or beeps when there is none, 13 or 10 ends the input, and
// so does the end of the input, so it never waits on a closed input; characters beyond 255 are
// dropped. Reads one key at a time, so the lines after the password stay for ReadConsoleLine.
// Always terminated.
void ReadConsolePassword(char* buffer);
