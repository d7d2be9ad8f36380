/*
 * Drives the real shutdown window through its public operations and looks at the result through
 * window messages, the exit event and pictures. Time comes from a manual clock that the tests
 * advance one timer period at a time, so a time-out of thirty seconds passes without waiting. A
 * script decides what happens to each prompt: "yes" answers it, "wait" leaves it open for the test
 * to answer. It has to be set before the prompt can appear. The window works on its own thread, so
 * effects of posted messages are polled for.
 */
#include "supervision/shutdown_window.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/os/event.h"
#include "platform/os/msgbox.h"
#include "platform/window/control_look.h"
#include "platform/window/controls.h"
#include "platform/window/display.h"
#include "platform/window/msgbox.h"
#include "platform/window/paint.h"
#include "testing/png_image.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "testing/window_clock.h"
#include "testing/xvfb.h"

namespace {

// The same control ids as in the window's source, repeated because they are private to it there.
constexpr uint32_t kListBox = 1000, kStatus = 1002, kIcon = 1003;
// The title of the prompts. The dialog has a different one, so win_find with this caption finds a
// prompt and not the window itself.
const std::string kCaption = SHUTDOWN_CAPTION;

// The window on an injected clock, with an exit event; closed at the end.
class ShutdownWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(win_set_box_script(""));
        // Manual reset: once a Yes has set it, it stays set for the checks that follow.
        event_ = os_event_create(os_event_reset_mode::manual, false, os_inheritance::none);
    }
    void TearDown() override {
        // The window thread must be gone before the event is closed, since a Yes would still set
        // it. Tests that closed the window themselves come here a second time, when there is no
        // thread left to join.
        shutdown_window_close();
        os_close_handle(event_);
    }

    win_handle window() const { return shutdown_window_handle(); }
    win_handle control(uint32_t id) const { return win_child(window(), id); }
    uintptr_t icon() const { return uintptr_t(win_send(control(kIcon), STM_GETICON)); }

    // Moves the clock one timer period on and waits until the window has had its tick (its
    // icon turned).
    void tick() {
        // The turned icon is the proof of a tick, which works because neighbouring frames differ.
        const uintptr_t before = icon();
        clock_.advance(SHUTDOWN_TIMER_PERIOD);
        // A failed ASSERT leaves only this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(wait_until([&] { return icon() != before; })) << "no tick";
    }
    // Ticks n times; false as soon as a prompt is open.
    bool tick_without_prompt(int n) {
        for (int i = 0; i < n; ++i) {
            tick();
            if (win_find(kCaption) != 0) return false;
        }
        return true;
    }
    // Answers the open prompt with a button, and waits until the window has taken the answer.
    void answer(int button) {
        win_handle box = 0;
        ASSERT_TRUE(wait_until([&] { return (box = win_find(kCaption)) != 0; })) << "no prompt";
        // Posts the notification that a click on that button would cause.
        win_post(box, WM_COMMAND, win_command_word(uint32_t(button), BN_CLICKED));
        ASSERT_TRUE(wait_until([&] { return win_find(kCaption) == 0; }));
        // The window's thread serves this once it is back in its own loop: the answer is acted
        // on and the shutdown's start renewed.
        win_send(window(), WM_NULL);
    }
    // The list's items (read while the window thread may be refilling it: an item that went
    // meanwhile ends the reading with "?").
    std::vector<std::string> list() const {
        std::vector<std::string> items;
        const win_handle lb = control(kListBox);
        // The count is asked for again in each round, because the list may shrink or grow during
        // the reading.
        for (intptr_t i = 0; i < win_send(lb, LB_GETCOUNT); ++i) {
            const intptr_t length = win_send(lb, LB_GETTEXTLEN, uintptr_t(i));
            if (length < 0) {
                items.push_back("?");
                break;
            }
            // One byte more than the length for the terminating 0, which is cut off again below.
            std::string text(size_t(length) + 1, '\0');
            win_send(lb, LB_GETTEXT, uintptr_t(i), reinterpret_cast<intptr_t>(text.data()));
            text.pop_back();
            items.push_back(text);
        }
        return items;
    }
    void start_shutdown(int32_t timeout) {
        shutdown_window_set_state(true, timeout, event_);
        shutdown_window_show(true);
    }

    // A member of the fixture, so it is in place before SetUp and outlives TearDown; the window
    // never runs on the real clock.
    ManualWindowClock clock_;
    os_handle event_ = OS_INVALID_HANDLE;
};

TEST_F(ShutdownWindowTest, GuiModesDecideWhetherAndWhenTheWindowShows) {
    shutdown_window_open("A\\", 0);
    EXPECT_EQ(0u, window()) << "GUI_MODE 0: no window";
    shutdown_window_set_status("nothing happens");
    shutdown_window_close();

    shutdown_window_open("A\\", 1);
    ASSERT_NE(0u, window());
    EXPECT_FALSE(win_is_visible(window())) << "GUI_MODE 1: hidden until the shutdown";
    start_shutdown(30);
    EXPECT_TRUE(win_is_visible(window()));
    // Needed before the next open, which would otherwise return early and keep the window of mode
    // 1.
    shutdown_window_close();

    shutdown_window_open("A\\", 2);
    EXPECT_TRUE(win_is_visible(window())) << "GUI_MODE 2: shown from the start";
    EXPECT_EQ("KVX Corrin shutdown", win_get_text(window()));
}

TEST_F(ShutdownWindowTest, TheListIsSortedAndFollowsTheTexts) {
    shutdown_window_open("Quote feed\\data server\\Gate\\", 1);
    // The order ignores case: by plain character codes "data server" would come last, not first.
    const std::vector<std::string> first{"data server", "Gate", "Quote feed"};
    ASSERT_TRUE(wait_until([&] { return list() == first; })) << list().size();
    // The last piece has no backslash after it and so is not an item.
    shutdown_window_set_list("Zeta\\Alpha\\tail without a backslash");
    const std::vector<std::string> second{"Alpha", "Zeta"};
    ASSERT_TRUE(wait_until([&] { return list() == second; }));
    shutdown_window_set_list("");
    ASSERT_TRUE(wait_until([&] { return list().empty(); }));
}

TEST_F(ShutdownWindowTest, TheIconCyclesThroughTwelveFrames) {
    shutdown_window_open("", 2);
    const uintptr_t first = icon();
    ASSERT_NE(0u, first) << "the dialog's own first frame";
    std::vector<uintptr_t> frames;
    // Twelve ticks show frames 1 to 11 and then 0, each once.
    for (int i = 0; i < 12; ++i) {
        tick();
        frames.push_back(icon());
    }
    EXPECT_EQ(12u, std::set<uintptr_t>(frames.begin(), frames.end()).size());
    EXPECT_NE(first, frames[0]) << "the tick after opening shows the second frame";
    // The thirteenth tick is back at frame 1, the one that the first tick showed.
    tick();
    EXPECT_EQ(frames[0], icon()) << "and round again";
}

TEST_F(ShutdownWindowTest, CloseBeforeTheShutdownIsIgnored) {
    // Would answer a prompt with Yes at once, so the unset event below shows that none was opened.
    ASSERT_TRUE(win_set_box_script("yes"));
    shutdown_window_open("A\\", 2);
    // Sent, not posted: the window has dealt with the request when this returns, and the checks
    // need no waiting.
    win_send(window(), WM_CLOSE);
    EXPECT_TRUE(win_is_window(window()));
    EXPECT_EQ(0u, win_find(kCaption));
    EXPECT_FALSE(os_event_is_set(event_));
}

TEST_F(ShutdownWindowTest, TheTimeOutPromptComesAfterThirtySecondsAndAgainAfterANo) {
    ASSERT_TRUE(win_set_box_script("wait,wait"));
    shutdown_window_open("Hanging\\", 1);
    start_shutdown(30);
    // After 30 ticks the clock stands exactly at start + 30, which is not yet later than the
    // time-out.
    EXPECT_TRUE(tick_without_prompt(30)) << "asked within the time-out";
    tick();  // 31 s: later than start + 30
    answer(OS_IDNO);
    EXPECT_FALSE(os_event_is_set(event_));
    // The No has renewed the start, so the same 30 quiet ticks fit in again and the 31st asks.
    EXPECT_TRUE(tick_without_prompt(30)) << "asked again before another 30 s";
    tick();
    answer(OS_IDYES);
    EXPECT_TRUE(os_event_is_set(event_)) << "Yes lets the supervision terminate";
}

TEST_F(ShutdownWindowTest, WithoutALimitOnlyTheCloseBoxAsks) {
    ASSERT_TRUE(win_set_box_script("wait"));
    shutdown_window_open("Hanging\\", 1);
    start_shutdown(-1);
    EXPECT_TRUE(tick_without_prompt(100));
    // Posted, because the handler stays inside the prompt until it is answered and a send would
    // hold up this thread before it could answer.
    win_post(window(), WM_CLOSE);
    answer(OS_IDYES);
    EXPECT_TRUE(os_event_is_set(event_));
    EXPECT_TRUE(win_is_window(window())) << "a close request never destroys the window";
}

TEST_F(ShutdownWindowTest, OnePromptAtATimeAndTheWindowStaysServedMeanwhile) {
    // A second prompt would take the script's "yes" and set the event.
    ASSERT_TRUE(win_set_box_script("wait,yes"));
    shutdown_window_open("Hanging\\", 1);
    start_shutdown(30);
    EXPECT_TRUE(tick_without_prompt(30));
    tick();
    ASSERT_NE(0u, win_find(kCaption));
    win_send(window(), WM_CLOSE);  // the close prompt is not shown over the time-out prompt
    // Goes past another 30 seconds with the first prompt still open, so a missing guard would show
    // as a second prompt.
    for (int i = 0; i < 40; ++i) tick();  // the icon turns on under the prompt, no new prompt
    // A status change returns while the prompt waits for the operator.
    auto status = std::async(std::launch::async,
                             [] { shutdown_window_set_status("Программа завершает работу"); });
    ASSERT_EQ(std::future_status::ready, status.wait_for(kTestWait));
    EXPECT_EQ("Программа завершает работу", win_get_text(control(kStatus)));
    EXPECT_FALSE(os_event_is_set(event_));
    answer(OS_IDNO);
    EXPECT_FALSE(os_event_is_set(event_));
}

TEST_F(ShutdownWindowTest, WithNobodyToAskTheTimeOutPromptLetsTheShutdownEnd) {
    // A precondition: with a display open the prompt could be shown to someone and would not
    // answer itself.
    ASSERT_FALSE(win_has_display());
    shutdown_window_open("Hanging\\", 1);
    start_shutdown(30);
    for (int i = 0; i < 31; ++i) tick();
    // Polled, because the window thread turns the icon first and sets the event afterwards in the
    // same tick.
    ASSERT_TRUE(wait_until([&] { return os_event_is_set(event_); }))
        << "no display and no script: the prompt answers Yes";
}

TEST_F(ShutdownWindowTest, CloseEndsTheWindowThreadAlsoUnderAnOpenPrompt) {
    ASSERT_TRUE(win_set_box_script("wait"));
    shutdown_window_open("Hanging\\", 1);
    // Kept from before the close, since window() gives 0 afterwards.
    const win_handle dialog = window();
    start_shutdown(30);
    for (int i = 0; i < 31; ++i) tick();
    ASSERT_TRUE(wait_until([&] { return win_find(kCaption) != 0; }));
    auto closed = std::async(std::launch::async, [] { shutdown_window_close(); });
    ASSERT_EQ(std::future_status::ready, closed.wait_for(kTestWait)) << "close hangs";
    EXPECT_FALSE(win_is_window(dialog));
    EXPECT_EQ(0u, win_find(kCaption));
    EXPECT_EQ(0u, window());
    EXPECT_FALSE(os_event_is_set(event_)) << "the prompt went unanswered";
    // Opened again, it works as before.
    shutdown_window_open("Again\\", 2);
    EXPECT_TRUE(win_is_visible(window()));
}

// The window in the middle of a shutdown: what a person sees.
void check_shutdown_picture(const PngImage& png, int left, int top, win_handle dialog) {
    ASSERT_TRUE(png.ok());
    const win_rect client = win_client_rect(dialog);
    // The rectangles of the controls count from the client area, so its offset inside the frame is
    // added.
    const int x = left + client.x, y = top + client.y;
    // A point near the right end of the caption bar, away from the text at its left.
    EXPECT_TRUE(near(WIN_COLOR_HIGHLIGHT, png.at(left + win_get_rect(dialog).width - 30, top + 5)))
        << "caption bar";
    EXPECT_GT(png.light(win_rect{left + 3, top + 3, 150, 18}), 40) << "caption text";
    const win_rect lb = win_get_rect(win_child(dialog, kListBox));
    const int line = win_line_height(win_child(dialog, kListBox));
    for (int row = 0; row < 3; ++row) {
        EXPECT_GT(png.dark(win_rect{x + lb.x + 2, y + lb.y + 1 + row * line, lb.width / 2, line}), 40)
            << "list line " << row;
    }
    // Starts two pixels inside the fourth row, so that it does not touch the edge of the third.
    EXPECT_EQ(0, png.dark(win_rect{x + lb.x + 2, y + lb.y + 1 + 3 * line + 2, lb.width / 2, line - 2}))
        << "no fourth line";
    const win_rect status = win_get_rect(win_child(dialog, kStatus));
    EXPECT_GT(png.dark(win_rect{x + status.x + 2, y + status.y + 2, status.width / 2, status.height - 4}),
              80)
        << "status text";
    const win_rect icon{x + 10, y + 11, 32, 32};
    EXPECT_GT(png.count(icon, win_color{255, 255, 255}), 300) << "the dial";
    EXPECT_GT(png.count(icon, win_color{255, 0, 0}), 10) << "its hand";
    EXPECT_GT(png.count(icon, win_color{128, 128, 128}), 50) << "its rim";
}


TEST_F(ShutdownWindowTest, APictureInTheMiddleOfAShutdown) {
    TempDir dir;
    shutdown_window_open("Quote feed\\Data server HUB.ds\\Gate\\", 1);
    start_shutdown(30);
    shutdown_window_set_status("Программа завершает работу");
    for (int i = 0; i < 4; ++i) tick();
    // The list text is posted to the window thread, so the picture has to wait for the three
    // items.
    ASSERT_TRUE(wait_until([&] { return list().size() == 3; }));
    const std::string path = dir.path("shutdown.png");
    ASSERT_TRUE(win_write_png(window(), path));
    check_shutdown_picture(PngImage(path), 0, 0, window());
}

TEST_F(ShutdownWindowTest, TheSameWindowOnARealDisplay) {
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.name().empty()) << "no Xvfb could be started";
    // The display is opened before the window, which is then made on it.
    ASSERT_TRUE(win_open_display(xvfb.name().c_str()));
    TempDir dir;
    shutdown_window_open("Quote feed\\Data server HUB.ds\\Gate\\", 2);
    shutdown_window_set_status("Программа завершает работу");
    start_shutdown(30);
    const win_rect r = win_get_rect(window());
    const win_rect client = win_client_rect(window());
    const win_rect status = win_get_rect(control(kStatus));
    const std::string shot = dir.path("screen.png");
    // The screen follows the window's drawing with a delay, so new screenshots are taken until one
    // shows the status text. That last file is the one checked below.
    ASSERT_TRUE(wait_until([&] {
        if (!xvfb.screenshot(shot)) return false;
        PngImage png(shot);
        return png.dark(win_rect{r.x + client.x + status.x + 2, r.y + client.y + status.y + 2,
                                 status.width / 2, status.height - 4}) > 80;
    })) << "the window never showed its status";
    check_shutdown_picture(PngImage(shot), r.x, r.y, window());
    shutdown_window_close();
    // Closed after its window and before the server ends; the test with nobody to ask relies on no
    // display being left open.
    win_close_display();
}

}  // namespace
