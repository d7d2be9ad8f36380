// The watchdog: gavrel [INIFILE]. Starts and supervises the applications that the INI file's
// [WATCHDOG] section lists until its exit event, a master's end or a fatal error; exit code 0, or
// 13 when it could not start.
#include "supervision/watchdog_service.h"

int main(int argc, char** argv) {
    CWatchDogService service;
    return static_cast<int>(service.ExecuteArgs(argc, argv));
}
