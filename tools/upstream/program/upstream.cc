// upstream: the upstream server and source of live changes for data servers (see --help). Exit
// code 0 after its EXIT command or a stop signal, 2 for a usage error, 13 when the start failed.
#include <cstdio>
#include <filesystem>

#include "common/cli.h"
#include "server/ds/heap.h"
#include "tools/upstream/upstream_service.h"

int main(int argc, char** argv) {
    ds_tune_heap();
    upstream_settings settings;
    std::string error;
    const cli_program program{.name = "upstream", .usage = upstream_usage()};
    switch (upstream_parse_args(argc, argv, &settings, &error)) {
        case upstream_args::help:
            return *cli_answer(cli_action::help, program, error);
        case upstream_args::version:
            return *cli_answer(cli_action::version, program, error);
        case upstream_args::error:
            fprintf(stderr, "upstream: %s\n(upstream --help tells how to run it)\n", error.c_str());
            return kUsageExitCode;
        case upstream_args::run:
            break;
    }
    // The service takes the first argument that is no switch as its INI file, and a path
    // beginning with '/' would count as a switch: it gets the path relative to here.
    std::string ini = settings.ini;
    if (std::filesystem::path(ini).is_absolute()) ini = std::filesystem::relative(ini).string();
    UpstreamService service(std::move(settings));
    char* args[] = {argv[0], ini.data(), nullptr};
    if (!service.Init(2, args)) return 0;
    return static_cast<int>(service.ExecutePath(service.ini_path()));
}
