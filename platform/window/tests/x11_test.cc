#include "platform/window/x11.h"

#include <gtest/gtest.h>

#include "platform/window/controls.h"
#include "platform/window/dialog.h"
#include "platform/window/display.h"
#include "platform/window/paint.h"
#include "platform/window/tests/sample_res.h"
#include "testing/window_thread.h"
#include "testing/png_image.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

// The dialog's clicks, as its procedure saw them.
std::atomic<int> selections{0};
std::atomic<int> cancels{0};

intptr_t list_proc(win_handle, uint32_t m, uintptr_t wp, intptr_t) {
    if (m == WM_COMMAND && wp == win_command_word(1000, LBN_SELCHANGE)) ++selections;
    if (m == WM_COMMAND && wp == win_command_word(IDCANCEL, 0)) ++cancels;
    return 0;
}

TEST(X11Display, ARealWindowShowsOnTheScreenAndTakesClicks) {
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.name().empty()) << "no Xvfb could be started";
    ASSERT_TRUE(win_open_display(xvfb.name().c_str()));
    EXPECT_TRUE(win_has_display());
    TempDir dir;
    {
        WindowThread owner([] {
            const win_handle d = win_create_dialog(sample_resources, 106, 0, list_proc, 0);
            for (const char* text : {"Quote feed", "Data server"}) {
                win_send(win_child(d, 1000), LB_ADDSTRING, 0, reinterpret_cast<intptr_t>(text));
            }
            win_set_text(win_child(d, 1002), "Программа завершает работу");
            win_show(d, SW_SHOW);
            return d;
        });
        const win_rect r = win_get_rect(owner.handle());
        const win_rect client = win_client_rect(owner.handle());
        const win_rect list = win_get_rect(win_child(owner.handle(), 1000));
        const std::string shot = dir.path("screen.png");
        // The window is drawn once the server has shown it: poll the screen for its caption bar.
        ASSERT_TRUE(wait_until([&] {
            if (!xvfb.screenshot(shot)) return false;
            PngImage png(shot);
            return near(png.at(r.x + 40, r.y + 10), WIN_COLOR_HIGHLIGHT) &&
                   png.dark(win_rect{r.x + client.x + list.x, r.y + client.y + list.y, list.width,
                                     list.height}) > 100;
        })) << "the window never showed";
        PngImage png(shot);
        EXPECT_TRUE(near(WIN_COLOR_FACE, png.at(r.x + client.x + 2, r.y + client.y + 2)));
        EXPECT_GT(png.light(win_rect{r.x + 3, r.y + 3, 150, 18}), 30) << "caption text";
        EXPECT_GT(png.dark(win_rect{r.x + client.x + 10, r.y + r.height - 30, r.width - 20, 25}), 100)
            << "status text";
        // The same drawing as the window's own PNG (the server may round a colour by one).
        const std::string own = dir.path("own.png");
        ASSERT_TRUE(win_write_png(owner.handle(), own));
        PngImage mine(own);
        int differ = 0;
        for (int y = 0; y < r.height; ++y) {
            for (int x = 0; x < r.width; ++x) differ += !near(mine.at(x, y), png.at(r.x + x, r.y + y));
        }
        EXPECT_EQ(0, differ);
        // A click on the first line selects it and notifies the dialog; the close box asks the
        // dialog to close (which it does not).
        ASSERT_TRUE(xvfb.click(r.x + client.x + list.x + 10, r.y + client.y + list.y + 5));
        ASSERT_TRUE(wait_until([] { return selections == 1; }));
        EXPECT_EQ(0, win_send(win_child(owner.handle(), 1000), LB_GETCURSEL));
        const win_rect close = win_close_box(owner.handle());
        ASSERT_TRUE(xvfb.click(r.x + close.x + 3, r.y + close.y + 3));
        ASSERT_TRUE(wait_until([] { return cancels == 1; }));
        EXPECT_TRUE(win_is_window(owner.handle()));
    }
    win_close_display();
    EXPECT_FALSE(win_has_display());
}

}  // namespace
