// The data server: meridel [INIFILE] (default "coremain.ini"). Runs as the service "ds" until
// its exit event; exit code 0, or 13 when the start failed or data consistency was at stake.
// With batch switches (server/ds/batch.h) it runs one job instead: exit code 0, or 1 when the
// job failed or its switches were refused.
#include "platform/os/console.h"
#include "server/ds/qservice.h"

int main(int argc, char** argv) {
    // A stop signal that comes while the program starts waits for the service's handler and
    // then stops it in order.
    os_console_hold_signals();
    DService service;
    if (!service.Init(argc, argv)) return service.batch_exit_code();
    return static_cast<int>(service.ExecutePath(service.ini_path()));
}
