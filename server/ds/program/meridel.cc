// The data server: meridel [INIFILE] (default "coremain.ini"). Runs as the service "ds" until
// its exit event; exit code 0, or 13 when the start failed or data consistency was at stake.
// With batch switches (server/ds/batch.h) it runs one job instead: exit code 0, or 1 when the
// job failed or its switches were refused.
#include "server/ds/qservice.h"

int main(int argc, char** argv) {
    DService service;
    if (!service.Init(argc, argv)) return service.batch_exit_code();
    return static_cast<int>(service.ExecutePath(service.ini_path()));
}
