// The watchdog: gavrel [INIFILE]. Starts and supervises the applications that the INI file's
// [WATCHDOG] section lists until its exit event, a master's end or a fatal error; exit code 0, or
// 13 when it could not start. --help, --version and unknown switches as common/cli.h says.
#include "common/cli.h"
#include "platform/window/display.h"
#include "supervision/watchdog_service.h"

namespace {

constexpr const char* kUsage =
    "usage: gavrel [INIFILE]\n"
    "       gavrel --help | -h | --version\n"
    "Starts the applications that the INI file's [WATCHDOG] section lists (MASTER= and SLAVE=\n"
    "lines, each naming a section with the application's COMMANDLINE), restarts a slave that\n"
    "ends, and on the EXIT command, a stop signal or a master's end asks them all to stop,\n"
    "terminating those still running after EXITTIMEOUT seconds (default 30). INIFILE defaults\n"
    "to the program's path with the extension .ini. Exit code 0, or 13 when it could not start.\n";

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = cli_standard(argc, argv, {.name = "gavrel", .usage = kUsage}))
        return *code;
    // The shutdown window shows on the X display when there is one, else it stays off-screen.
    win_open_display(nullptr);
    CWatchDogService service;
    return static_cast<int>(service.ExecuteArgs(argc, argv));
}
