/*
 * Checks that a message box starts an external program found through PATH, hands it the texts
 * unaltered and answers with the default button of its flags. The fixture puts the directory of a
 * logging program at the front of PATH and names the log file in the environment. The tests call
 * the box first and then poll the log, as the record need not be there when the call returns. The
 * last test uses no fixture and checks only how flags map to an answer.
 */
#include "platform/os/msgbox.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/tests/child.h"

namespace {

// Puts the Hestle stand-in on PATH and its log into a temporary directory.
class MessageBox : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        // A std::string must not be built from null, so a missing PATH counts as empty. The copy
        // is needed because the setenv below may invalidate the pointer from getenv.
        saved_path_ = path != nullptr ? path : "";
        setenv("PATH", (std::string(HESTLE_DIR) + ":" + saved_path_).c_str(), 1);
        setenv("HESTLE_LOG", log_.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        unsetenv("HESTLE_LOG");
    }

    // The record is complete once its line end is there.
    bool log_complete() const {
        const std::string content = read_whole_file(log_);
        return !content.empty() && content.back() == '\n';
    }

    TempDir dir_;
    // Built from dir_, so it has to be declared after it: members are initialized in the order of
    // declaration.
    std::string log_ = dir_.file("hestle.log");
    std::string saved_path_;
};

TEST_F(MessageBox, StartsHestleWithTheTextAsOneArgument) {
    // The text is full of characters a shell would act on. In the log the double quotes and the
    // line break appear escaped, which keeps the record on one line.
    const char* text =
        "Error opening service; rm -rf / $(touch pwned) `id` | x > y \"q\" 'r'\nnext";
    EXPECT_EQ(OS_IDOK, os_message_box(text, "KVX WatchDog error", 0x50010));
    ASSERT_TRUE(child_poll([&] { return log_complete(); })) << "Hestle never wrote its log";
    const std::string record = read_whole_file(log_);
    const std::string expected =
        " flags=50010 caption=\"KVX WatchDog error\" text=\"Error opening service; rm -rf / "
        "$(touch pwned) `id` | x > y \\\"q\\\" 'r'\\nnext\"\n";
    // Only the end of the record is compared, as its beginning is not fixed here. The size check
    // keeps the subtraction below from wrapping around.
    ASSERT_GT(record.size(), expected.size());
    EXPECT_EQ(expected, record.substr(record.size() - expected.size()));
    // The first line break is also the last character, so the box was logged once and the break in
    // the text did not split the record.
    EXPECT_EQ(record.size() - 1, record.find('\n')) << "one line: " << record;
}

TEST_F(MessageBox, NullTextsCountAsEmpty) {
    EXPECT_EQ(OS_IDOK, os_message_box(nullptr, nullptr, 0));
    ASSERT_TRUE(child_poll([&] { return log_complete(); }));
    const std::string record = read_whole_file(log_);
    EXPECT_NE(std::string::npos, record.find(" flags=0 caption=\"\" text=\"\"\n")) << record;
}

TEST_F(MessageBox, MissingHestleStillAnswersWithTheDefault) {
    // TearDown puts the saved PATH back, so the change ends with this test.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(OS_IDNO, os_message_box("t", "c", OS_MB_YESNO | OS_MB_DEFBUTTON2));
}

TEST(MessageBoxDefault, TheDefaultButtonAnswers) {
    // The default is picked by position: of Yes and No the second is No, of Yes, No and Cancel the
    // third is Cancel. Without a DEFBUTTON flag the first button answers, and icon flags make no
    // difference.
    const struct {
        unsigned flags;
        int answer;
    } cases[] = {
        {OS_MB_OK, OS_IDOK},
        {0x50010, OS_IDOK},
        {OS_MB_OKCANCEL, OS_IDOK},
        {OS_MB_OKCANCEL | OS_MB_DEFBUTTON2, OS_IDCANCEL},
        {OS_MB_YESNO | OS_MB_DEFBUTTON2 | OS_MB_ICONQUESTION, OS_IDNO},
        {OS_MB_YESNO, OS_IDYES},
        {OS_MB_YESNO | OS_MB_DEFBUTTON3, OS_IDYES},  // beyond the buttons: the first
        {OS_MB_YESNOCANCEL | OS_MB_DEFBUTTON3, OS_IDCANCEL},
        {OS_MB_ABORTRETRYIGNORE, OS_IDABORT},
        {OS_MB_RETRYCANCEL | OS_MB_DEFBUTTON2, OS_IDCANCEL},
        {OS_MB_CANCELTRYCONTINUE | OS_MB_DEFBUTTON3, OS_IDCONTINUE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer, os_message_box_default(c.flags)) << std::hex << c.flags;
    }
}

}  // namespace
