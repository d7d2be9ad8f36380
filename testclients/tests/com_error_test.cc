// The COM error report of the console clients: the message of each kind of result and the lines.
#include "testclients/com_error.h"

#include <gtest/gtest.h>

namespace {

TEST(ComErrorReport, MessagesAndLines) {
    // The number in an IDispatch message is the result's distance from 0x80040200: 0x80040205
    // gives 5, and 0x8004FFFF gives 65535 - 512 = 65023. Distance 0 has a message of its own, and
    // 0x80070005 lies outside that range, so its message repeats the code in hexadecimal.
    struct Case {
        uint32_t result;
        const char* message;
    } cases[] = {
        {0x80004005u, "The operation failed"},
        {0x80040205u, "IDispatch error #5"},
        {0x8004FFFFu, "IDispatch error #65023"},
        {0x80040200u, "No such connection"},
        {0x80070005u, "Unknown error 0x80070005"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.message, com_error_message(static_cast<HRESULT>(c.result))) << c.result;

    // Both streams are captured before the call because the report is split between them.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_com_error({static_cast<HRESULT>(0x80070005u), "Dabrix.Online", "Property Value is Empty"},
                    "quillon");
    EXPECT_EQ("COM error occured\n"
              "\tError:        80070005\n"
              "\tErrorMessage: Unknown error 0x80070005\n"
              "\tSource:       Dabrix.Online\n"
              "\tDescription:  Property Value is Empty\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ("quillon: Property Value is Empty\n", testing::internal::GetCapturedStderr());
}

}  // namespace
