// The watchdog: gavrel [INIFILE]. Starts and supervises the applications that the INI file's
// [WATCHDOG] section lists until its exit event, a master's end or a fatal error; exit code 0, or
// 13 when it could not start.
#include "platform/window/display.h"
#include "supervision/watchdog_service.h"

int main(int argc, char** argv) {
    // The shutdown window shows on the X display when there is one, else it stays off-screen.
    win_open_display(nullptr);
    CWatchDogService service;
    return static_cast<int>(service.ExecuteArgs(argc, argv));
}
