// Message boxes: the alert box program Hestle is started, with the text, the caption and the box
// flags as its arguments (never through a shell), and is not waited for. Nobody answers a box
// here, so a box that needs an answer gets its default button's. Safe from any thread.
#pragma once

// Box flags and answers (the Windows values) that the system's boxes use.
inline constexpr unsigned OS_MB_OK = 0x0;
inline constexpr unsigned OS_MB_OKCANCEL = 0x1;
inline constexpr unsigned OS_MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned OS_MB_YESNOCANCEL = 0x3;
inline constexpr unsigned OS_MB_YESNO = 0x4;
inline constexpr unsigned OS_MB_RETRYCANCEL = 0x5;
inline constexpr unsigned OS_MB_CANCELTRYCONTINUE = 0x6;
inline constexpr unsigned OS_MB_ICONHAND = 0x10;  // also MB_ICONERROR
inline constexpr unsigned OS_MB_ICONQUESTION = 0x20;
inline constexpr unsigned OS_MB_ICONEXCLAMATION = 0x30;
inline constexpr unsigned OS_MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned OS_MB_DEFBUTTON3 = 0x200;
inline constexpr unsigned OS_MB_SETFOREGROUND = 0x10000;
inline constexpr unsigned OS_MB_TOPMOST = 0x40000;

inline constexpr int OS_IDOK = 1;
inline constexpr int OS_IDCANCEL = 2;
inline constexpr int OS_IDABORT = 3;
inline constexpr int OS_IDRETRY = 4;
inline constexpr int OS_IDIGNORE = 5;
inline constexpr int OS_IDYES = 6;
inline constexpr int OS_IDNO = 7;
inline constexpr int OS_IDTRYAGAIN = 10;
inline constexpr int OS_IDCONTINUE = 11;

// The program started for a box, looked up as os_process_start does (beside this executable,
// then along PATH).
inline constexpr const char* OS_HESTLE_PROGRAM = "hestle";

// Starts Hestle with the arguments text, caption and the flags in upper-case hexadecimal ("%X");
// a null text or caption counts as empty. Does not wait; a failed start is not reported. Returns
// the answer of the box's default button (OS_MB_DEFBUTTON2/3 pick the second or third; a default
// beyond the box's buttons is the first).
int os_message_box(const char* text, const char* caption, unsigned flags);

// The default button's answer for box flags, without showing anything.
int os_message_box_default(unsigned flags);
