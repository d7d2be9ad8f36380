// ovescript: runs an automation script (tools/ovescript/script.h) from a file, or from standard
// input when the file is "-" or not given, in a single-threaded apartment of its own.
// Exit codes: 0 every step ran; 1 a step failed (the steps before it ran); 2 a bad command line
// or script (nothing ran).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/cli.h"
#include "platform/com/apartment.h"
#include "tools/ovescript/runner.h"

namespace {

constexpr const char* kUsage =
    "usage: ovescript [SCRIPT]   (standard input when SCRIPT is - or not given)\n"
    "       ovescript --help | -h | --version\n"
    "Runs the automation script's steps in order. Exit code 0 when every step ran, 1 when a step\n"
    "failed, 2 for a bad command line or script (nothing ran).\n";

}  // namespace

int main(int argc, char** argv) {
    const cli_program program{.name = "ovescript", .usage = kUsage, .max_words = 1};
    if (const auto code = cli_standard(argc, argv, program)) return *code;
    const bool from_stdin = argc < 2 || std::string(argv[1]) == "-";
    const std::string source = from_stdin ? "stdin" : argv[1];
    std::stringstream text;
    if (from_stdin) {
        text << std::cin.rdbuf();
    } else {
        std::ifstream file(source);
        if (!file) {
            fprintf(stderr, "ovescript: cannot read %s\n", source.c_str());
            return 2;
        }
        text << file.rdbuf();
    }
    std::vector<ScriptStep> steps;
    ScriptError error;
    if (!script_parse(text.str(), &steps, &error)) {
        fprintf(stderr, "ovescript: %s:%d: %s\n", source.c_str(), error.line, error.message.c_str());
        return 2;
    }
    CoInitialize(nullptr);
    const bool ran = script_run(steps, source);
    CoUninitialize();
    return ran ? 0 : 1;
}
