/*
 * Checks how a message box gets its answer: from a script, from the caller's unattended answer,
 * from the default button, or from a command sent by another thread. The fixture puts the alert
 * program's folder first on PATH and sends its log to a temporary folder, so the records can be
 * read back. Tests with the script word "wait" keep a real box open on a second thread while the
 * test thread finds it, inspects it and ends it.
 */
#include "platform/window/msgbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "platform/os/msgbox.h"
#include "platform/window/dialog.h"
#include "platform/window/paint.h"
#include "testing/png_image.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"

namespace {

// The second button, No, is the default, so a Yes in these tests must come from the script or the
// caller. The flags add up to 0x124, which the log shows as 124.
constexpr unsigned kPrompt = OS_MB_YESNO | OS_MB_ICONQUESTION | OS_MB_DEFBUTTON2;

// The alert program on PATH, its records in a temporary folder; no script.
class MessageBoxes : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        // Copied before setenv, which may invalidate the pointer getenv returned.
        saved_path_ = path != nullptr ? path : "";
        setenv("PATH", (std::string(HESTLE_DIR) + ":" + saved_path_).c_str(), 1);
        setenv("HESTLE_LOG", dir_.path("hestle.log").c_str(), 1);
        // Drops answers an earlier test may have left, as the script outlives the fixture.
        ASSERT_TRUE(win_set_box_script(""));
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        unsetenv("HESTLE_LOG");
    }
    // The number of complete records in the alert program's log.
    size_t records() const {
        // Counts line ends, so a record still being written is not counted yet.
        const std::string log = dir_.read("hestle.log");
        return log == "<missing>" ? 0 : size_t(std::count(log.begin(), log.end(), '\n'));
    }

    TempDir dir_;
    std::string saved_path_;
};

TEST_F(MessageBoxes, TheScriptAnswersFirstThenTheUnattendedAnswerAndEveryBoxIsRecorded) {
    // Words are taken one per box, whatever their case and the blanks around them. The first box
    // answers No although its caller's unattended answer is Yes, which shows that the script comes
    // first.
    ASSERT_TRUE(win_set_box_script("no, YES"));
    EXPECT_EQ(OS_IDNO, win_message_box(0, "Хотите ли вы выйти?", "KVX Corrin", kPrompt, OS_IDYES));
    EXPECT_EQ(OS_IDYES, win_message_box(0, "second", "KVX Corrin", kPrompt));
    // Nobody left to answer: the caller's answer, else the default button's.
    EXPECT_EQ(OS_IDYES, win_message_box(0, "third", "KVX Corrin", kPrompt, OS_IDYES));
    EXPECT_EQ(OS_IDNO, win_message_box(0, "fourth", "KVX Corrin", kPrompt));
    // The records are written by another program, so the log may lag behind the answers.
    ASSERT_TRUE(wait_until([&] { return records() == 4; })) << dir_.read("hestle.log");
    const std::string log = dir_.read("hestle.log");
    EXPECT_NE(std::string::npos,
              log.find("flags=124 caption=\"KVX Corrin\" text=\"Хотите ли вы выйти?\"\n"));
    EXPECT_NE(std::string::npos, log.find("text=\"fourth\"\n"));
}

TEST_F(MessageBoxes, AnUnknownWordLeavesTheScriptAsItWas) {
    ASSERT_TRUE(win_set_box_script("yes"));
    EXPECT_FALSE(win_set_box_script("yes,maybe"));
    // Yes can only come from the script that was kept: without it this box would answer No, its
    // default button.
    EXPECT_EQ(OS_IDYES, win_message_box(0, "t", "c", kPrompt));
}

TEST_F(MessageBoxes, AnOpenBoxServesSentMessagesDrawsAndTakesAnAnswerFromOutside) {
    ASSERT_TRUE(win_set_box_script("wait"));
    // The box blocks its caller until answered, so it runs on a thread of its own and leaves this
    // one free to act on it.
    auto answer = std::async(std::launch::async, [] {
        return win_message_box(
            0,
            "Некоторые модули не завершили работу в отведенное время. Хотите ли вы завершить "
            "их аварийно?",
            "Box test", kPrompt, OS_IDYES);
    });
    win_handle box = 0;
    // Made hidden, then shown by its loop.
    ASSERT_TRUE(wait_until([&] { return win_is_visible(box = win_find("Box test")); }));
    // Writing the PNG is a message sent to the box's thread, which its modal loop serves.
    const std::string png_path = dir_.path("box.png");
    ASSERT_TRUE(win_write_png(box, png_path));
    PngImage png(png_path);
    ASSERT_TRUE(png.ok());
    const win_rect client = win_client_rect(box);
    const win_rect icon{client.x + 10, client.y + 11, 32, 32};
    // Counts pixels of the icon's blue within its 32 by 32 square; a count leaves room for
    // differences at the edges.
    EXPECT_GT(png.count(icon, win_color{30, 80, 200}), 200) << "the question icon";
    EXPECT_GT(png.dark(win_rect{client.x + 50, client.y, client.width - 50, 40}), 100)
        << "the text";
    const win_handle no = win_child(box, OS_IDNO);
    ASSERT_NE(0u, no);
    EXPECT_EQ("No", win_get_text(no));
    const win_rect button = win_get_rect(no);
    EXPECT_GT(png.dark(win_rect{client.x + button.x, client.y + button.y, button.width,
                                button.height}),
              30)
        << "the No button";
    // A wait of zero only polls: the box is still open after being drawn and read.
    EXPECT_EQ(std::future_status::timeout, answer.wait_for(std::chrono::milliseconds(0)));
    win_send(win_child(box, OS_IDYES), WM_USER);  // a control's own message changes nothing
    // Posts what a click on No would send. No differs from the unattended Yes, so the answer shows
    // which path was taken.
    win_post(box, WM_COMMAND, win_command_word(OS_IDNO, 0));
    EXPECT_EQ(OS_IDNO, answer.get());
    EXPECT_FALSE(win_is_window(box));
}

TEST_F(MessageBoxes, ABoxGoesUnansweredWithItsOwner) {
    ASSERT_TRUE(win_set_box_script("wait"));
    // Hands the owner's handle out before the box blocks that thread; the async result comes too
    // late for that.
    std::promise<win_handle> made;
    auto owner = made.get_future();
    auto answer = std::async(std::launch::async, [&made] {
        win_create_params p;
        p.proc = win_def_proc;
        p.text = "Owner";
        const win_handle w = win_create(p);
        made.set_value(w);
        return win_message_box(w, "question", "Owned box", kPrompt, OS_IDYES);
    });
    const win_handle w = owner.get();
    ASSERT_TRUE(wait_until([&] { return win_find("Owned box") != 0; }));
    // The owner lives on the blocked thread, so the close can be handled only because the box's
    // loop serves sent messages.
    win_send(w, WM_CLOSE);  // served by the box's loop: the owner goes, and the box with it
    EXPECT_EQ(0, answer.get()) << "not the unattended answer: nobody answered";
    EXPECT_EQ(0u, win_find("Owned box"));
}

}  // namespace
