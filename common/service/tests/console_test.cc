// Console input: typed lines with their carry-over, and passwords typed without echo.
#include "common/service/console.h"

#include <string>

#include <gtest/gtest.h>

#include "common/service/tests/stdin_pipe.h"

namespace {

std::string password_of(const std::string& typed) {
    StdinPipe input(typed);
    char buffer[CONSOLE_LINE_SIZE];
    ReadConsolePassword(buffer);
    return buffer;
}

TEST(ReadConsolePassword, KeyCodes) {
    const std::string a255(255, 'a');
    const struct {
        std::string typed;
        std::string password;
    } cases[] = {
        {"secret\n", "secret"},
        {"secret\rrest\n", "secret"},
        {"ab\bc\n", "ac"},
        {"ab\x7F\x7F\x7Fx\n", "x"},         // a terminal's backspace; the third beeps only
        {"\b\bx\n", "x"},                   // backspace on an empty entry removes nothing
        {std::string("a\0Kb\n", 5), "ab"},  // an extended key adds nothing
        {std::string("a\0", 2), "a"},       // the input ends inside an extended key
        {"no line end", "no line end"},     // the end of the input ends the entry
        {"", ""},
        {a255 + "bcd\n", a255},  // characters beyond 255 are dropped
    };
    for (const auto& c : cases)
        EXPECT_EQ(password_of(c.typed), c.password) << c.typed;
}

TEST(ReadConsoleLine, LinesCarryOverAndLimit) {
    {
        StdinPipe input("first\r\nsecond\n");
        char line[CONSOLE_LINE_SIZE];
        std::string got;
        while (ReadConsoleLine(line))
            got += std::string("[") + line + "]";
        // "\r\n" yields the line and then an empty line.
        EXPECT_EQ(got, "[first][][second]");
    }
    {
        // The password reader takes one key at a time, so the next line stays for the console.
        StdinPipe input("pw\nnext\n");
        char buffer[CONSOLE_LINE_SIZE];
        ReadConsolePassword(buffer);
        EXPECT_STREQ(buffer, "pw");
        char line[CONSOLE_LINE_SIZE];
        ASSERT_TRUE(ReadConsoleLine(line));
        EXPECT_STREQ(line, "next");
        EXPECT_FALSE(ReadConsoleLine(line));
    }
    {
        // 255 bytes without a line end leave no room: the reader gives up for good. Kept last,
        // since the carry-over is process-wide.
        StdinPipe input(std::string(300, 'x') + "\n");
        char line[CONSOLE_LINE_SIZE];
        EXPECT_FALSE(ReadConsoleLine(line));
        EXPECT_FALSE(ReadConsoleLine(line));
    }
}

}  // namespace
