/*
 * Turns result codes into text and errno values into result codes, and checks both against tables
 * of exact results. One helper runs err_text with a chosen size limit, so it serves both the full
 * and the cut texts.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Size must be from 1 to 256, as the buffer holds 256 bytes and is read back as a terminated
// string.
std::string text_of(core_result code, size_t size = 256) {
    char buf[256];
    err_text(buf, size, code);
    return buf;
}

// The low byte of 0x80000700 to 0x800007FE is the parameter number; 0x800007FF already falls back
// to the plain hexadecimal form.
TEST(ErrText, Codes) {
    const struct {
        core_result code;
        std::string text;
    } cases[] = {
        {0, "No error"},
        {0x80000703, "Invalid parameter #3"},
        {0x80000700, "Invalid parameter #0"},
        {0x800007FE, "Invalid parameter #254"},
        {0x800007FF, "Error 0x800007FF"},
        {0x80000007, "Error 0x80000007"},
        {0x80000011, "Queue not found"},
        {0x80000502, "TCP: Receive on closed connection"},
        {0x80000801, "grnt: recurrent message"},
        {0x7FFFFF02, strerror(2)},
        {2, "WIN32 unknown error 2 = 0x2 :-(("},
        {0x7FFFFEFF, "WIN32 unknown error 2147483391 = 0x7FFFFEFF :-(("},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, text_of(c.code)) << std::hex << c.code;
}

TEST(ErrText, BoundedBySize) {
    // A size of 4 leaves room for three characters and the terminator.
    EXPECT_EQ("Out", text_of(ERR_NO_MEMORY, 4));
    EXPECT_EQ("", text_of(ERR_NO_MEMORY, 1));
    EXPECT_EQ("Inv", text_of(0x80000705, 4));
    EXPECT_EQ("Err", text_of(0x80000007, 4));
}

// Values 1 to 255 are added to 0x7FFFFF00; 0 and values from 256 up get fixed codes.
TEST(ErrFromErrno, Ranges) {
    const struct {
        int e;
        core_result code;
    } cases[] = {
        {0, 0x8000000D}, {1, 0x7FFFFF01}, {255, 0x7FFFFFFF}, {256, 0x8000000C}, {300, 0x8000000C}};
    for (const auto& c : cases) {
        errno = c.e;
        EXPECT_EQ(c.code, err_from_errno()) << c.e;
    }
}

TEST(ErrSysText, LineEndsBecomeBlanks) {
    // Every errno text from the C library passes through the same cleaning; none keeps CR or LF.
    for (int e = 1; e < 134; ++e) {
        char buf[256];
        err_sys_text(buf, sizeof buf, ERR_ERRNO_BASE + e);
        EXPECT_EQ(nullptr, strpbrk(buf, "\r\n")) << e;
        EXPECT_STRNE("", buf);
    }
}

}  // namespace
