/*
 * Splits a configured command line into words, tells switches from paths and picks a program's INI
 * file. The splitter reads the program word by simpler rules than the words after it, so the two
 * have separate loops. The functions work on their arguments alone.
 */
#include "platform/os/cmdline.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> os_split_command_line(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n && is_blank(line[i]))
        ++i;
    if (i == n) return words;

    // The program: quotes toggle and are dropped, backslashes are plain.
    std::string word;
    bool quoted = false;
    // A quote left open makes the program word run to the end of the line.
    for (; i < n && (quoted || !is_blank(line[i])); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else {
            word += line[i];
        }
    }
    words.push_back(std::move(word));

    for (;;) {
        while (i < n && is_blank(line[i]))
            ++i;
        if (i == n) break;
        word.clear();
        quoted = false;
        // Each pass takes a run of backslashes and the character after it. For a\\\"b the three
        // backslashes become one and the quote is copied, giving a\"b; with two, one is kept and
        // the quote toggles instead.
        for (;;) {
            size_t backslashes = 0;
            while (i < n && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            bool copy = true;
            if (i < n && line[i] == '"') {
                if (backslashes % 2 == 0) {
                    if (quoted && i + 1 < n && line[i + 1] == '"') {
                        ++i;  // "" inside a quoted part: one literal '"'
                    } else {
                        copy = false;
                        quoted = !quoted;
                    }
                }
                backslashes /= 2;
            }
            word.append(backslashes, '\\');
            // Tested after the backslashes are appended, so those at the end of a word are kept.
            if (i == n || (!quoted && is_blank(line[i]))) break;
            if (copy) word += line[i];
            ++i;
        }
        words.push_back(word);
    }
    return words;
}

bool os_arg_is_switch(std::string_view word) {
    if (word.empty()) return false;
    if (word[0] == '-') return true;
    if (word[0] != '/') return false;
    // For "/importfile=/tmp/x" the '=' is at 11, so 10 characters are taken: "importfile". Without
    // '=' or ':' the count is npos - 1, which substr() cuts to the rest of the word. A path with a
    // single slash, such as "/x.ini", therefore counts as a switch.
    const std::string_view name = word.substr(1, word.find_first_of("=:") - 1);
    return name.find('/') == std::string_view::npos;
}

std::string os_ini_path_from_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && !os_arg_is_switch(argv[i])) return argv[i];
    }
    std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "carrow";
    const size_t slash = program.rfind('/');
    const size_t dot = program.rfind('.');
    // A dot counts only after the last slash: "bin/tool.exe" gives "bin/tool.ini", but
    // "/opt/app.d/tool" gives "/opt/app.d/tool.ini".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        program.resize(dot);
    }
    return program + ".ini";
}
