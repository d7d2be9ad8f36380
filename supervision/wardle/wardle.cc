// The service wrapper: wardle [-install [account [password]] | -remove | -debug]. Without an
// option it runs as the service that the service manager started; see supervision/ntservice.h.
#include "common/fatal.h"
#include "supervision/ntservice.h"

int main(int argc, char** argv) {
    // --help and --version answer before the settings are read and logged.
    if (const auto code = cli_standard(argc, argv, svc_cli(argc, argv))) return *code;
    // A start that cannot be mended by starting again, in every mode.
    if (!svc_init()) return kFatalExitCode;
    return svc_command(argc, argv);
}
