// formhost: places controls on a form and drives them from a script, as a form designer and the
// program behind its form would. Steps come one per line from the file given, or from standard
// input; '#' starts a comment; words are separated by blanks, and a word in double quotes may
// hold blanks.
//
//   form WIDTH HEIGHT [CAPTION]            the form window (else 640 x 480 at the first place)
//   place NAME PROGID X Y WIDTH HEIGHT     a new control, activated in place; its events print
//                                          as NAME.Event(args), its property changes as
//                                          "NAME changed PROPERTY"
//   put NAME PROPERTY VALUE | get NAME PROPERTY | call NAME METHOD [ARG...]   by name
//   wait MS | wait-for NAME EVENT [MS]     serve the form's messages and events
//   bind NAME CONSUMER [ARG...]            binds a data consumer to a data-source control
//   pages NAME [STEP...]                   the control's property pages in a property frame
//   save FILE | load FILE                  the form's controls with their stored data
//   png FILE                               the form as it shows
//   remove NAME
//
// Windows are real on the X display when there is one ($DISPLAY), else drawn off-screen only
// (--offscreen forces that). Exit code 0 when every step succeeded, 1 at the first that failed
// (the reason on standard error), 2 for a usage error.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/window/display.h"
#include "tools/formhost/form.h"

namespace {

constexpr const char* kUsage = "usage: formhost [--offscreen] [SCRIPT]\n";

// The words of a step: blank-separated, double quotes keep blanks.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && c == '#') {
            break;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

int run_script(std::istream& script) {
    Form form(std::cout);
    std::string line;
    int number = 0;
    while (std::getline(script, line)) {
        ++number;
        const std::vector<std::string> words = split(line);
        if (words.empty()) continue;
        int rc = 1;
        try {
            rc = form.run(words, std::cerr);
        } catch (const std::exception&) {
            std::cerr << "bad number in: " << line << "\n";
        }
        if (rc != 0) {
            std::cerr << "step " << number << " failed: " << line << "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool offscreen = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--offscreen") {
            offscreen = true;
        } else if (!path && arg[0] != '-') {
            path = argv[i];
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    std::ifstream file;
    if (path) {
        file.open(path);
        if (!file) {
            std::cerr << "formhost: cannot read " << path << "\n";
            return 2;
        }
    }
    if (!offscreen) win_open_display(nullptr);
    CoInitialize(nullptr);
    int rc = run_script(path ? static_cast<std::istream&>(file) : std::cin);
    CoUninitialize();
    return rc;
}
