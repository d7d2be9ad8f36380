// The watchdog: gavrel [INIFILE]. Starts and supervises the applications that the INI file's
// [WATCHDOG] section lists until its exit event, a master's end or a fatal error; exit code 0,
// the master's own exit code when a master that failed or was killed ended it (128 + the signal),
// or 13 when it could not start (an INI file that cannot be read included). --help, --version
// and unknown switches as common/cli.h says.
#include <string>

#include "common/cli.h"
#include "common/fatal.h"
#include "platform/os/cmdline.h"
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
    "to the program's path with the extension .ini. Exit code 0; a master's own non-zero exit\n"
    "code when its end stopped the watchdog (128 + the signal that ended it); 13 when it could\n"
    "not start.\n";

}  // namespace

int main(int argc, char** argv) {
    const cli_program program{.name = "gavrel", .usage = kUsage, .max_words = 1};
    if (const auto code = cli_standard(argc, argv, program)) return *code;
    // The profile reading would take a missing INI file (the first argument that is no switch,
    // else the default path) for an empty one and fail on its empty login.
    const std::string ini = os_ini_path_from_args(argc, argv);
    if (!cli_ini_readable(program, ini.c_str())) return kFatalExitCode;
    // The shutdown window shows on the X display when there is one, else it stays off-screen.
    win_open_display(nullptr);
    CWatchDogService service;
    return static_cast<int>(service.ExecuteArgs(argc, argv));
}
