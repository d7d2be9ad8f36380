// The service wrapper: wardle [-install [account [password]] | -remove | -debug]. Without an
// option it runs as the service that the service manager started; see supervision/ntservice.h.
#include "supervision/ntservice.h"

int main(int argc, char** argv) {
    // --help and --version answer before the settings are read and logged.
    if (const auto code = cli_standard(argc, argv, svc_cli(argc, argv))) return *code;
    svc_init();
    return svc_command(argc, argv);
}
