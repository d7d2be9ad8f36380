/*
 * Checks how a command line is split into words and which words count as switches. Both tests walk
 * a table of inputs and expected results, and a failing row prints its input.
 */
#include "platform/os/cmdline.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

TEST(CommandLine, SplitsWithWindowsQuotingRules) {
    // In later words, backslashes count in pairs only before a quote: two and a quote give one
    // backslash and open a group (a\\"b c" reads a\b c), three give one backslash and a plain
    // quote. Inside quotes, a doubled quote stands for one.
    const SplitCase cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"prog", {"prog"}},
        {"  prog  a\tb  ", {"prog", "a", "b"}},
        // The program: quotes group and vanish, backslashes are plain.
        {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
        {R"(C:\dir\prog\ a)", {R"(C:\dir\prog\)", "a"}},
        {R"(p"r o"g a)", {"pr og", "a"}},
        // Later words.
        {R"(p "a b" c)", {"p", "a b", "c"}},
        {R"(p a"b c"d)", {"p", "ab cd"}},
        {R"(p "" x)", {"p", "", "x"}},
        {R"(p a\b c\\d)", {"p", R"(a\b)", R"(c\\d)"}},
        {R"(p a\"b)", {"p", R"(a"b)"}},
        {R"(p a\\"b c")", {"p", R"(a\b c)"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
        {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
        {R"(p """" x)", {"p", R"(")", "x"}},
        {R"(p "unterminated b)", {"p", "unterminated b"}},
        {R"(p \\\\)", {"p", R"(\\\\)"}},
        // Shell characters are plain characters.
        {R"(p a;b $(id) `x` | > < & 'q')", {"p", "a;b", "$(id)", "`x`", "|", ">", "<", "&", "'q'"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(c.words, os_split_command_line(c.line)) << "line: " << c.line;
    }
}

TEST(CommandLine, SwitchesAndPaths) {
    // A second slash within the name marks a path, as in /etc/meridel.ini, while slashes after '='
    // leave /importfile=/tmp/a.kvx a switch.
    const struct {
        const char* word;
        bool is_switch;
    } cases[] = {
        {"-debug", true},
        {"/createdb", true},
        {"/importfile=/tmp/a.kvx", true},
        {"/life:3", true},
        {"/etc/meridel.ini", false},
        {"coremain.ini", false},
        {"./coremain.ini", false},
        {"", false},
        {"/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.is_switch, os_arg_is_switch(c.word)) << c.word;
}

}  // namespace
