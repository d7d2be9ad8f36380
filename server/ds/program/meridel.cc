// The data server: meridel [INIFILE] (default "coremain.ini"). Runs as the service "ds" until
// its exit event; exit code 0, or 13 when the start failed, data consistency was at stake or the
// stop could not save the tables.
// With batch switches (server/ds/batch.h) it runs one job instead: exit code 0, or 1 when the
// job failed or its switches were refused. --help and --version print and end with 0; an unknown
// switch ends with the usage and 2. One data server at a time per work folder
// (server/ds/work_lock.h): a second one ends with 13 before it opens its log; every end
// through main, exit or quick_exit removes the lock file. A fatal signal says so in the log and on
// standard error before it ends the process (common/fatal_signal.h).
#include <cstdio>
#include <string>

#include "common/fatal.h"
#include "common/fatal_signal.h"
#include "platform/os/console.h"
#include "server/ds/command_line.h"
#include "server/ds/heap.h"
#include "server/ds/qservice.h"
#include "server/ds/work_lock.h"

// A stop signal that comes while the program starts waits for the service's handler and then
// stops it in order: held from before the first constructor runs.
OS_CONSOLE_HOLD_AT_LOAD();

int main(int argc, char** argv) {
    fatal_signals_install();
    ds_tune_heap();
    std::string error;
    if (const auto code = cli_answer(ds_read_command_line(argc, argv, &error), ds_cli(), error))
        return *code;
    if (!ds_lock_work_folder(&error)) {
        fprintf(stderr, "meridel: %s\n", error.c_str());
        return kFatalExitCode;
    }
    int code = 0;
    {
        DService service;
        code = service.Init(argc, argv) ? static_cast<int>(service.ExecutePath(service.ini_path()))
                                        : service.batch_exit_code();
    }
    ds_release_work_folder();
    return code;
}
