/*
 * Reads standard input through the bare descriptor, with no stdio buffer in between.
 * ReadConsoleLine keeps the bytes it read beyond a line in a static buffer without a lock, and
 * ReadConsolePassword takes one key at a time and never looks at that buffer. A password therefore
 * has to be read before the first line is.
 */
#include "common/service/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/console.h"

namespace {

// The carry-over of ReadConsoleLine: bytes read after the last line handed out.
char held[CONSOLE_LINE_SIZE - 1];
size_t held_count = 0;

// The backspace key: 8 on the Windows console, 127 (DEL) from a Linux terminal.
bool is_backspace(int code) {
    return code == 8 || code == 127;
}

void beep() {
    ssize_t ignored = write(STDERR_FILENO, "\a", 1);
    (void)ignored;
}

}  // namespace

bool ReadConsoleLine(char* buffer) {
    while (true) {
        for (size_t i = 0; i < held_count; ++i) {
            if (held[i] != '\r' && held[i] != '\n') continue;
            std::memcpy(buffer, held, i);
            buffer[i] = 0;
            held_count -= i + 1;
            std::memmove(held, held + i + 1, held_count);
            return true;
        }
        // A full buffer without a line end cannot be completed, as read would be asked for 0
        // bytes. The buffer stays full, so later calls end here too.
        if (held_count == sizeof held) return false;
        ssize_t n;
        do {
            n = read(STDIN_FILENO, held + held_count, sizeof held - held_count);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        held_count += static_cast<size_t>(n);
    }
}

void ReadConsolePassword(char* buffer) {
    size_t length = 0;
    for (int code = os_console_read_key(); code >= 0; code = os_console_read_key()) {
        if (code == 0) {
            if (os_console_read_key() < 0) break;  // the extended key's code is dropped
        } else if (is_backspace(code)) {
            if (length > 0) {
                --length;
            } else {
                beep();
            }
        } else if (code == 13 || code == 10) {
            break;
        } else if (length < CONSOLE_LINE_SIZE - 1) {
            buffer[length++] = static_cast<char>(code);
        }
    }
    buffer[length] = 0;
}
