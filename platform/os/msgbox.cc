#include "platform/os/msgbox.h"

#include <cstdio>
#include <iterator>

#include "platform/os/process.h"

int os_message_box_default(unsigned flags) {
    // The buttons of each box type, left to right (the type is the low four bits).
    static constexpr int kButtons[][3] = {
        {OS_IDOK, 0, 0},
        {OS_IDOK, OS_IDCANCEL, 0},
        {OS_IDABORT, OS_IDRETRY, OS_IDIGNORE},
        {OS_IDYES, OS_IDNO, OS_IDCANCEL},
        {OS_IDYES, OS_IDNO, 0},
        {OS_IDRETRY, OS_IDCANCEL, 0},
        {OS_IDCANCEL, OS_IDTRYAGAIN, OS_IDCONTINUE},
    };
    const unsigned type = flags & 0xF;
    if (type >= std::size(kButtons)) return OS_IDOK;
    const unsigned pick = (flags >> 8) & 0xF;  // 0: first button, 1: second, 2: third, ...
    const int* buttons = kButtons[type];
    return pick < 3 && buttons[pick] != 0 ? buttons[pick] : buttons[0];
}

int os_message_box(const char* text, const char* caption, unsigned flags) {
    char hex[16];
    snprintf(hex, sizeof hex, "%X", flags);
    // "--": a text or caption beginning with '-' is still a text, never a switch of the program.
    const char* argv[] = {OS_HESTLE_PROGRAM, "--", text != nullptr ? text : "",
                          caption != nullptr ? caption : "", hex, nullptr};
    const os_handle box = os_process_start(argv, os_start_options{}, nullptr);
    if (box != OS_INVALID_HANDLE) (void)os_close_handle(box);
    return os_message_box_default(flags);
}
